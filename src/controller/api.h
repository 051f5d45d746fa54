// The command API: five of the operator's acts (assign, unassign, take, converge, adopt) over
// HTTP, each calling exactly what the command line calls, for a caller an Authenticator vouches
// for.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/jwt.h"
#include "base/context.h"
#include "base/error.h"
#include "web/server.h"

namespace vesk::auth {
class Issuer;
}

namespace vesk::controller {

// Says who sent a request (the claims of its verified token), or why it is refused. Called
// from several threads at once, before the request's body is read.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual Result<auth::Claims> Who(const Context& ctx, const web::Request& req) = 0;
};

// Whom, of those the authenticator vouches for, the API serves: with Subjects, only those
// subjects; and only tokens that say every one of Claims (name, value).
struct Serving {
  std::vector<std::string> Subjects;
  std::vector<std::pair<std::string, std::string>> Claims;
};
// Why claims are not served (one sentence), or nothing when they are.
std::optional<std::string> notServed(const Serving& serving, const auth::Claims& claims);

// Knows the issuer but has no way to verify its tokens: refuses every request.
std::unique_ptr<Authenticator> notYet(std::string issuer);
// Believes a request whose "Authorization: Bearer" token the issuer signed for its audience.
std::unique_ptr<Authenticator> verifying(std::shared_ptr<auth::Issuer> issuer);

// What a request to an act route asks for.
struct ActRequest {
  std::string node, module;
  bool yes = false;
  std::string digest, filter;
};
// Decodes a request body; the error says what is wrong with it.
Result<ActRequest> decodeActRequest(std::string_view body);

// The five POST routes, each authenticated by who before its body is read (401), then held to
// serving (403). log receives one line per act: what was asked, by whom (the token's subject
// and issuer, quoted) and how it ended.
std::vector<web::Route> apiRoutes(std::shared_ptr<Authenticator> who, Serving serving,
                                  std::function<void(const std::string&)> log);
// The answer to anything the API does not serve: 404 with the routes it does.
web::Response notAsked(const Context& ctx, const web::Request& req);

// What api serves: apiRoutes, notAsked, and refusals as JSON; errors receives the server's own
// lines. For a server of one's own (web::Server::Unbound answers requests given as bytes).
web::Options apiOptions(std::shared_ptr<Authenticator> who, Serving serving,
                        std::function<void(const std::string&)> log, std::function<void(std::string_view)> errors);

}  // namespace vesk::controller
