/*
 * Checks that a value sealed to a public key opens only with the matching private key, and that
 * bad keys and damaged boxes are refused with exact messages. Most tests take fresh keys from
 * pair(), seal through Seal, MakeWithOperator or Accept, and open the copies with Open to compare
 * values. Keys and boxes travel as base64 text, so tests that damage a box decode it, change a
 * byte and encode it again. The last test exchanges boxes with PyNaCl in both directions and is
 * skipped where that is not installed.
 */
#include "secrets/sealing.h"

#include <gtest/gtest.h>

#include <set>

#include "base/text.h"
#include "secrets/codec.h"
#include "unit/secrets/peer.h"

namespace vesk::secrets {
namespace {

using testing::pythonWithNacl;
using testing::run;

// A helper that returns a value cannot use ASSERT, so a failure is recorded with EXPECT and an
// empty pair is returned, which lets the test go on to fail without reading a missing value.
KeyPair pair() {
  auto p = Keypair();
  EXPECT_TRUE(p.has_value());
  return p.value_or(KeyPair{});
}

// Success gives a text of its own, so a call that wrongly succeeds shows up as a mismatch in the
// same comparison as a wrong message.
std::string errorOf(const auto& r) { return r.has_value() ? "(no error)" : r.error().text(); }

TEST(Sealing, KeyTextsAreBase64OfThirtyTwoBytes) {
  KeyPair k = pair();
  for (const std::string& half : {k.Public, k.Private}) {
    // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, so 44
    // characters including the padding.
    EXPECT_EQ(half.size(), 44u);
    auto raw = fromBase64(half);
    ASSERT_TRUE(raw.has_value()) << half;
    EXPECT_EQ(raw->size(), 32u);
  }
  EXPECT_NE(k.Public, k.Private);
}

TEST(Sealing, SealsOpenToTheValueAndNeverRepeat) {
  KeyPair k = pair();
  // The values cover an empty text, one byte, embedded newline and zero bytes, and a long text.
  // The explicit length 10 is needed because a string built from the literal alone would stop at
  // the zero byte; the last letter takes two bytes in UTF-8.
  for (std::string value :
       {std::string(""), std::string("x"), std::string("s3cret\n\0ü", 10), std::string(10000, 'v')}) {
    auto a = Seal(k.Public, value);
    auto b = Seal(k.Public, value);
    ASSERT_TRUE(a.has_value()) << errorOf(a);
    ASSERT_TRUE(b.has_value()) << errorOf(b);
    EXPECT_NE(*a, *b);  // a fresh ephemeral key each time
    // A box adds 48 bytes: a 32-byte ephemeral public key and a 16-byte tag. The empty value
    // therefore gives 48 bytes and "x" gives 49.
    EXPECT_EQ(fromBase64(*a)->size(), value.size() + 48);
    EXPECT_EQ(Open(k.Private, *a).value_or("(failed)"), value);
    EXPECT_EQ(Open(k.Private, *b).value_or("(failed)"), value);
  }
  // The private key is trimmed; a key text with a line break still seals.
  auto s = Seal(k.Public + "\n", "v");
  ASSERT_TRUE(s.has_value()) << errorOf(s);
  EXPECT_EQ(Open("  " + k.Private + "\n", *s).value_or("(failed)"), "v");
}

TEST(Sealing, OpeningRefusesWhatItCannotOpen) {
  KeyPair k = pair();
  KeyPair other = pair();
  std::string sealed = Seal(k.Public, "the value").value();
  std::string box = fromBase64(sealed).value();
  std::string flipped = box;
  // Bytes 0 to 31 hold the ephemeral public key and 32 to 47 the tag, so index 40 falls in the tag
  // and the last byte in the encrypted value.
  flipped[40] ^= 1;  // inside the tag
  std::string flippedBody = box;
  flippedBody.back() ^= 1;
  // The cases fall into three groups with one message each: a box that does not open, a key that
  // is not 32 bytes of base64, and a sealed text that is not standard base64. A box of 47 bytes,
  // one short of the minimum, still decodes and so belongs to the first group. The 9-byte value
  // makes a 57-byte box and 76 characters without padding; cutting one leaves 75, which is not a
  // multiple of 4.
  struct Case {
    const char* what;
    std::string key, sealed, error;
  } cases[] = {
      {"another key", other.Private, sealed, "this was not sealed to that key"},
      {"the public half", k.Public, sealed, "this was not sealed to that key"},
      {"a tampered tag", k.Private, base64(flipped), "this was not sealed to that key"},
      {"a tampered body", k.Private, base64(flippedBody), "this was not sealed to that key"},
      {"a truncated box", k.Private, base64(box.substr(0, 47)), "this was not sealed to that key"},
      {"an empty text", k.Private, "", "this was not sealed to that key"},
      {"a 31-byte key", base64(std::string(31, 'k')), sealed, "that is not a sealing key"},
      {"a 33-byte key", base64(std::string(33, 'k')), sealed, "that is not a sealing key"},
      {"a key that is not base64", "not a key!", sealed, "that is not a sealing key"},
      {"a text that is not base64", k.Private, "%%%", "this is not a sealed value: it is not standard base64"},
      {"a text cut short", k.Private, sealed.substr(0, sealed.size() - 1),
       "this is not a sealed value: it is not standard base64"},
      {"the URL-safe alphabet", k.Private, "-" + sealed.substr(1),
       "this is not a sealed value: it is not standard base64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(Open(c.key, c.sealed)), c.error) << c.what;
  }
}

TEST(Sealing, SealingRefusesWhatIsNotAKey) {
  // A leading space makes a good key unusable here, although a trailing line break is accepted
  // above. The last key contains quotation marks, so the message must escape them as quote() does.
  for (std::string key : {std::string(""), std::string("abc"), base64(std::string(31, 'k')),
                          std::string(" ") + base64(std::string(32, 'k')), std::string("say \"hi\"")}) {
    EXPECT_EQ(errorOf(Seal(key, "v")), quote(key) + " is not a sealing key");
  }
}

TEST(Sealing, FingerprintHashesTheTrimmedText) {
  const std::string key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  // The fingerprint is "sha256:" and 16 hex digits, so it shows 8 bytes of the digest. A fixed
  // expected text catches a change of format that comparing two calls would miss.
  EXPECT_EQ(Fingerprint(key), "sha256:51643eac9777b63a");
  EXPECT_EQ(Fingerprint(key + "\n"), Fingerprint(key));
  EXPECT_EQ(Fingerprint("\t " + key + " \r\n"), Fingerprint(key));
  EXPECT_NE(Fingerprint(pair().Public), Fingerprint(key));
}

TEST(Sealing, MadeValueReachesEveryHolder) {
  KeyPair consumer = pair(), provider = pair(), op = pair();
  // One call makes the value and seals it three times, so the three private keys must open
  // different boxes to the same text.
  auto made = MakeWithOperator(consumer.Public, provider.Public, op.Public);
  ASSERT_TRUE(made.has_value()) << errorOf(made);
  std::string value = Open(consumer.Private, made->sealed.ForConsumer).value();
  // The value is 30 bytes in URL-safe base64: 240 bits at 6 bits a character give 40 characters
  // with no padding.
  EXPECT_EQ(value.size(), 40u);
  EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(fromBase64URL(value)->size(), 30u);
  EXPECT_EQ(Open(provider.Private, made->sealed.ForProvider).value(), value);
  EXPECT_EQ(Open(op.Private, made->forOperator).value(), value);
  EXPECT_EQ(made->sealed.ConsumerKey, consumer.Public);
  EXPECT_EQ(made->sealed.ProviderKey, provider.Public);
  // Each copy is sealed to its own holder only.
  EXPECT_FALSE(Open(provider.Private, made->sealed.ForConsumer).has_value());

  // An empty operator key is allowed and leaves the operator's copy empty. Both ends may also
  // share one key.
  auto again = MakeWithOperator(consumer.Public, consumer.Public, "");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->forOperator.empty());
  EXPECT_NE(Open(consumer.Private, again->sealed.ForConsumer).value(), value);

  const char* needKeys = "both ends need a sealing key before a secret can be made";
  // An empty key at either end is reported as missing, while an operator key that is present but
  // malformed gets the message Seal gives.
  EXPECT_EQ(errorOf(MakeWithOperator("", provider.Public, op.Public)), needKeys);
  EXPECT_EQ(errorOf(MakeWithOperator(consumer.Public, "", "")), needKeys);
  EXPECT_EQ(errorOf(MakeWithOperator(consumer.Public, provider.Public, "nope")), "\"nope\" is not a sealing key");
}

TEST(Sealing, AcceptedValueIsSealedAsGiven) {
  KeyPair consumer = pair(), provider = pair();
  // The surrounding spaces and line break are part of the value and must survive, unlike those
  // around a key.
  auto sealed = Accept("  pass word\n", consumer.Public, provider.Public);
  ASSERT_TRUE(sealed.has_value()) << errorOf(sealed);
  EXPECT_EQ(Open(consumer.Private, sealed->ForConsumer).value(), "  pass word\n");
  EXPECT_EQ(Open(provider.Private, sealed->ForProvider).value(), "  pass word\n");

  // Whitespace is only looked at to decide whether there is anything to seal, so a value made of
  // nothing else is refused.
  EXPECT_EQ(errorOf(Accept(" \r\n\t", consumer.Public, provider.Public)), "there is nothing to seal");
  EXPECT_EQ(errorOf(Accept("v", consumer.Public, "")), "both ends need a sealing key before a secret can be kept");
  EXPECT_EQ(errorOf(Accept("v", "", provider.Public)), "both ends need a sealing key before a secret can be kept");
}

TEST(Sealing, OperatorPublicKeyIsProbedBySealing) {
  KeyPair k = pair();
  // The result is the trimmed key, not the text passed in.
  EXPECT_EQ(CheckPublicKey("  " + k.Public + "\n").value_or("(failed)"), k.Public);
  // The second half is the message Seal gives for the trimmed text, so changing that wording
  // changes this error too.
  EXPECT_EQ(errorOf(CheckPublicKey("abc\n")), "that is not a public sealing key: \"abc\" is not a sealing key");
}

TEST(Sealing, MadeValuesDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(MakeValue().value());
  // The set drops duplicates, so a size of 100 means that all 100 values differed.
  EXPECT_EQ(seen.size(), 100u);
}

// The sealed boxes are the standard NaCl construction: an independent implementation opens
// what is sealed here, and what it seals opens here.
TEST(Sealing, AgreesWithAnotherImplementation) {
  std::string python = pythonWithNacl();
  if (python.empty()) GTEST_SKIP() << "python3 with PyNaCl (python3-nacl) is not installed";
  KeyPair k = pair();
  // The length of 29 counts bytes, with the last letter as two. Quotes and a line break would
  // upset a shell command, so the value crosses to Python and back as hex.
  std::string value("a value\n with \"quotes\" and \xc3\xbc", 29);

  std::string sealed = Seal(k.Public, value).value();
  // The script sits in single quotes for the shell and so uses only double quotes itself. It
  // prints without a line break because the output is compared exactly.
  auto opened = run(python +
                    " -c '"
                    "import sys, base64\n"
                    "from nacl.public import PrivateKey, SealedBox\n"
                    "sk = PrivateKey(base64.b64decode(sys.argv[1]))\n"
                    "print(SealedBox(sk).decrypt(base64.b64decode(sys.argv[2])).hex(), end=\"\")\n"
                    "' " +
                    k.Private + " " + sealed);
  ASSERT_EQ(opened.status, 0) << opened.out;
  EXPECT_EQ(opened.out, hex(value));

  auto theirs = run(python +
                    " -c '"
                    "import sys, base64\n"
                    "from nacl.public import PublicKey, SealedBox\n"
                    "pk = PublicKey(base64.b64decode(sys.argv[1]))\n"
                    "box = SealedBox(pk).encrypt(bytes.fromhex(sys.argv[2]))\n"
                    "print(base64.b64encode(box).decode(), end=\"\")\n"
                    "' " +
                    k.Public + " " + hex(value));
  ASSERT_EQ(theirs.status, 0) << theirs.out;
  EXPECT_EQ(Open(k.Private, theirs.out).value_or("(failed)"), value);
  // A box made elsewhere must also be refused for the wrong key, with the usual message.
  EXPECT_EQ(errorOf(Open(pair().Private, theirs.out)), "this was not sealed to that key");
}

}  // namespace
}  // namespace vesk::secrets
