// Ed25519 signing: key pairs, signatures (pure Ed25519: no pre-hash, no context) and checks.
// A private key is 64 bytes, the 32-byte seed followed by the 32-byte public key.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::secrets {

// An Ed25519 key pair as raw bytes: Public is 32 bytes, Private 64 (a secret).
struct SigningPair {
  std::string Public;
  std::string Private;
};

// Makes a new Ed25519 key pair from the secure random source.
Result<SigningPair> MakeSigningPair();
// The key pair a 32-byte seed determines. Fails for a seed of another length.
Result<SigningPair> SigningPairFromSeed(std::string_view seed);

// The 64-byte signature of exactly these message bytes. Fails when the private key is not 64
// bytes, or when its second half is not the public key its seed gives.
Result<std::string> SignMessage(std::string_view privateKey, std::string_view message);

// Whether signature is a valid signature of message by the 32-byte public key. A key or
// signature of the wrong size is simply not valid.
bool VerifySignature(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace vesk::secrets
