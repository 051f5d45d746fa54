// An OAuth2/OpenID issuer whose tokens this believes: its discovery document
// ("/.well-known/openid-configuration") and the keys at its "jwks_uri", fetched over HTTPS with
// the server's certificate verified against the system's trust store (which SSL_CERT_FILE and
// SSL_CERT_DIR may point elsewhere), kept, and fetched again when a token names a key id the
// issuer had not published, or once the keys are old.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "auth/jwt.h"
#include "base/context.h"
#include "base/error.h"

namespace vesk::auth {

struct IssuerOptions {
  // How long one connection, read or write of a fetch may take.
  std::chrono::milliseconds Timeout = std::chrono::seconds(5);
  // The fewest seconds between two fetches of the keys caused by unknown key ids, so that
  // tokens naming made-up keys cannot make this hammer the issuer.
  std::chrono::milliseconds RefetchAtMostEvery = std::chrono::seconds(30);
  // How long fetched keys are used before they are fetched again on the next token.
  std::chrono::milliseconds KeepKeysFor = std::chrono::hours(1);
  // The largest document taken from the issuer.
  std::size_t MaxDocument = 1 << 20;
  // How far this machine's clock and the issuer's may disagree.
  std::chrono::seconds Leeway{60};
};

// The parts of an https:// URL a client needs.
struct HttpsURL {
  std::string Host;  // without brackets for IPv6
  int Port = 443;
  std::string Path;  // "/" at least, with any query
};
Result<HttpsURL> parseHttpsURL(std::string_view url);

// Fetches an https:// URL, verifying the server's certificate and name; the body of a 200
// answer, or an error saying what went wrong.
Result<std::string> fetchHTTPS(std::string_view url, std::chrono::milliseconds timeout, std::size_t maxBody);

class Issuer {
 public:
  // Reads the issuer's discovery document (whose "issuer" must be issuer exactly) and fetches
  // its keys. issuer must be an https:// URL.
  static Result<std::unique_ptr<Issuer>> Discover(const Context& ctx, const std::string& issuer,
                                                  const std::string& audience, IssuerOptions options = {});

  // Who the bearer of the token is (its subject), once its signature and claims are verified.
  // Safe to call from several threads at once.
  Result<Claims> Verify(const Context& ctx, std::string_view token);

  const std::string& issuer() const { return issuer_; }
  const std::string& audience() const { return audience_; }

 private:
  Issuer(std::string issuer, std::string audience, std::string jwksURI, IssuerOptions options)
      : issuer_(std::move(issuer)), audience_(std::move(audience)), jwksURI_(std::move(jwksURI)), options_(options) {}
  // The keys as they are now; fetched again when a token names an unknown key id or the keys
  // are older than KeepKeysFor, but at most once every RefetchAtMostEvery. A failed fetch keeps
  // the keys held before and is the error only when there are none.
  Result<KeySet> keys(bool unknownKid);

  const std::string issuer_, audience_, jwksURI_;
  const IssuerOptions options_;
  std::mutex mu_;  // guards the four below, and makes fetches one at a time
  KeySet keys_;
  std::chrono::steady_clock::time_point fetched_{}, attempted_{};
  bool haveKeys_ = false;
};

}  // namespace vesk::auth
