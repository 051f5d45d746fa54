/*
 * Makes Ed25519 key pairs, at random or from a seed, and signs and checks messages with libsodium.
 * Keys and signatures are raw bytes, and the lengths of those passed in are tested first, because
 * libsodium reads fixed sizes from the pointers it gets. Signing reports what went wrong as an
 * error, while checking folds every failure into false.
 */
#include "secrets/signing.h"

#include <sodium.h>

#include "secrets/codec.h"

namespace vesk::secrets {

namespace {}  // namespace

Result<SigningPair> MakeSigningPair() {
  VESK_TRY(ready());
  SigningPair pair{std::string(crypto_sign_PUBLICKEYBYTES, '\0'), std::string(crypto_sign_SECRETKEYBYTES, '\0')};
  crypto_sign_keypair(bytesOf(pair.Public), bytesOf(pair.Private));
  return pair;
}

Result<SigningPair> SigningPairFromSeed(std::string_view seed) {
  VESK_TRY(ready());
  if (seed.size() != crypto_sign_SEEDBYTES) {
    return fail(errorf("a signing seed is {} bytes and this is {}", crypto_sign_SEEDBYTES, seed.size()));
  }
  SigningPair pair{std::string(crypto_sign_PUBLICKEYBYTES, '\0'), std::string(crypto_sign_SECRETKEYBYTES, '\0')};
  // The pair depends on the seed alone, which is what lets SignMessage recompute a key's public
  // half and compare it.
  crypto_sign_seed_keypair(bytesOf(pair.Public), bytesOf(pair.Private), bytesOf(seed));
  return pair;
}

Result<std::string> SignMessage(std::string_view privateKey, std::string_view message) {
  VESK_TRY(ready());
  if (privateKey.size() != crypto_sign_SECRETKEYBYTES) {
    return fail(errorf("a signing key is {} bytes and this is {}", crypto_sign_SECRETKEYBYTES, privateKey.size()));
  }
  // The signature mixes in the key's stored public half, so a key whose halves disagree would
  // sign with a public key nobody can verify against: refuse it instead.
  auto derived = SigningPairFromSeed(privateKey.substr(0, crypto_sign_SEEDBYTES));
  if (!derived) return fail(derived.error());
  Wiped wipeDerived(derived->Private);
  // The substr takes bytes 32 to 63 of the private key, the public half stored behind the seed.
  if (!sameBytes(derived->Public, privateKey.substr(crypto_sign_SEEDBYTES))) {
    return fail("the signing key's halves do not belong together");
  }
  std::string signature(crypto_sign_BYTES, '\0');
  // The null pointer declines the signature's length, which for Ed25519 is fixed at
  // crypto_sign_BYTES.
  crypto_sign_detached(bytesOf(signature), nullptr, bytesOf(message), message.size(), bytesOf(privateKey));
  return signature;
}

bool VerifySignature(std::string_view publicKey, std::string_view message, std::string_view signature) {
  // A bool cannot carry an error, so a library that is not ready makes the signature count as
  // invalid.
  if (!ready()) return false;
  if (publicKey.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) {
    return false;
  }
  return crypto_sign_verify_detached(bytesOf(signature), bytesOf(message), message.size(), bytesOf(publicKey)) == 0;
}

}  // namespace vesk::secrets
