// api --issuer URL [--audience A] [--subject S]... [--claim NAME=VALUE]... [--listen A]: the command
// API over HTTP.
#include "controller/api.h"

#include <strings.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>

#include "auth/issuer.h"
#include "base/flags.h"
#include "base/text.h"
#include "base/wire.h"
#include "controller/adoption.h"
#include "controller/commands.h"
#include "controller/planned.h"
#include "controller/stores.h"
#include "link/serve.h"

namespace vesk::controller {

namespace {

using json = nlohmann::json;

// apiCommand returns this text as its error when --issuer is blank after trimming, so the command
// ends before it listens anywhere.
constexpr std::string_view kNoIssuer =
    "--issuer is not set, and this serves commands rather than pages: it will not run without being told whose "
    "tokens to believe. An OAuth2 provider is an ordinary module (ulvert/hq ADR 0035)";

// Used when apiCommand has no verifier to serve with, because no audience was given or the
// issuer's keys could not be had. Who fails without looking at the request, and admit turns that
// into a 401 carrying this text, so the server still runs and explains itself to callers.
class NotYet : public Authenticator {
 public:
  explicit NotYet(std::string issuer) : issuer_(std::move(issuer)) {}
  Result<auth::Claims> Who(const Context&, const web::Request&) override {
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
  Result<auth::Claims> Who(const Context& ctx, const web::Request& req) override {
    constexpr std::string_view scheme = "Bearer ";
    // token is a view into header, so this copy has to live until Verify returns.
    const std::string header = req.header("authorization");
    std::string_view token;
    // The scheme is compared without regard to case, so "bearer abc" and "BEARER abc" both yield
    // "abc". The length test leaves "Bearer " with nothing after it to the empty check below,
    // where another scheme or a token of spaces alone ends too.
    if (header.size() > scheme.size() && strncasecmp(header.data(), scheme.data(), scheme.size()) == 0)
      token = trimSpace(std::string_view(header).substr(scheme.size()));
    if (token.empty())
      return fail(
          errorf("the request carries no bearer token from {} (\"Authorization: Bearer <token>\")", issuer_->issuer()));
    return issuer_->Verify(ctx, token);
  }

 private:
  std::shared_ptr<auth::Issuer> issuer_;
};

enum class Act { Assign, Unassign, Take, Converge, Adopt };

web::Response answer(int status, const json& body) {
  web::Response r;
  r.Status = status;
  r.ContentType = "application/json";
  // The replace handler puts a substitute character where a text is not valid UTF-8. The default
  // handler would throw from dump, and these bodies carry error texts that come from elsewhere.
  r.Body = body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  return r;
}

web::Response refused(int status, const std::string& text) { return answer(status, json{{"refused", text}}); }

// Acts that need both names. Converge and adopt work on the node alone, so a module sent with them
// is decoded but not passed on by run.
bool needsModule(Act act) { return act == Act::Assign || act == Act::Unassign || act == Act::Take; }

// The digest, filter and yes reach converge alone; the other acts ignore them. The switch has no
// default, so a compiler can warn about an Act without a case, and the return after it covers a
// value outside the enum.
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

// These words open an act's log line. A new Act needs a case here and in run, a pair in apiRoutes,
// and a place in needsModule if it takes a module.
const char* nameOf(Act act) {
  switch (act) {
    case Act::Assign: return "assign";
    case Act::Unassign: return "unassign";
    case Act::Take: return "take";
    case Act::Converge: return "converge";
    case Act::Adopt: return "adopt";
  }
  return "";
}

// Before the body is read: who sent the request (401 when nobody the authenticator vouches
// for), and whether this API serves them (403).
std::optional<web::Response> admit(const Context& ctx, web::Request& req, Authenticator& who, const Serving& serving) {
  auto w = who.Who(ctx, req);
  if (!w) {
    web::Response r = refused(401, w.error().text());
    // HTTP requires a 401 to say how to authenticate. The 403 below has no such header, since
    // there the token was believed and only its claims do not fit.
    r.Headers["WWW-Authenticate"] = "Bearer";
    return r;
  }
  if (auto why = notServed(serving, *w)) return refused(403, *why);
  // Kept on the request so that acting, which runs later with the body, can name the caller in its
  // log lines.
  req.Subject = w->Subject;
  req.Issuer = w->Issuer;
  return std::nullopt;
}

// The status tells how far the request got: 400 for a body that is not understood or lacks a name,
// 503 when the stores do not open, 409 when the act returns an error, 200 otherwise. Each return
// comes after exactly one call to told, which is what gives one log line per act; a new way out
// has to keep that.
web::Response acting(const Context& ctx, const web::Request& req, Act act,
                     const std::function<void(const std::string&)>& log) {
  // asked grows as the request is understood and told captures it by reference, so a line says as
  // much as was known when it was written. A converge whose body does not decode is logged as
  // "converge by ..."; once decoded, the node, digest and filter stand in the line as well.
  std::string asked = nameOf(act);
  auto told = [&](const std::string& outcome) {
    log(fmt::format("{} by {} of {}: {}", asked, quote(req.Subject), quote(req.Issuer), outcome));
  };
  auto r = decodeActRequest(req.Body);
  if (!r) {
    told("not understood");
    return refused(400, wrap(r.error(), "this is not a request this understands").text());
  }
  asked += " node " + quote(r->node);
  if (needsModule(act)) asked += " module " + quote(r->module);
  if (act == Act::Converge && r->yes) asked += " --yes " + quote(r->digest);
  if (act == Act::Converge && !r->filter.empty()) asked += " --filter " + quote(r->filter);
  // Checked before the stores are opened, so an incomplete request is turned away without touching
  // them.
  if (needsModule(act) && (r->node.empty() || r->module.empty())) {
    told("not understood");
    return refused(400, "both \"node\" and \"module\" are needed");
  }
  if (r->node.empty()) {
    told("not understood");
    return refused(400, "\"node\" is needed");
  }
  // Each act opens stores for itself and closes them before the answer is built, so nothing is
  // kept between requests.
  auto stores = openStores(ctx);
  if (!stores) {
    told("the stores cannot be opened: " + quote(stores.error().text()));
    return refused(503, stores.error().text());
  }
  Said said = run(ctx, **stores, act, *r);
  (*stores)->Close();
  // An act can make its change and still fail afterwards: assignAct records the assignment before
  // it plans. The 409 therefore carries said beside refused, and does not by itself mean that
  // nothing changed.
  if (said.error) {
    told("refused: " + quote(said.error->text()));
    return answer(409, json{{"said", said.message}, {"refused", said.error->text()}});
  }
  told("done");
  return answer(200, json{{"said", said.message}});
}

// An absent key and a null both read as empty text, which acting then refuses where a name is
// needed. Other types are not converted: {"node": 7} fails with "node" is not text.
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

// Keys other than the five read here are not looked at, and an empty node or module passes: which
// names are needed depends on the act, so acting decides that.
Result<ActRequest> decodeActRequest(std::string_view body) {
  if (trimSpace(body).empty()) return fail("the body is empty");
  auto parsed = wire::parse(body);
  if (!parsed) {
    // Where it goes wrong, for a body that is not JSON at all.
    try {
      // wire::parse has already refused the body; this second parse only tells two cases apart. If
      // it throws, the body is not JSON and e.byte says where. If it passes, the body is JSON that
      // wire::parse does not accept, and that first error is returned below.
      [[maybe_unused]] const json whole = json::parse(body);
    } catch (const json::parse_error& e) {
      return fail(errorf("the body is not JSON (it goes wrong at byte {})", e.byte));
    } catch (const std::exception&) {
      return fail("the body is not JSON");
    }
    return fail(wrap(parsed.error(), "the body cannot be read"));
  }
  const json& j = *parsed;
  if (!j.is_object()) return fail("the body is not a JSON object");
  ActRequest r;
  VESK_ASSIGN_OR_RETURN(r.node, textField(j, "node"));
  VESK_ASSIGN_OR_RETURN(r.module, textField(j, "module"));
  VESK_ASSIGN_OR_RETURN(r.digest, textField(j, "digest"));
  VESK_ASSIGN_OR_RETURN(r.filter, textField(j, "filter"));
  // Only a real boolean counts, so "true" as text or the number 1 is refused rather than
  // interpreted: this field decides between a preview and the flip. Absent or null leaves it
  // false.
  if (auto yes = j.find("yes"); yes != j.end() && !yes->is_null()) {
    if (!yes->is_boolean()) return fail("\"yes\" is not true or false");
    r.yes = yes->get<bool>();
  }
  return r;
}

std::optional<std::string> notServed(const Serving& serving, const auth::Claims& claims) {
  // An empty Subjects list puts no limit on the subject. Otherwise the match is exact, without
  // trimming or folding of case.
  if (!serving.Subjects.empty() &&
      std::find(serving.Subjects.begin(), serving.Subjects.end(), claims.Subject) == serving.Subjects.end())
    return fmt::format("the subject {} of {} is not one this API serves", quote(claims.Subject), quote(claims.Issuer));
  // Each pair has to hold, so group=a and group=b given together ask for a token that says both,
  // not either.
  for (const auto& [name, value] : serving.Claims)
    if (!claims.says(name, value))
      return fmt::format("the token of {} does not say {} is {}, which this API requires", quote(claims.Subject),
                         quote(name), quote(value));
  return std::nullopt;
}

std::vector<web::Route> apiRoutes(std::shared_ptr<Authenticator> who, Serving serving,
                                  std::function<void(const std::string&)> log) {
  std::vector<web::Route> routes;
  // The five routes share one constant policy and one authenticator through shared pointers, which
  // keep both alive for as long as a route holds them.
  auto policy = std::make_shared<const Serving>(std::move(serving));
  for (auto [path, act] :
       {std::pair{"/assign", Act::Assign}, std::pair{"/unassign", Act::Unassign}, std::pair{"/take", Act::Take},
        std::pair{"/converge", Act::Converge}, std::pair{"/adopt", Act::Adopt}}) {
    // The first closure performs the act and the second is the gate run before the body is read.
    // They capture by value because they outlive this call.
    routes.push_back(web::Route{
        "POST", path, [act, log](const Context& ctx, const web::Request& req) { return acting(ctx, req, act, log); },
        [who, policy](const Context& ctx, web::Request& req) { return admit(ctx, req, *who, *policy); }});
  }
  return routes;
}

// The list of routes in this text is written out by hand, so a route added to apiRoutes has to be
// added here too.
web::Response notAsked(const Context&, const web::Request& req) {
  return refused(404, fmt::format("{} {} is not something this vesk can be asked; it accepts POST /assign, POST "
                                  "/unassign, POST /take, POST /converge and POST /adopt",
                                  req.Method, req.Path));
}

web::Options apiOptions(std::shared_ptr<Authenticator> who, Serving serving,
                        std::function<void(const std::string&)> log, std::function<void(std::string_view)> errors) {
  web::Options options;
  options.Routes = apiRoutes(std::move(who), std::move(serving), std::move(log));
  options.Otherwise = notAsked;
  // Refusals the server makes on its own take the same {"refused": ...} shape, so a caller parses
  // one form whoever turned it away.
  options.Refused = [](int status, const std::string& text) { return refused(status, text); };
  options.Log = std::move(errors);
  return options;
}

namespace {

// Takes every --name VALUE (or -name, or =VALUE) out of args, in order, before the flag set
// reads the rest: flags that may be given more than once. Stops at "--".
Result<std::vector<std::string>> takeRepeated(std::vector<std::string>& args, const std::string& name) {
  std::vector<std::string> values, rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // The "--" goes along with what follows it, so the flag set still sees where the flags end.
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    std::string_view w = a;
    if (w.starts_with("--")) {
      w.remove_prefix(2);
    } else if (w.starts_with("-")) {
      w.remove_prefix(1);
    } else {
      rest.push_back(a);
      continue;
    }
    if (w == name) {
      // The next argument is taken as the value whatever it looks like, so --subject -x gives
      // "-x"; only the end of the list is an error.
      if (i + 1 >= args.size()) return fail(errorf("flag needs an argument: -{}", name));
      values.push_back(args[++i]);
    } else if (w.starts_with(name + "=")) {
      // Only the first "=" after the name is cut off: --claim=role=admin gives "role=admin".
      values.emplace_back(w.substr(name.size() + 1));
    } else {
      rest.push_back(a);
    }
  }
  // args changes only here, after the whole list was read without error, and what is left keeps
  // its order.
  args = std::move(rest);
  return values;
}

}  // namespace

Status apiCommand(Call& call) {
  FlagSet fs("api", &call.err);
  std::string* listen = fs.text("listen", "127.0.0.1:8081", "where to serve it");
  std::string* issuer =
      fs.text("issuer", "", "the OAuth2 issuer whose tokens this accepts; without it, nothing is served");
  std::string* audience =
      fs.text("audience", "", "the audience (\"aud\") the issuer's tokens must name to be accepted here");
  // Listed with the others; their values are taken out beforehand, since each may be repeated.
  fs.text("subject", "", "serve only this token subject (\"sub\"); may be given more than once");
  fs.text("claim", "",
          "serve only tokens whose claim NAME is VALUE, or a list holding it (NAME=VALUE); may be given "
          "more than once, and every one must hold");
  std::vector<std::string> args(call.args.begin(), call.args.end());
  Serving serving;
  VESK_ASSIGN_OR_RETURN(serving.Subjects, takeRepeated(args, "subject"));
  VESK_ASSIGN_OR_RETURN(auto claims, takeRepeated(args, "claim"));
  for (const std::string& c : claims) {
    auto eq = c.find('=');
    // The split is at the first "=": role=a=b gives the name role and the value a=b. role= passes
    // with an empty value, while =x is refused for want of a name.
    if (eq == std::string::npos || eq == 0) return fail(errorf("--claim {} is not NAME=VALUE", quote(c)));
    serving.Claims.emplace_back(c.substr(0, eq), c.substr(eq + 1));
  }
  // A blank entry would make the list non-empty and so, by itself, shut out ordinary subjects.
  for (const std::string& s : serving.Subjects)
    if (trimSpace(s).empty()) return fail("--subject is empty: name the subject to serve");
  VESK_TRY(fs.parse(args));
  if (!fs.rest().empty())
    return fail("api --issuer URL [--audience A] [--subject S]... [--claim NAME=VALUE]... [--listen A]");
  if (trimSpace(*issuer).empty()) return fail(std::string(kNoIssuer));

  std::shared_ptr<Authenticator> who;
  // Neither a missing audience nor failed discovery ends the command: who stays null, the reason
  // goes to err, and notYet takes over below. Discovery is tried once, here, so the choice holds
  // until the command is started again.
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
  // One mutex covers both streams, since request threads write to them and they may lead to the
  // same terminal. It is shared so that it lives as long as either logger.
  auto logged = std::make_shared<std::mutex>();
  web::Options options = apiOptions(
      who, std::move(serving),
      [logged, &out = call.out](const std::string& line) {
        std::lock_guard lock(*logged);
        link::LogLine(out, line);
        out.flush();
      },
      [logged, &err = call.err](std::string_view line) {
        std::lock_guard lock(*logged);
        err << line << "\n";
        err.flush();
      });
  // Listening comes before the greeting, so an address that cannot be had is returned as an error
  // and is not announced first.
  VESK_ASSIGN_OR_RETURN(auto server, web::Server::Listen(*listen, std::move(options)));
  {
    std::lock_guard lock(*logged);
    call.out << "the command API is on http://" << server->address() << "\n"
             << "  it accepts tokens from " << *issuer << " and refuses everything else\n"
             << "  every route calls what the command line calls\n";
    call.out.flush();
  }
  return server->Serve(call.ctx);
}

}  // namespace vesk::controller
