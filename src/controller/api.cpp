// api --issuer URL [--audience A] [--listen A]: the command API over HTTP.
#include "controller/api.h"

#include <strings.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>

#include "auth/issuer.h"
#include "base/flags.h"
#include "base/text.h"
#include "controller/adoption.h"
#include "controller/commands.h"
#include "controller/planned.h"
#include "controller/stores.h"

namespace vesk::controller {

namespace {

using json = nlohmann::json;

constexpr std::string_view kNoIssuer =
    "--issuer is not set, and this serves commands rather than pages: it will not run without being told whose "
    "tokens to believe. An OAuth2 provider is an ordinary module (ulvert/hq ADR 0035)";

class NotYet : public Authenticator {
 public:
  explicit NotYet(std::string issuer) : issuer_(std::move(issuer)) {}
  Result<std::string> Who(const Context&, const web::Request&) override {
    return fail(errorf(
        "this vesk has no way to verify a token from {} yet: the identity provider is a module and none is running. "
        "Use the command line, which authenticates through nothing because it is already behind the machine's own "
        "login",
        issuer_));
  }

 private:
  std::string issuer_;
};

class Verifying : public Authenticator {
 public:
  explicit Verifying(std::shared_ptr<auth::Issuer> issuer) : issuer_(std::move(issuer)) {}
  Result<std::string> Who(const Context& ctx, const web::Request& req) override {
    constexpr std::string_view scheme = "Bearer ";
    const std::string header = req.header("authorization");
    std::string_view token;
    if (header.size() > scheme.size() && strncasecmp(header.data(), scheme.data(), scheme.size()) == 0)
      token = trimSpace(std::string_view(header).substr(scheme.size()));
    if (token.empty())
      return fail(
          errorf("the request carries no bearer token from {} (\"Authorization: Bearer <token>\")", issuer_->issuer()));
    VESK_ASSIGN_OR_RETURN(auth::Claims claims, issuer_->Verify(ctx, token));
    return claims.Subject;
  }

