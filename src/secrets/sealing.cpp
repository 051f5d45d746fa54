/*
 * Seals values with libsodium's anonymous boxes and makes the key pairs and random values used
 * with them. Keys and boxes come in as base64 text and are decoded and length-checked before
 * libsodium, which works on bare pointers, sees them. MakeWithOperator and Accept both pass one
 * value through Seal once per end and record the key texts beside the copies. The functions that
 * call libsodium directly run ready() first.
 */
#include "secrets/sealing.h"

#include <sodium.h>

#include "base/text.h"
#include "secrets/codec.h"

namespace vesk::secrets {

namespace {}  // namespace

Result<KeyPair> Keypair() {
  VESK_TRY(ready());
  std::string pk(crypto_box_PUBLICKEYBYTES, '\0');
  std::string sk(crypto_box_SECRETKEYBYTES, '\0');
  Wiped wipeSecret(sk);
  crypto_box_keypair(bytesOf(pk), bytesOf(sk));
  return KeyPair{base64(pk), base64(sk)};
}

Result<std::string> Seal(std::string_view publicKey, std::string_view value) {
  VESK_TRY(ready());
  auto pk = fromBase64(publicKey);
  if (!pk || pk->size() != crypto_box_PUBLICKEYBYTES) {
    return fail(errorf("{} is not a sealing key", quote(publicKey)));
  }
  // A box is crypto_box_SEALBYTES longer than its value, 32 bytes of ephemeral public key and a
  // 16-byte tag: a 40-byte value gives an 88-byte box.
  std::string box(value.size() + crypto_box_SEALBYTES, '\0');
  // libsodium can still refuse a key of the right length, so its result is checked too and gets
  // the same message.
  if (crypto_box_seal(bytesOf(box), bytesOf(value), value.size(), bytesOf(*pk)) != 0) {
    return fail(errorf("{} is not a sealing key", quote(publicKey)));
  }
  return base64(box);
}

Result<std::string> Open(std::string_view privateKey, std::string_view sealed) {
  VESK_TRY(ready());
  auto sk = fromBase64(trimSpace(privateKey));
  if (!sk) return fail("that is not a sealing key");
  Wiped wipeSecret(*sk);
  if (sk->size() != crypto_box_SECRETKEYBYTES) return fail("that is not a sealing key");
  // Opening needs the public half as well, since the box's nonce is derived from both public keys.
  // Recomputing it from the secret half means the caller has to supply only the private text.
  std::string pk(crypto_box_PUBLICKEYBYTES, '\0');
  if (crypto_scalarmult_base(bytesOf(pk), bytesOf(*sk)) != 0) {
    return fail(wrap(Error::make("the curve refuses it"), "that is not a usable sealing key"));
  }
  auto box = fromBase64(sealed);
  if (!box) return fail(wrap(box.error(), "this is not a sealed value"));
  // This must come before the subtraction below, which is unsigned: a 10-byte box would wrap round
  // to an enormous length. A box of exactly crypto_box_SEALBYTES passes, as that is what an empty
  // value seals to.
  if (box->size() < crypto_box_SEALBYTES) return fail("this was not sealed to that key");
  std::string value(box->size() - crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal_open(bytesOf(value), bytesOf(*box), box->size(), bytesOf(pk), bytesOf(*sk)) != 0) {
    return fail("this was not sealed to that key");
  }
  return value;
}

std::string Fingerprint(std::string_view publicKey) {
  return "sha256:" + hex(sha256(trimSpace(publicKey)).substr(0, 8));
}

Result<std::string> MakeValue() {
  // 30 bytes divide evenly into groups of three, which is why the text comes out at exactly 40
  // characters with nothing to pad.
  VESK_ASSIGN_OR_RETURN(std::string raw, randomBytes(30));
  Wiped wipeRaw(raw);
  return base64URL(raw);
}

Result<Made> MakeWithOperator(std::string_view consumerKey, std::string_view providerKey,
                              std::string_view operatorKey) {
  if (consumerKey.empty() || providerKey.empty()) {
    return fail("both ends need a sealing key before a secret can be made");
  }
  VESK_ASSIGN_OR_RETURN(std::string value, MakeValue());
  Wiped wipeValue(value);
  Made made;
  VESK_ASSIGN_OR_RETURN(made.sealed.ForConsumer, Seal(consumerKey, value));
  VESK_ASSIGN_OR_RETURN(made.sealed.ForProvider, Seal(providerKey, value));
  made.sealed.ConsumerKey = std::string(consumerKey);
  made.sealed.ProviderKey = std::string(providerKey);
  if (!operatorKey.empty()) {
    VESK_ASSIGN_OR_RETURN(made.forOperator, Seal(operatorKey, value));
  }
  return made;
}

Result<Sealed> Accept(std::string_view value, std::string_view consumerKey, std::string_view providerKey) {
  if (trimSpace(value).empty()) return fail("there is nothing to seal");
  if (consumerKey.empty() || providerKey.empty()) {
    return fail("both ends need a sealing key before a secret can be kept");
  }
  Sealed sealed;
  VESK_ASSIGN_OR_RETURN(sealed.ForConsumer, Seal(consumerKey, value));
  VESK_ASSIGN_OR_RETURN(sealed.ForProvider, Seal(providerKey, value));
  sealed.ConsumerKey = std::string(consumerKey);
  sealed.ProviderKey = std::string(providerKey);
  return sealed;
}

Result<std::string> CheckPublicKey(std::string_view text) {
  std::string key(trimSpace(text));
  // Sealing a throwaway text puts the key through the same decoding, length and curve checks as
  // real use, so a key accepted here is one that Seal takes. The box itself is dropped.
  auto probe = Seal(key, "probe");
  if (!probe) return fail(wrap(probe.error(), "that is not a public sealing key"));
  return key;
}

}  // namespace vesk::secrets
