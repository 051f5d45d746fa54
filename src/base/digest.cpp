#include "base/digest.h"

#include <sodium.h>

#include "base/text.h"

namespace vesk {

std::string sha256(std::string_view bytes) {
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return out;
}

std::string sha256Hex(std::string_view bytes) { return hex(sha256(bytes)); }

}  // namespace vesk
