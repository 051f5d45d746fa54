// The enrolment token an operator copies to a machine so that it can join the vesk once, and
// the one-time secret inside it, which is stored only as a hash.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk::token {

// The token's content. Encoded as a JSON object with its members in the order below, then as
// URL-safe base64 without padding.
struct Token {
  int Version = 1;          // "v": always 1 when encoded
  std::string Node;         // "node", omitted when empty: the node's name (its broker account)
  std::string Broker;       // "broker", omitted when empty: the broker's address
  std::string Fingerprint;  // "fingerprint", omitted when empty: of the broker's certificate
  std::string Signer;       // "signer", omitted when empty: the control plane's 32-byte Ed25519
                            // public key, written as standard base64
  std::string Secret;       // "secret": the one-time secret
  bool Adopted = false;     // "adopted", omitted when false: the machine joins adopted

  // What the token lacks before a machine could join with it, each as a sentence saying why
  // it matters, in the order of the members; empty when it is complete.
  std::vector<std::string> Missing() const;
  // Whether nothing is missing.
  bool Complete() const;
  // The token text.
  std::string Encode() const;
};

// Reads a token text (surrounding white space ignored), the way a machine does: member names
// match in any letter case and unknown members are ignored.
Result<Token> Decode(std::string_view text);

// A new one-time secret: 32 bytes from the secure random source as URL-safe base64 without
// padding (43 characters). Fails with "cannot generate a token secret: ...".
Result<std::string> NewSecret();

// What is stored for a secret: the SHA-256 of its text (the characters, not the bytes they
// encode) as 64 lower-case hex digits.
std::string SecretHash(std::string_view secret);

}  // namespace vesk::token
