// The command API: five of the operator's acts (assign, unassign, take, converge, adopt) over
// HTTP, each calling exactly what the command line calls, for a caller an Authenticator vouches
// for.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "web/server.h"

namespace vesk::auth {
class Issuer;
}

namespace vesk::controller {

// Says who sent a request, or why it is refused. Called from several threads at once.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual Result<std::string> Who(const Context& ctx, const web::Request& req) = 0;
};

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

// The five POST routes, each authenticated by who.
std::vector<web::Route> apiRoutes(std::shared_ptr<Authenticator> who);
// The answer to anything the API does not serve: 404 with the routes it does.
web::Response notAsked(const Context& ctx, const web::Request& req);

}  // namespace vesk::controller
