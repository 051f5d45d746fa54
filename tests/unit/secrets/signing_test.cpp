/*
 * Checks Ed25519 signing against fixed vectors, against altered input and against PyNaCl, then the
 * digest and base64 helpers the secrets code builds on. Keys, messages and signatures are raw
 * bytes in strings; they become hex only for comparison and for passing to Python. A private key
 * here is the 32-byte seed followed by the 32-byte public key, and several tests cut it at that
 * point.
 */
#include "secrets/signing.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "secrets/codec.h"
#include "unit/secrets/peer.h"

namespace vesk::secrets {
namespace {

using testing::pythonWithNacl;
using testing::run;

// Takes two digits at a time, so "72" becomes the single byte 0x72 and an empty text stays empty.
// An odd last digit is dropped, and a pair that does not start with a hex digit makes stoi throw.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::string errorOf(const auto& r) { return r.has_value() ? "(no error)" : r.error().text(); }

// The published Ed25519 test vectors: keys from seeds, and signatures of fixed messages.
TEST(Signing, MatchesPublishedVectors) {
  // All fields are hex. The first message is empty and the second is one byte, so signing nothing
  // at all is covered as well.
  struct Vector {
    const char *seed, *publicKey, *message, *signature;
  } vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& v : vectors) {
    auto pair = SigningPairFromSeed(unhex(v.seed));
    ASSERT_TRUE(pair.has_value()) << errorOf(pair);
    EXPECT_EQ(hex(pair->Public), v.publicKey);
    // The private key must be the seed with the public key appended, 64 bytes in all.
    EXPECT_EQ(hex(pair->Private), std::string(v.seed) + v.publicKey);
    auto sig = SignMessage(pair->Private, unhex(v.message));
    ASSERT_TRUE(sig.has_value()) << errorOf(sig);
    EXPECT_EQ(hex(*sig), v.signature);
    EXPECT_TRUE(VerifySignature(pair->Public, unhex(v.message), *sig));
  }
}

TEST(Signing, VerificationRefusesAnythingElse) {
  SigningPair k = MakeSigningPair().value();
  SigningPair other = MakeSigningPair().value();
  EXPECT_EQ(k.Public.size(), 32u);
  EXPECT_EQ(k.Private.size(), 64u);
  EXPECT_EQ(k.Private.substr(32), k.Public);
  std::string message = "{\"resources\":[]}";
  std::string sig = SignMessage(k.Private, message).value();
  std::string flipped = sig;
  // One changed bit is enough to make verification fail.
  flipped[10] ^= 1;

  EXPECT_TRUE(VerifySignature(k.Public, message, sig));
  EXPECT_FALSE(VerifySignature(other.Public, message, sig));
  EXPECT_FALSE(VerifySignature(k.Public, message + " ", sig));
  EXPECT_FALSE(VerifySignature(k.Public, message, flipped));
  // Wrong lengths must give false like any other mismatch: a signature of 63 bytes instead of 64,
  // a public key of 31 instead of 32, and no signature at all.
  EXPECT_FALSE(VerifySignature(k.Public, message, sig.substr(0, 63)));
  EXPECT_FALSE(VerifySignature(k.Public.substr(0, 31), message, sig));
  EXPECT_FALSE(VerifySignature(k.Public, message, ""));
}

TEST(Signing, RefusesUnusableKeys) {
  SigningPair k = MakeSigningPair().value();
  SigningPair other = MakeSigningPair().value();
  // The first half alone is just the seed, so it is refused for its length.
  EXPECT_EQ(errorOf(SignMessage(k.Private.substr(0, 32), "m")), "a signing key is 64 bytes and this is 32");
  // The length is right here, but the public half belongs to another pair, so signing has to
  // compare the halves and not only count bytes.
  EXPECT_EQ(errorOf(SignMessage(k.Private.substr(0, 32) + other.Public, "m")),
            "the signing key's halves do not belong together");
  EXPECT_EQ(errorOf(SigningPairFromSeed("short")), "a signing seed is 32 bytes and this is 5");
}

// Signatures made here verify elsewhere: Ed25519 is deterministic, so another implementation
// given the same seed must make the very same signature, and must refuse a changed message.
TEST(Signing, AgreesWithAnotherImplementation) {
  std::string python = pythonWithNacl();
  if (python.empty()) GTEST_SKIP() << "python3 with PyNaCl (python3-nacl) is not installed";
  SigningPair k = MakeSigningPair().value();
  std::string message = "a declaration, signed as the exact bytes sent\n";
  std::string sig = SignMessage(k.Private, message).value();
  // Verification comes before signing because it raises on a bad signature: the script then stops
  // with a nonzero status and prints no signature. The four arguments are seed, public key,
  // message and signature, in that order.
  const std::string script =
      " -c '"
      "import sys\n"
      "from nacl.signing import SigningKey, VerifyKey\n"
      "seed, pub, msg, sig = (bytes.fromhex(a) for a in sys.argv[1:5])\n"
      "VerifyKey(pub).verify(msg, sig)\n"
      "print(SigningKey(seed).sign(msg).signature.hex(), end=\"\")\n"
      "' ";
  auto theirs =
      run(python + script + hex(k.Private.substr(0, 32)) + " " + hex(k.Public) + " " + hex(message) + " " + hex(sig));
  ASSERT_EQ(theirs.status, 0) << theirs.out;
  EXPECT_EQ(theirs.out, hex(sig));

  // The message grows by "!" while the signature stays. The exception's name can be found in the
  // output because run() collects standard error along with standard output.
  auto tampered = run(python + script + hex(k.Private.substr(0, 32)) + " " + hex(k.Public) + " " + hex(message + "!") +
                      " " + hex(sig));
  EXPECT_NE(tampered.status, 0);
  EXPECT_NE(tampered.out.find("BadSignatureError"), std::string::npos) << tampered.out;
}

TEST(Codec, DigestsAndTexts) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256("abc").size(), 32u);
  // The length keeps the zero byte. The first 12 bits are the digits 62 and 63, the two on which
  // the alphabets differ: "+/" in standard base64 and "-_" in the URL-safe form, which also drops
  // the padding.
  std::string bytes("\xfb\xff\x00\x01", 4);
  EXPECT_EQ(base64(bytes), "+/8AAQ==");
  EXPECT_EQ(base64URL(bytes), "-_8AAQ");
  EXPECT_EQ(fromBase64("+/8AAQ==\n").value_or("(failed)"), bytes);
  EXPECT_EQ(fromBase64URL("-_8AAQ").value_or("(failed)"), bytes);
  // Refused in turn: missing padding, the other alphabet, a leading space and a space inside. Only
  // the line break at the end was accepted above.
  for (const char* bad : {"+/8AAQ", "-_8AAQ==", " +/8AAQ==", "+/8A AQ=="}) {
    EXPECT_FALSE(fromBase64(bad).has_value()) << bad;
  }
  EXPECT_FALSE(fromBase64URL("+/8AAQ").has_value());
  EXPECT_EQ(randomBytes(16)->size(), 16u);
  // Two draws of 16 bytes match by chance once in 2^128, so equality would mean the bytes are not
  // random.
  EXPECT_NE(randomBytes(16).value(), randomBytes(16).value());
  EXPECT_TRUE(sameBytes("abc", "abc"));
  EXPECT_FALSE(sameBytes("abc", "abd"));
  // Different lengths compare as unequal even though one text starts with the other.
  EXPECT_FALSE(sameBytes("abc", "ab"));
}

}  // namespace
}  // namespace vesk::secrets
