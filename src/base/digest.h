// SHA-256, for the checksums and hashes that several parts of the system keep.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vesk {

// The 32-byte SHA-256 digest of bytes.
std::string sha256(std::string_view bytes);
// The SHA-256 digest as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// SHA-256 of bytes given in pieces: the same digest as of the pieces joined.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void add(std::string_view bytes);
  // The 64 lower-case hexadecimal digits of everything added; the hasher is spent.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace vesk
