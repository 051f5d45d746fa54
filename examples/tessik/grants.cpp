#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "files.h"
#include "provision.h"

namespace tessik {
namespace {

using nlohmann::json;

// A string field that may be absent or null; anything else is refused.
std::optional<Error> readString(const json& object, const char* key, std::string& into, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return Error{"\"" + std::string(key) + "\"" + where + " is not a string"};
  into = it->get<std::string>();
  return std::nullopt;
}

std::string hex(const unsigned char* bytes, size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

struct FreeDigest {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Sha256 = std::unique_ptr<EVP_MD_CTX, FreeDigest>;

Sha256 sha256() {
  Sha256 ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return nullptr;
  return ctx;
}

std::string finish(EVP_MD_CTX* ctx) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, out, &size);
  return hex(out, size);
}

}  // namespace

std::expected<std::string, int> readWhole(const std::filesystem::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      int failure = errno;
      close(fd);
      return std::unexpected(failure);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return content;
}

Result<Manifest> decodeManifest(const std::string& text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string what = e.what();
    if (auto tag = what.find("] "); what.starts_with("[json.exception") && tag != std::string::npos)
      what.erase(0, tag + 2);
    return std::unexpected(Error{what});
  }
  if (!doc.is_object()) return std::unexpected(Error{"it is not a JSON object"});

  Manifest manifest;
  if (auto bad = readString(doc, "requirement", manifest.requirement, "")) return std::unexpected(*bad);
  auto given = doc.find("given");
  if (given == doc.end() || given->is_null()) return manifest;
  if (!given->is_array()) return std::unexpected(Error{"\"given\" is not a list"});
  for (size_t i = 0; i < given->size(); ++i) {
    const json& entry = (*given)[i];
    std::string where = " of entry " + std::to_string(i + 1) + " of \"given\"";
    if (entry.is_null()) {
      manifest.given.emplace_back();
      continue;
    }
    if (!entry.is_object())
      return std::unexpected(Error{"entry " + std::to_string(i + 1) + " of \"given\" is not an object"});
    Contribution c;
    for (const char* key : {"from", "node", "secret"}) {
      std::string& field = key[0] == 'f' ? c.from : key[0] == 'n' ? c.node : c.secret;
      if (auto bad = readString(entry, key, field, where)) return std::unexpected(*bad);
    }
    if (auto values = entry.find("values"); values != entry.end() && !values->is_null()) {
      if (!values->is_object()) return std::unexpected(Error{"\"values\"" + where + " is not an object"});
      if (auto name = values->find("name"); name != values->end() && name->is_string())
        c.name = name->get<std::string>();
    }
    manifest.given.push_back(std::move(c));
  }
  return manifest;
}

Result<std::string> given(const std::filesystem::path& grants) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(grants, ec), end;
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) return std::unexpected(Error{"cannot list " + grants.string() + ": " + ec.message()});
  std::sort(names.begin(), names.end());

  Sha256 running = sha256();
  if (!running) return std::unexpected(Error{"SHA-256 is not available"});
  for (const auto& name : names) {
    auto content = readWhole(grants / name);
    if (!content) {
      return std::unexpected(Error{"cannot read " + (grants / name).string() + ": " + std::strerror(content.error())});
    }
    Sha256 one = sha256();
    if (!one) return std::unexpected(Error{"SHA-256 is not available"});
    EVP_DigestUpdate(one.get(), content->data(), content->size());
    std::string line = name + ":" + finish(one.get()) + "\n";
    EVP_DigestUpdate(running.get(), line.data(), line.size());
  }
  return finish(running.get());
}

}  // namespace tessik
