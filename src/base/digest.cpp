#include "base/digest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace vesk {
namespace {

// SHA-256 fails only when memory runs out or OpenSSL has no default provider; neither leaves
// anything to go on with.
[[noreturn]] void cannotHash() {
  std::fputs("vesk: SHA-256 is unavailable (out of memory, or no OpenSSL default provider)\n", stderr);
  std::abort();
}

// Fetched once: an implicit fetch on every hash costs more than hashing a short text.
const EVP_MD* sha256Method() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) cannotHash();
  return md;
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : s_(std::make_unique<State>()) {
  s_->ctx = EVP_MD_CTX_new();
  if (s_->ctx == nullptr || EVP_DigestInit_ex(s_->ctx, sha256Method(), nullptr) != 1) cannotHash();
}

Sha256::~Sha256() { EVP_MD_CTX_free(s_->ctx); }

void Sha256::add(std::string_view bytes) {
  if (!bytes.empty() && EVP_DigestUpdate(s_->ctx, bytes.data(), bytes.size()) != 1) cannotHash();
}

std::string Sha256::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(s_->ctx, out, &n) != 1) cannotHash();
  return vesk::hex(std::string_view(reinterpret_cast<const char*>(out), n));
}

std::string sha256(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &n, sha256Method(), nullptr) != 1) cannotHash();
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string sha256Hex(std::string_view bytes) { return hex(sha256(bytes)); }

}  // namespace vesk
