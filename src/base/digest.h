// SHA-256, for the checksums and hashes that several parts of the system keep.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// The 32-byte SHA-256 digest of bytes.
std::string sha256(std::string_view bytes);
// The SHA-256 digest as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace vesk
