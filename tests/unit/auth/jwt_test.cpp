// Tokens and key sets as a hostile client or issuer would send them, read without a server:
// every part's form checked before any library decodes it (inputs that once aborted the
// process are kept here), claims whose times do not fit refused with a reason, and tokens
// signed with a key made here verified end to end.
#include "auth/jwt.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

namespace vesk::auth {
namespace {

using json = nlohmann::json;

// An RSA modulus of 2048 bits (the public half only; nothing is signed with it here).
constexpr const char* kModulus =
    "ktr1AyFmOT-8zY4cWRS1AVHscRFrdMCl2irMH-TMO4lvD7yfQM8HlzoJk-RoT1Di0VntLN3Hxy7YkxIVGlZFU2Ya9to_IVcpzf4GdsHYEvnGq0L6A"
    "2CEpsWAm19vzvLKR4Mrjn7ZFqS8EuupxFNyLfAUb9KheUhpDJJgFAX1DENf2ZckJEfXHWRJx-5nSLYRs7-y0rBDJYjDctKf79iCvnANupMKrTm5I"
    "M_8-iEvGPedOVO6bs12IyBvj6A6lpijMMCSAhhjdW5JYvH7wLguBqA33hF_8zX4-o2JyTwJgaTzcmbZds1jwhm9fH5dgowgQaMQzRKVFecXUhW06"
    "_gKXQ";

// Base64url without padding, as JWT parts are written. The length from sodium counts a closing
// NUL, which the resize drops: 3 bytes give 5, and 4 characters are kept.
std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);
  return out;
}

// Each test gets a new Ed25519 key pair, published in a key set beside a fixed RSA public key.
// Tests that need a valid token sign it with the Ed25519 key; the RSA key is there for tokens
// refused before or at the signature check.
class Jwt : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init gives 1 when the library is already initialised, as it is from the second test
    // on, so only a negative value is a failure.
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    // The JSON library reads a braced list as an object when every entry is a pair that starts
    // with a string, and as an array otherwise. Here that makes "keys" an array of two objects.
    json doc = {{"keys",
                 {{{"kty", "RSA"}, {"kid", "rsa-1"}, {"alg", "RS256"}, {"n", kModulus}, {"e", "AQAB"}},
                  {{"kty", "OKP"},
                   {"crv", "Ed25519"},
                   {"kid", "ed-1"},
                   {"x", b64(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk))}}}}};
    auto parsed = KeySet::Parse(doc.dump());
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    keys = *parsed;
    ASSERT_EQ(keys.size(), 2u);
  }
  // A token signed with the Ed25519 key, carrying claims.
  std::string sign(const json& claims) const {
    // The signature covers the encoded header and payload with the dot between them, not the JSON
    // itself.
    std::string input = b64(R"({"alg":"EdDSA","kid":"ed-1"})") + "." + b64(claims.dump());
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(input.data()), input.size(), sk);
    return input + "." + b64(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
  }
  // Valid claims with patch merged over them. In a merge patch a null removes the member, so
  // {"exp": null} gives a token without "exp" rather than one holding null.
  json claims(json patch = json::object()) const {
    json c = {{"iss", "https://id.example"}, {"aud", "vesk-api"}, {"sub", "alice"}, {"exp", 1900000000}};
    c.merge_patch(patch);
    return c;
  }
  // The clock stands still at 1800000000, below the default "exp" of 1900000000, so results do not
  // depend on the day the tests run.
  Expected expected() const {
    return Expected{"https://id.example", "vesk-api", TimePoint(std::chrono::seconds(1800000000)), {}};
  }
  std::string refusal(std::string_view token) const {
    auto r = verifyToken(token, keys, expected());
    return r ? "accepted" : r.error().text();
  }

  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  KeySet keys;
};