 private:
  std::shared_ptr<auth::Issuer> issuer_;
};

enum class Act { Assign, Unassign, Take, Converge, Adopt };

web::Response answer(int status, const json& body) {
  web::Response r;
  r.Status = status;
  r.ContentType = "application/json";
  r.Body = body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  return r;
}

web::Response refused(int status, const std::string& text) { return answer(status, json{{"refused", text}}); }

bool needsModule(Act act) { return act == Act::Assign || act == Act::Unassign || act == Act::Take; }

Said run(const Context& ctx, Stores& stores, Act act, const ActRequest& r) {
  switch (act) {
    case Act::Assign: return assignAct(ctx, stores, r.node, r.module);
    case Act::Unassign: return unassignAct(ctx, stores, r.node, r.module);
    case Act::Take: return takeAct(ctx, stores, r.node, r.module);
    case Act::Converge: return convergeAct(ctx, stores, r.node, r.yes, r.digest, r.filter);
    case Act::Adopt: return adoptAct(ctx, stores, r.node);
  }
  return {"", Error::make("an act this does not know")};
}

web::Response acting(const Context& ctx, const web::Request& req, Authenticator& who, Act act) {
  if (auto w = who.Who(ctx, req); !w) {
    web::Response r = refused(401, w.error().text());
    r.Headers["WWW-Authenticate"] = "Bearer";
    return r;
  }
  auto r = decodeActRequest(req.Body);
  if (!r) return refused(400, wrap(r.error(), "this is not a request this understands").text());
  if (needsModule(act) && (r->node.empty() || r->module.empty()))
    return refused(400, "both \"node\" and \"module\" are needed");
  if (r->node.empty()) return refused(400, "\"node\" is needed");
  auto stores = openStores(ctx);
  if (!stores) return refused(503, stores.error().text());
  Said said = run(ctx, **stores, act, *r);
  (*stores)->Close();
  if (said.error) return answer(409, json{{"said", said.message}, {"refused", said.error->text()}});
  return answer(200, json{{"said", said.message}});
}

Result<std::string> textField(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(errorf("{} is not text", quote(key)));
  return it->get<std::string>();
}

}  // namespace

std::unique_ptr<Authenticator> notYet(std::string issuer) { return std::make_unique<NotYet>(std::move(issuer)); }

std::unique_ptr<Authenticator> verifying(std::shared_ptr<auth::Issuer> issuer) {
  return std::make_unique<Verifying>(std::move(issuer));
}

Result<ActRequest> decodeActRequest(std::string_view body) {
  if (trimSpace(body).empty()) return fail("the body is empty");
  json j;
  try {
    j = json::parse(body);
  } catch (const json::parse_error& e) {
    return fail(errorf("the body is not JSON (it goes wrong at byte {})", e.byte));
  } catch (const std::exception&) {
    return fail("the body is not JSON");
  }
  if (!j.is_object()) return fail("the body is not a JSON object");
  ActRequest r;
  VESK_ASSIGN_OR_RETURN(r.node, textField(j, "node"));
  VESK_ASSIGN_OR_RETURN(r.module, textField(j, "module"));
  VESK_ASSIGN_OR_RETURN(r.digest, textField(j, "digest"));
  VESK_ASSIGN_OR_RETURN(r.filter, textField(j, "filter"));
  if (auto yes = j.find("yes"); yes != j.end() && !yes->is_null()) {
    if (!yes->is_boolean()) return fail("\"yes\" is not true or false");
    r.yes = yes->get<bool>();
  }
  return r;
}

std::vector<web::Route> apiRoutes(std::shared_ptr<Authenticator> who) {
  std::vector<web::Route> routes;
  for (auto [path, act] :
       {std::pair{"/assign", Act::Assign}, std::pair{"/unassign", Act::Unassign}, std::pair{"/take", Act::Take},
        std::pair{"/converge", Act::Converge}, std::pair{"/adopt", Act::Adopt}}) {
    routes.push_back(web::Route{
        "POST", path, [who, act](const Context& ctx, const web::Request& req) { return acting(ctx, req, *who, act); }});
  }
  return routes;
}

web::Response notAsked(const Context&, const web::Request& req) {
  return refused(404, fmt::format("{} {} is not something this vesk can be asked; it accepts POST /assign, POST "
                                  "/unassign, POST /take, POST /converge and POST /adopt",
                                  req.Method, req.Path));
}

Status apiCommand(Call& call) {
  FlagSet fs("api", &call.err);
  std::string* listen = fs.text("listen", "127.0.0.1:8081", "where to serve it");
  std::string* issuer =
      fs.text("issuer", "", "the OAuth2 issuer whose tokens this accepts; without it, nothing is served");
  std::string* audience =
      fs.text("audience", "", "the audience (\"aud\") the issuer's tokens must name to be accepted here");
  VESK_TRY(fs.parse(call.args));
  if (!fs.rest().empty()) return fail("api --issuer URL [--audience A] [--listen A]");
  if (trimSpace(*issuer).empty()) return fail(std::string(kNoIssuer));

  std::shared_ptr<Authenticator> who;
  if (audience->empty()) {
    call.err << "--audience is not set, so no token can be checked for whom it was made: every request will be "
                "refused\n";
  } else if (auto found = auth::Issuer::Discover(call.ctx, *issuer, *audience); !found) {
    call.err << "the issuer's keys cannot be had, so every request will be refused: " << found.error().text() << "\n";
  } else {
    who = verifying(std::shared_ptr<auth::Issuer>(std::move(*found)));
  }
  if (!who) who = notYet(*issuer);

  // A store that does not answer within seconds is away: the request is answered 503.
  store::LimitsScope limits(store::kServingLimits);
  auto logged = std::make_shared<std::mutex>();
  web::Options options;
  options.Routes = apiRoutes(who);
  options.Otherwise = notAsked;
  options.Refused = [](int status, const std::string& text) { return refused(status, text); };
  options.Log = [logged, &err = call.err](std::string_view line) {
    std::lock_guard lock(*logged);
    err << line << "\n";
    err.flush();
  };
  VESK_ASSIGN_OR_RETURN(auto server, web::Server::Listen(*listen, std::move(options)));
  call.out << "the command API is on http://" << server->address() << "\n"
           << "  it accepts tokens from " << *issuer << " and refuses everything else\n"
           << "  every route calls what the command line calls\n";
  call.out.flush();
  return server->Serve(call.ctx);
}

}  // namespace vesk::controller
