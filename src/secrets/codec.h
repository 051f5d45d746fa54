// Byte codecs, hashing and the secure random source the rest of the system shares.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "base/error.h"

namespace vesk::secrets {

// The bytes of a string as the C crypto interfaces take them.
inline const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
inline unsigned char* bytesOf(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Standard base64 with padding.
std::string base64(std::string_view bytes);
// Decodes standard base64 with padding; line breaks (CR, LF) anywhere are skipped, anything
// else that is not the alphabet, or missing padding, is refused.
Result<std::string> fromBase64(std::string_view text);
// URL-safe base64 without padding.
std::string base64URL(std::string_view bytes);
// Decodes URL-safe base64 without padding; line breaks are skipped as above.
Result<std::string> fromBase64URL(std::string_view text);

// n bytes from the system's secure random source. Fails only when the source cannot be
// started.
Result<std::string> randomBytes(std::size_t n);

// SHA-256 lives in base (digest.h), shared with the stores; these names stay for callers here.
using vesk::sha256;
using vesk::sha256Hex;

// Whether a and b are equal, in time that depends only on their lengths.
bool sameBytes(std::string_view a, std::string_view b);

// Overwrites the bytes of s with zeros (in a way the compiler keeps) and empties it.
void wipe(std::string& s);
// Overwrites n bytes at p with zeros.
void wipe(void* p, std::size_t n);

// Wipes the string it watches when it goes out of scope.
class Wiped {
 public:
  explicit Wiped(std::string& s) : s_(s) {}
  ~Wiped() { wipe(s_); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  std::string& s_;
};

// Starts the cryptography library once per process; every entry point that needs it calls
// this first.
Status ready();

}  // namespace vesk::secrets
