/*
 * Fetches an issuer's discovery document and signing keys over HTTPS and checks bearer tokens
 * against them. Discover reads the document, takes its key address and loads a first key set
 * before it hands out an Issuer, so Verify starts with keys in place. Verify reads the token's
 * header, asks keys() for the held set, asks again if the key id is missing from it, and leaves
 * signature and claims to verifyToken. Both kinds of fetch go through fetchHTTPS, which parses the
 * URL first and so refuses a key address that is not https. The key set and its two timestamps are
 * shared between threads under mu_.
 */
#include "auth/issuer.h"

#include <httplib.h>
#include <netdb.h>
#include <openssl/x509.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace vesk::auth {

using json = nlohmann::json;

Result<HttpsURL> parseHttpsURL(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  // The length is tested first because a string_view need not end in NUL and strncasecmp would
  // read past a short one.
  if (url.size() < scheme.size() || strncasecmp(url.data(), scheme.data(), scheme.size()) != 0)
    return fail(errorf("{} is not an https:// URL", url));
  std::string_view rest = url.substr(scheme.size());
  // A fragment is for the client alone and is never part of a request, so it is cut before host
  // and path are split.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  HttpsURL out;
  out.Path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  // A query straight after the host still needs a path: "?a=1" becomes "/?a=1".
  if (out.Path.front() == '?') out.Path = "/" + out.Path;
  // Only the part before the path is searched, so an '@' in a path or query is accepted.
  if (authority.find('@') != std::string_view::npos) return fail(errorf("{} carries a user name", url));
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(errorf("{} has an unclosed [", url));
    out.Host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(errorf("{} has something after its host", url));
      port = after.substr(1);
    }
  } else {
    // The split is at the first colon, so an IPv6 address without brackets leaves more colons in
    // the port text and is refused below as a bad port.
    auto colon = authority.find(':');
    out.Host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.Host.empty()) return fail(errorf("{} names no host", url));
  // A colon with nothing after it leaves the default 443.
  if (!port.empty()) {
    int p = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The ptr test refuses trailing text: "80x" parses as 80 but stops before the end.
    if (ec != std::errc() || ptr != port.data() + port.size() || p < 1 || p > 65535)
      return fail(errorf("{} has a port that is not one", url));
    out.Port = p;
  }
  return out;
}

namespace {

// Why no connection can be made to host:port, as the system says it (the HTTP library keeps
// only that it failed): the name not resolving, or the connection refused, unreachable or
// timing out. Empty when a connection can be made after all.
std::string whyNoConnection(const std::string& host, int port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) return ::gai_strerror(rc);
  std::string why;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and the poll below sets how long to wait. The
    // timeout applies to each address in turn, not to the whole list.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
      // Once poll reports the socket ready, getsockopt replaces EINPROGRESS in err with the
      // outcome of the connect, 0 meaning connected.
      socklen_t len = sizeof err;
      if (ready == 0) err = ETIMEDOUT;
      else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    ::close(fd);
    if (err == 0) {
      // One reachable address is enough, so failures of earlier ones are dropped; if none
      // connects, the last failure is the one reported.
      why.clear();
      break;
    }
    why = std::strerror(err);
  }
  ::freeaddrinfo(found);
  return why;
}

// Why a request got no answer, in words: the library names its errors with one word each
// ("Connection"), which says nothing to a person on its own. sysErr is errno as the request left it.
std::string whyNoAnswer(httplib::Error e, const HttpsURL& u, std::chrono::milliseconds timeout) {
  switch (e) {
    case httplib::Error::Connection: {
      // This tries the connection afresh, so a failed fetch can take up to another timeout per
      // address before its error is returned.
      std::string why = whyNoConnection(u.Host, u.Port, timeout);
      return "no connection could be made to it" + (why.empty() ? "" : ": " + why);
    }
    case httplib::Error::ConnectionTimeout: return "no connection was made to it within " + formatDuration(timeout);
    case httplib::Error::Read: return "the connection broke while its answer was being read";
    case httplib::Error::Write: return "the connection broke while the request was being written";
    case httplib::Error::SSLConnection: return "the TLS handshake with it failed";
    case httplib::Error::SSLLoadingCerts: return "the system's trusted certificates could not be loaded";
    case httplib::Error::Canceled: return "the request was cancelled";
    case httplib::Error::ExceedRedirectCount: return "it redirected too many times";
    case httplib::Error::BindIPAddress: return "no local address could be bound to reach it";
    default: return "the request failed (" + httplib::to_string(e) + ")";
  }
}

}  // namespace

