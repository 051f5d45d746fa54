/*
 * Checks the text form of an enrolment token and the secrets it carries. The encoding, decoding
 * and completeness tests start from complete(), a token in which Missing() finds nothing wanting.
 * Encoded text is opened with inside() to compare the exact JSON, and is also sent back through
 * Decode. Refusals are compared by their full wording, so rewording a message means changing the
 * tables here.
 */
#include "token/token.h"

#include <gtest/gtest.h>

#include "secrets/codec.h"

namespace vesk::token {
namespace {

// Gives success a text of its own, so a Decode that wrongly accepts its input shows up as a plain
// mismatch and error() is not called on a result that holds a value.
std::string errorOf(const auto& r) { return r.has_value() ? "(no error)" : r.error().text(); }

// The JSON inside a token text.
std::string inside(const std::string& text) { return secrets::fromBase64URL(text).value(); }

Token complete() {
  Token t;
  t.Node = "web1";
  t.Broker = "broker.example:5671";
  t.Fingerprint = "sha256:0011";
  // Three bytes of 0xfb encode to "+/v7" in standard base64, so this key puts both characters that
  // differ in the URL-safe alphabet into the JSON, and its 32 bytes also force a trailing "=".
  t.Signer = std::string(32, '\xfb');
  t.Secret = "c2TzdlS4FNOzeFMjUy6tPUVmcGCcjN44l7evet3oUcG";
  t.Adopted = true;
  return t;
}

TEST(Token, EncodesMembersInOrderAndLeavesOutEmptyOnes) {
  Token t = complete();
  std::string text = t.Encode();
  // The signer inside holds +, / and =, yet the outer text may hold none of them: the two layers
  // use different base64 alphabets.
  EXPECT_EQ(text.find_first_of("+/="), std::string::npos) << text;
  EXPECT_EQ(inside(text), R"({"v":1,"node":"web1","broker":"broker.example:5671","fingerprint":"sha256:0011",)"
                          R"("signer":"+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=",)"
                          R"("secret":"c2VjcmV0LXRleHQtZm9yLWEtdGVzdC10b2tlbi0xMjM","adopted":true})");

  // An empty secret is still written, unlike the other empty members, which are left out.
  Token bare;
  bare.Version = 7;  // always written as 1
  EXPECT_EQ(inside(bare.Encode()), R"({"v":1,"secret":""})");
}

TEST(Token, DecodesWhatItEncodes) {
  Token t = complete();
  // The added spaces and newline must be ignored.
  auto back = Decode("  " + t.Encode() + "\n");
  ASSERT_TRUE(back.has_value()) << errorOf(back);
  EXPECT_EQ(back->Version, 1);
  EXPECT_EQ(back->Node, t.Node);
  EXPECT_EQ(back->Broker, t.Broker);
  EXPECT_EQ(back->Fingerprint, t.Fingerprint);
  EXPECT_EQ(back->Signer, t.Signer);
  EXPECT_EQ(back->Secret, t.Secret);
  EXPECT_TRUE(back->Adopted);
  EXPECT_EQ(back->Encode(), t.Encode());

  // Names in any letter case, unknown members ignored.
  auto loose = Decode(secrets::base64URL(R"({"V":1,"Node":"db1","SECRET":"s","extra":[1]})"));
  ASSERT_TRUE(loose.has_value()) << errorOf(loose);
  EXPECT_EQ(loose->Node, "db1");
  EXPECT_EQ(loose->Secret, "s");
  EXPECT_FALSE(loose->Adopted);
}

TEST(Token, DecodingRefusesWhatIsNotAToken) {
  // The second row is valid standard base64: the bytes fb ff fe encode to "+//+", so it is refused
  // for its alphabet alone.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"not*base64", "this is not an enrolment token: it is not URL-safe base64"},
      {secrets::base64("\xfb\xff\xfe"), "this is not an enrolment token: it is not URL-safe base64"},
      {secrets::base64URL("[1,2]"), "this is not an enrolment token: it does not hold a JSON object"},
      {secrets::base64URL("{\"v\":1"), "this is not an enrolment token: it does not hold a JSON object"},
      {secrets::base64URL(R"({"v":"1"})"), "this is not an enrolment token: \"v\" is not a whole number"},
      {secrets::base64URL(R"({"node":5})"), "this is not an enrolment token: \"node\" is not text"},
      {secrets::base64URL(R"({"signer":"%%"})"),
       "this is not an enrolment token: \"signer\" is not a key: it is not standard base64"},
      {secrets::base64URL(R"({"adopted":"yes"})"), "this is not an enrolment token: \"adopted\" is not true or false"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(Decode(c.text)), c.error) << c.text;
}

TEST(Token, SaysWhatItIsMissing) {
  EXPECT_TRUE(complete().Missing().empty());
  EXPECT_TRUE(complete().Complete());

  Token t = complete();
  // A broker of blanks counts as missing, and so does a signer one byte short of the 32 that
  // complete() uses.
  t.Broker = "  ";
  t.Signer = std::string(31, 'k');
  EXPECT_FALSE(t.Complete());
  EXPECT_EQ(t.Missing(), (std::vector<std::string>{
                             "the broker's address — there is nowhere to connect to",
                             "the control plane's signing key — declarations could not be told "
                             "from forgeries",
                         }));

  EXPECT_EQ(Token{}.Missing(), (std::vector<std::string>{
                                   "the node's name — the broker account is named after it",
                                   "the broker's address — there is nowhere to connect to",
                                   "the broker certificate's fingerprint — nothing to check the connection against",
                                   "the control plane's signing key — declarations could not be told from forgeries",
                                   "the one-time secret — nothing to present",
                               }));
}

TEST(Token, SecretsAreFreshAndStoredAsTheHashOfTheirText) {
  auto a = NewSecret();
  auto b = NewSecret();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 43u);
  // 32 bytes are 256 bits, and at 6 bits a character without padding that makes the 43 characters
  // checked above.
  EXPECT_EQ(secrets::fromBase64URL(*a)->size(), 32u);
  EXPECT_NE(*a, *b);
  // A fixed input with its known digest pins the algorithm; the next check alone would still pass
  // if SecretHash and sha256Hex changed together.
  EXPECT_EQ(SecretHash("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  EXPECT_EQ(SecretHash(*a), secrets::sha256Hex(*a));
  // Hashing the decoded 32 bytes gives another value, so both sides of a comparison must hash the
  // text.
  EXPECT_NE(SecretHash(*a), secrets::sha256Hex(secrets::fromBase64URL(*a).value()));
}

}  // namespace
}  // namespace vesk::token
