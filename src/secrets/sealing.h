// Sealing values to X25519 public keys (anonymous sealed boxes) and the texts of those keys.
// A key half is the standard base64 of its 32 bytes; a sealed value is the standard base64 of
// the box: the sender's ephemeral public key, then the XSalsa20-Poly1305 box of the value.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::secrets {

// A sealing key pair, both halves as key texts. The private half is a secret.
struct KeyPair {
  std::string Public;
  std::string Private;
};

// Makes a new sealing key pair from the secure random source.
Result<KeyPair> Keypair();

// Seals value to publicKey. Fails with "<key> is not a sealing key" (the key quoted) when the
// key text is not standard base64 of 32 bytes. Sealing twice gives two different texts.
Result<std::string> Seal(std::string_view publicKey, std::string_view value);

// Opens a sealed text with a private key text (trimmed of surrounding white space first).
// Fails with "that is not a sealing key" for a key that is not base64 of 32 bytes, "this is
// not a sealed value: ..." for a text that is not base64, and "this was not sealed to that
// key" for a box that does not open with the key (tampered and truncated boxes included).
Result<std::string> Open(std::string_view privateKey, std::string_view sealed);

// "sha256:" and the first 8 bytes, in hex, of the SHA-256 of the key's text trimmed of
// surrounding white space (the text, not the bytes it encodes).
std::string Fingerprint(std::string_view publicKey);

// One value sealed to both ends of a pair, and the keys each copy was sealed to.
struct Sealed {
  std::string ForConsumer;
  std::string ForProvider;
  std::string ConsumerKey;
  std::string ProviderKey;
};

// A made value's sealed copies: to both ends, and to the operator (empty without one).
struct Made {
  Sealed sealed;
  std::string forOperator;
};

// A value the vesk makes: 30 random bytes as URL-safe base64 without padding (40
// characters). The caller wipes it once it is sealed.
Result<std::string> MakeValue();

// Makes a new value and seals it to the consumer, the provider and, when operatorKey is not
// empty, the operator. The value itself is not kept. Fails with "both ends need a sealing key
// before a secret can be made" when either node key is empty.
Result<Made> MakeWithOperator(std::string_view consumerKey, std::string_view providerKey, std::string_view operatorKey);

// Seals a value a person supplied, exactly as given, to both ends. Fails with "there is
// nothing to seal" when the value is blank and "both ends need a sealing key before a secret
// can be kept" when either key is empty.
Result<Sealed> Accept(std::string_view value, std::string_view consumerKey, std::string_view providerKey);

// The public key text an operator gives, trimmed, once a probe sealed to it succeeds; fails
// with "that is not a public sealing key: ..." otherwise.
Result<std::string> CheckPublicKey(std::string_view text);

}  // namespace vesk::secrets
