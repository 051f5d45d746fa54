// Verifying a JWT: its signature against an issuer's published keys (RS256, ES256 or EdDSA,
// never "none" or a shared secret) and its claims (issuer, audience, expiry, not-before).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace vesk::auth {

// The signature algorithms a token may use.
inline constexpr std::string_view kAccepted[] = {"RS256", "ES256", "EdDSA"};

// The keys an issuer publishes (its JWKS document). Keys this cannot verify with (encryption
// keys, other key types or curves) are left out. Copies share the keys; a set is only read
// once made, so it may be used from several threads.
class KeySet {
 public:
  // Reads a JWKS document; an error when it is not one or holds no key this can use. A key
  // whose members are not base64url of a fitting size is left out before any library reads
  // it. Safe for any bytes.
  static Result<KeySet> Parse(std::string_view document);
  KeySet() = default;

  // Whether a key with this id is in the set.
  bool has(std::string_view kid) const;
  std::size_t size() const { return keys_.size(); }

  struct Key;

 private:
  friend class Verifying;
  std::vector<std::shared_ptr<const Key>> keys_;
};

// What a token must say to be believed.
struct Expected {
  std::string Issuer;    // "iss", exactly
  std::string Audience;  // one of "aud"
  TimePoint Now;
  // How far the clocks of this machine and the issuer may disagree.
  std::chrono::seconds Leeway{60};
};

// What a verified token says of its bearer.
struct Claims {
  std::string Subject;  // "sub"
  std::string Issuer;   // "iss"
  TimePoint Expires;
  // Every claim as text: a text as it is, a number or true/false as JSON writes it, a list as
  // its members of those kinds; objects are left out.
  std::map<std::string, std::vector<std::string>> Said;

  // Whether the claim name is value, or is a list holding value.
  bool says(std::string_view name, std::string_view value) const;
};

// The protected header of a compact JWT, read without verifying anything (the form of all
// three parts is checked first). Safe for any bytes.
struct Header {
  std::string Alg;
  std::string Kid;  // empty when the token names none
};
Result<Header> readHeader(std::string_view token);

// Checks the form of every part of a compact JWT (three parts of base64url without padding,
// none too long) before anything decodes one, then verifies the token's signature with the key
// it names (or, naming none, with any key of the set that fits its algorithm) and then its
// claims ("exp", "nbf" and "iat" must be times between the years 1685 and 2255). Each refusal
// is one sentence saying why. Safe for any bytes.
Result<Claims> verifyToken(std::string_view token, const KeySet& keys, const Expected& expected);

}  // namespace vesk::auth