// Each row breaks one rule of the compact form, and the exact message shows which check refused
// it. The last row is well formed throughout and gets as far as the signature check, which shows
// that the rows before it were stopped earlier.
TEST_F(Jwt, TokensOfTheWrongFormNeverReachADecoder) {
  const std::string rs = "eyJhbGciOiJSUzI1NiJ9";  // {"alg":"RS256"}, which the RSA key fits
  struct Case {
    std::string token, refused;
  } cases[] = {
      // Once aborted the process in the RSA verifier's base64 decoder.
      {rs + ".e30.A=AA", "the token's signature is not base64url"},
      {rs + ".e3=0.AAAA", "the token's payload is not base64url"},
      {rs + ".e30=.AAAA", "the token's payload is not base64url"},
      {rs + "=.e30.AAAA", "the token's header is not base64url"},
      {rs + ".e30.AA+/", "the token's signature is not base64url"},
      {rs + ".e30.A", "the token's signature is not base64url"},  // no bytes are 1 character long
      {rs + ".e30.AA AA", "the token's signature is not base64url"},
      {rs + ".e30.AA\nAA", "the token's signature is not base64url"},
      {rs + ".e30." + std::string(2000, 'A'), "the token's signature is longer than 1400 characters"},
      {rs + "." + std::string(20000, 'A') + ".AAAA", "the token's payload is longer than 16384 characters"},
      {rs + ".e30", "the token is not a compact JWT (three parts joined by dots)"},
      {rs + ".e30.AAAA.AAAA", "the token is not a compact JWT (three parts joined by dots)"},
      {rs + "..AAAA", "the token is not a compact JWT (a part is empty)"},
      {"", "the token is not a compact JWT (three parts joined by dots)"},
      {std::string("eyJhbGciOiJSUzI1NiJ9\0.e30.AAAA", 29), "the token's header is not base64url"},
      {b64(std::string(200, '[')) + ".e30.AAAA", "the token's header is not a JSON object"},
      {rs + ".e30.AAAA", "the token's signature does not verify with the issuer's key"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.token), c.refused) << c.token;
    // readHeader must refuse these too, even where the bad characters are in the payload or
    // signature and the header itself is sound.
    if (c.refused.find("base64url") != std::string::npos) {
      EXPECT_FALSE(readHeader(c.token).has_value()) << c.token;
    }
  }
}

// An untouched token is accepted first, so each refusal that follows comes from its patch alone. A
// signed 64-bit count of nanoseconds ends near 9.22e9 seconds, between the 9e9 accepted at the end
// and the 1e10 refused in the table.
TEST_F(Jwt, TimesThatDoNotFitAreRefusedWithAReason) {
  EXPECT_EQ(refusal(sign(claims())), "accepted");
  // The same "exp" appears as 1e10 and as 10000000000 because JSON keeps floating and whole
  // numbers apart, and both must be refused. Against the clock at 1800000000, an "exp" of
  // 1700000000 is past and an "nbf" of 1850000000 is still to come.
  struct Case {
    json patch;
    std::string refused;
  } cases[] = {
      // 1e10 s once overflowed the conversion to a time point.
      {{{"exp", 1e10}}, "the token's \"exp\" (10000000000.0) is not a time this can hold"},
      {{{"exp", -1e10}}, "the token's \"exp\" (-10000000000.0) is not a time this can hold"},
      {{{"exp", 1e300}}, "the token's \"exp\" (1e+300) is not a time this can hold"},
      {{{"exp", 10000000000}}, "the token's \"exp\" (10000000000) is not a time this can hold"},
      {{{"nbf", 1e10}}, "the token's \"nbf\" (10000000000.0) is not a time this can hold"},
      {{{"iat", 1e10}}, "the token's \"iat\" (10000000000.0) is not a time this can hold"},
      {{{"exp", "soon"}}, "the token's \"exp\" is not a number of seconds"},
      {{{"iat", "now"}}, "the token's \"iat\" is not a number of seconds"},
      {{{"exp", nullptr}}, "the token carries no \"exp\""},
      {{{"exp", 1700000000}}, "the token expired at "},
      {{{"nbf", 1850000000}}, "the token is not good before "},
  };
  for (const Case& c : cases) {
    // Only the start is compared, since the last two rows stop where the message goes on to give
    // the time.
    std::string got = refusal(sign(claims(c.patch)));
    EXPECT_TRUE(got.starts_with(c.refused)) << c.patch << ": " << got;
  }
  // The last second that fits is a time like any other.
  EXPECT_EQ(refusal(sign(claims({{"exp", 9e9}, {"iat", 1.7e9}}))), "accepted");
}

