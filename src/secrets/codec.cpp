/*
 * Wraps libsodium for base64, random bytes, comparison and wiping. Both base64 alphabets share one
 * encoder and one decoder, which differ only in the variant passed, and failures come back as a
 * Result instead of an exception.
 */
#include "secrets/codec.h"

#include <sodium.h>

#include "base/text.h"

namespace vesk::secrets {

namespace {

std::string encode(std::string_view bytes, int variant) {
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<std::string> decode(std::string_view text, int variant, const char* what) {
  // Room for the largest result: each full group of four characters gives three bytes, and the
  // extra three cover a partial group. Seven characters get 6 bytes and need 5.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  // With a null end pointer, libsodium refuses text it could not consume to the end.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n",
                        &len, nullptr, variant) != 0) {
    // A failed decode may already have written part of a secret.
    sodium_memzero(out.data(), out.size());
    return fail(errorf("it is not {}", what));
  }
  out.resize(len);
  return out;
}

}  // namespace

Status ready() {
  // A function-local static is initialised once, even with concurrent callers; sodium_init returns
  // 1 when already started, which also counts as success.
  static const bool started = sodium_init() >= 0;
  if (!started) return fail("the cryptography library could not be started");
  return {};
}

std::string base64(std::string_view bytes) { return encode(bytes, sodium_base64_VARIANT_ORIGINAL); }

Result<std::string> fromBase64(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_ORIGINAL, "standard base64");
}

std::string base64URL(std::string_view bytes) { return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING); }

Result<std::string> fromBase64URL(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING, "URL-safe base64");
}

Result<std::string> randomBytes(std::size_t n) {
  VESK_TRY(ready());
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

bool sameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::string& s) {
  // Zeroed before clear, which only resets the length and leaves the bytes in memory.
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

void wipe(void* p, std::size_t n) {
  if (n != 0) sodium_memzero(p, n);
}

}  // namespace vesk::secrets
