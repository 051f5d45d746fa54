/*
 * Reads from the environment where the broker and its management interface are, and derives the
 * fingerprint nodes pin from the certificate on disk. FromEnvironment settles whether the address
 * and certificate path are both present before it hands the path to FingerprintOf, so a half-made
 * configuration is reported as such and not as a file error. Wholly absent settings give
 * ErrNotConfigured, which callers can tell apart from a wrong setting.
 */
#include "broker/settings.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "base/text.h"
#include "envfile/envfile.h"

namespace vesk::broker {

namespace {

// Takes the earliest error from OpenSSL's per-thread queue and empties the rest, so a later call
// cannot report a stale cause. A code of 0 means OpenSSL recorded nothing, hence the fixed text.
std::string sslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "it is not an X.509 certificate";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

Result<std::string> FingerprintOf(const std::string& path) {
  auto text = envfile::readFile(path);
  if (!text) return fail(wrap(text.error(), "cannot read the broker's certificate at {}", path));
  ERR_clear_error();
  // The BIO reads text's memory in place without copying it, so text has to outlive the BIO.
  BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
  if (bio == nullptr) return fail(errorf("the certificate at {} could not be parsed: out of memory", path));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  ERR_clear_error();
  // The type and bytes are copied out before the buffers PEM_read_bio allocated are released
  // below; the checks that follow use only these copies.
  std::string type = ok == 1 && name != nullptr ? name : "";
  std::string der =
      ok == 1 && data != nullptr ? std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len)) : "";
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (data != nullptr) {
    OPENSSL_cleanse(data, static_cast<std::size_t>(len));
    OPENSSL_free(data);
  }
  // The label must match exactly, and only the first PEM block is looked at: a file with a key
  // ahead of its certificate is refused.
  if (ok != 1 || type != "CERTIFICATE") {
    return fail(
        errorf("{} does not contain a PEM certificate. If this is a private key, it is the wrong file — what "
               "a node pins is the certificate the broker presents",
               path));
  }
  // d2i_X509 moves p past what it parsed, which the check for trailing bytes relies on. The parsed
  // certificate itself is not kept, since the digest is taken over der.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return fail(errorf("the certificate at {} could not be parsed: {}", path, sslReason()));
  X509_free(cert);
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return fail(errorf("the certificate at {} could not be parsed: there are bytes after the certificate", path));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(der.data(), der.size(), digest, &n, EVP_sha256(), nullptr) != 1) {
    return fail(errorf("the certificate at {} could not be parsed: {}", path, sslReason()));
  }
  // SHA-256 yields 32 bytes, so the result is "sha256:" followed by 64 hex digits.
  return "sha256:" + hex(std::string_view(reinterpret_cast<char*>(digest), n));
}

Result<Broker> FromEnvironment() {
  VESK_ASSIGN_OR_RETURN(std::string address, envfile::Placed(kAddressVariable));
  std::string certificate(trimSpace(envfile::getenvOr(kCertificateVariable)));
  if (address.empty() && certificate.empty()) return fail(ErrNotConfigured);
  if (address.empty() || certificate.empty()) {
    return fail(
        errorf("{} and {} must be set together — an address with nothing to check the certificate against "
               "is a node connecting to whatever answers",
               kAddressVariable, kCertificateVariable));
  }
  VESK_ASSIGN_OR_RETURN(std::string fingerprint, FingerprintOf(certificate));
  return Broker{std::move(address), std::move(fingerprint)};
}

Result<Management> ManagementFromEnvironment() {
  VESK_ASSIGN_OR_RETURN(std::string url, envfile::Placed(kManagementVariable));
  if (url.empty()) return fail(ErrNotConfigured);
  if (!UsableURL(url)) return fail(errorf("{} is not a usable URL", kManagementVariable));
  return Management{std::move(url)};
}

}  // namespace vesk::broker