Result<std::string> fetchHTTPS(std::string_view url, std::chrono::milliseconds timeout, std::size_t maxBody) {
  VESK_ASSIGN_OR_RETURN(HttpsURL u, parseHttpsURL(url));
  try {
    httplib::SSLClient client(u.Host, u.Port);
    // The system's trust store (SSL_CERT_FILE and SSL_CERT_DIR if set), and the host's name.
    client.enable_server_certificate_verification(true);
    // A redirect is not followed but ends as an answer other than 200, so the document can only
    // come from the host in url.
    client.set_follow_location(false);
    client.set_connection_timeout(timeout);
    client.set_read_timeout(timeout);
    client.set_write_timeout(timeout);
    std::string body;
    bool tooLarge = false;
    auto res =
        client.Get(u.Path, httplib::Headers{{"Accept", "application/json"}}, [&](const char* data, std::size_t len) {
          // Checked before appending, so body never grows past maxBody; a body of exactly maxBody
          // bytes passes.
          if (body.size() + len > maxBody) {
            tooLarge = true;
            return false;
          }
          body.append(data, len);
          return true;
        });
    // Must come before the test of res: returning false from the receiver makes the library report
    // a cancelled request, which would hide the real reason.
    if (tooLarge) return fail(errorf("{} sent more than {} bytes", url, maxBody));
    if (!res) {
      if (res.error() == httplib::Error::SSLServerVerification) {
        // X509_V_OK here means the certificate chain itself passed, which leaves the host name as
        // what failed.
        long why = client.get_openssl_verify_result();
        return fail(errorf("the certificate of {} cannot be trusted: {}", url,
                           why == X509_V_OK ? "it does not name the host" : X509_verify_cert_error_string(why)));
      }
      return fail(errorf("cannot reach {}: {}", url, whyNoAnswer(res.error(), u, timeout)));
    }
    if (res->status != 200) return fail(errorf("{} answered {}", url, res->status));
    return body;
  } catch (const std::exception& e) {
    return fail(errorf("cannot reach {}: {}", url, e.what()));
  }
}

Result<std::unique_ptr<Issuer>> Issuer::Discover(const Context& ctx, const std::string& issuer,
                                                 const std::string& audience, IssuerOptions options) {
  if (auto u = parseHttpsURL(issuer); !u)
    return fail(errorf("the issuer {} is not an https:// URL, so its keys cannot be fetched safely", issuer));
  // Trailing slashes are dropped only to build the address; the comparison with the document's
  // "issuer" below uses the text as given, slash included.
  std::string base = issuer;
  while (base.ends_with('/')) base.pop_back();
  const std::string where = base + "/.well-known/openid-configuration";
  auto text = fetchHTTPS(where, options.Timeout, options.MaxDocument);
  if (!text) return fail(wrap(text.error(), "cannot read the discovery document of {}", issuer));
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail(errorf("{} is not a JSON object", where));
  auto said = doc.find("issuer");
  std::string named = said != doc.end() && said->is_string() ? said->get<std::string>() : "";
  if (named != issuer)
    return fail(errorf("the discovery document at {} names the issuer {}, not {}", where, quote(named), issuer));
  auto jwks = doc.find("jwks_uri");
  if (jwks == doc.end() || !jwks->is_string() || jwks->get<std::string>().empty())
    return fail(errorf("the discovery document at {} names no \"jwks_uri\"", where));
  std::unique_ptr<Issuer> out(new Issuer(issuer, audience, jwks->get<std::string>(), options));
  // Nothing is held yet, so this always fetches, and a failure means no Issuer is returned.
  if (auto k = out->keys(false); !k) return fail(k.error());
  return out;
}

Result<KeySet> Issuer::keys(bool unknownKid) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  // With the default options, keys fetched at 0 s serve a token with an unknown key id at 10 s
  // unchanged, since the last attempt is under 30 s old; the same token at 40 s causes a fetch.
  // Without unknown ids the set is due at 3600 s.
  const bool due = unknownKid || now - fetched_ >= options_.KeepKeysFor;
  if (haveKeys_ && (!due || now - attempted_ < options_.RefetchAtMostEvery)) return keys_;
  // Set before the fetch and under the lock, so failed attempts also count towards the limit while
  // older keys are held. Other callers wait for the fetch to finish.
  attempted_ = now;
  auto fetched = [&]() -> Result<KeySet> {
    auto text = fetchHTTPS(jwksURI_, options_.Timeout, options_.MaxDocument);
    if (!text) return fail(text.error());
    return KeySet::Parse(*text);
  }();
  if (!fetched) {
    // fetched_ stays as it was, so keys that were too old remain due and are tried again once
    // RefetchAtMostEvery has passed.
    if (haveKeys_) return keys_;
    return fail(wrap(fetched.error(), "cannot fetch the issuer's keys from {}", jwksURI_));
  }
  keys_ = std::move(*fetched);
  fetched_ = now;
  haveKeys_ = true;
  return keys_;
}

Result<Claims> Issuer::Verify(const Context& ctx, std::string_view token) {
  // Read before the keys, so a malformed token or one with an algorithm not accepted never causes
  // a fetch.
  VESK_ASSIGN_OR_RETURN(Header header, readHeader(token));
  VESK_ASSIGN_OR_RETURN(KeySet set, keys(false));
  // A token without a key id skips this, as verifyToken then tries each key that fits its
  // algorithm. The second call may return the same set, and verifyToken then reports the id as
  // unknown.
  if (!header.Kid.empty() && !set.has(header.Kid)) {
    VESK_ASSIGN_OR_RETURN(set, keys(true));
  }
  // Claims carry calendar times, hence the system clock here, while the age of the keys is
  // measured on the steady clock, which clock changes do not move.
  Expected expected{issuer_, audience_, std::chrono::system_clock::now(), options_.Leeway};
  return verifyToken(token, set, expected);
}

}  // namespace vesk::auth