// says() compares whole values as text: the number 7 matches "7" and true matches "true", and in
// an array one equal element is enough. "vesk" does not match "vesk-admins", and an object matches
// nothing, not even its own JSON text.
TEST_F(Jwt, AVerifiedTokenSaysWhoAndWhatItClaims) {
  auto c = verifyToken(sign(claims({{"groups", {"ops", "vesk-admins", 7}}, {"admin", true}, {"org", {{"a", 1}}}})),
                       keys, expected());
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->Subject, "alice");
  EXPECT_EQ(c->Issuer, "https://id.example");
  EXPECT_TRUE(c->says("groups", "vesk-admins"));
  EXPECT_TRUE(c->says("groups", "7"));
  EXPECT_TRUE(c->says("admin", "true"));
  EXPECT_TRUE(c->says("sub", "alice"));
  EXPECT_FALSE(c->says("groups", "vesk"));
  EXPECT_FALSE(c->says("org", "{\"a\":1}"));
  EXPECT_FALSE(c->says("missing", ""));
}

TEST(KeySets, MembersOfTheWrongFormAreLeftOutBeforeAnyLibraryReadsThem) {
  const json good = {{"kty", "RSA"}, {"kid", "good"}, {"n", kModulus}, {"e", "AQAB"}};
  // The bad key comes first, so a parser that gave up at the first bad member would lose the good
  // one as well.
  auto with = [&](json key) { return json{{"keys", {key, good}}}.dump(); };
  struct Case {
    std::string name;
    // A P-256 coordinate or an Ed25519 key has 32 bytes, which is 43 characters without padding.
    // The padded rows use 42 characters and "=", so their length is right and only the check of
    // the characters can catch them.
    json key;
  } cases[] = {
      // Padding inside a member once aborted the process in the key import.
      {"padded modulus", {{"kty", "RSA"}, {"n", "A=AA"}, {"e", "AQAB"}}},
      {"padded exponent", {{"kty", "RSA"}, {"n", kModulus}, {"e", "AQ=="}}},
      {"standard alphabet", {{"kty", "RSA"}, {"n", "ab+/"}, {"e", "AQAB"}}},
      {"empty modulus", {{"kty", "RSA"}, {"n", ""}, {"e", "AQAB"}}},
      {"modulus not text", {{"kty", "RSA"}, {"n", 5}, {"e", "AQAB"}}},
      {"modulus too long", {{"kty", "RSA"}, {"n", std::string(5000, 'A')}, {"e", "AQAB"}}},
      {"no exponent", {{"kty", "RSA"}, {"n", kModulus}}},
      {"one character", {{"kty", "RSA"}, {"n", "A"}, {"e", "AQAB"}}},
      {"padded EC x",
       {{"kty", "EC"}, {"crv", "P-256"}, {"x", std::string(42, 'A') + "="}, {"y", std::string(43, 'A')}}},
      {"short EC y", {{"kty", "EC"}, {"crv", "P-256"}, {"x", std::string(43, 'A')}, {"y", "A=AA"}}},
      {"padded Ed25519 x", {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", std::string(42, 'A') + "="}}},
      {"private RSA members", {{"kty", "RSA"}, {"n", "A=AA"}, {"e", "AQAB"}, {"d", "A=AA"}, {"p", "=="}}},
  };
  for (const Case& c : cases) {
    auto set = KeySet::Parse(with(c.key));
    ASSERT_TRUE(set.has_value()) << c.name << ": " << set.error().text();
    EXPECT_EQ(set->size(), 1u) << c.name;
    EXPECT_TRUE(set->has("good")) << c.name;
  }
  // Private members beside good public ones never reach the library; the public key is kept.
  json withPrivate = good;
  // The modulus and exponent are still the good ones, so a malformed "d" alone must not cost the
  // key its place. In the table's last row the modulus is malformed too, and that key is left out.
  withPrivate["d"] = "A=AA";
  withPrivate["kid"] = "also";
  auto set = KeySet::Parse(with(withPrivate));
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(set->has("also"));

  // These fail as a whole. The last document is sound JSON whose only key is unusable: a bad key
  // is dropped beside a good one, but a set left with no key at all is an error.
  for (std::string doc :
       std::vector<std::string>{"", "{", "[]", R"({"keys":{}})", std::string(100000, '[') + std::string(100000, ']'),
                                R"({"keys":[{"kty":"RSA","n":"A=AA","e":"AQAB"}]})"}) {
    EXPECT_FALSE(KeySet::Parse(doc).has_value()) << doc.substr(0, 40);
  }
}

}  // namespace
}  // namespace vesk::auth
