// Requests as a client sends them to the board and to the command API, answered in process by
// the same servers they listen with. The board reads a fixed vesk; the API's authenticator reads
// the bearer token as the real one does and verifies it against fixed keys, and admits the
// made-up scheme "Fuzz <subject>" so that the refusal of a subject it does not serve is reached
// too (the served subject also needs a claim no admitted request carries, so no act reaches a
// store). The body of every request is also read as an act's request.
#include <strings.h>

#include "auth/jwt.h"
#include "base/text.h"
#include "controller/api.h"
#include "controller/status.h"
#include "fuzz/harness.h"
#include "web/server.h"

namespace {

using namespace vesk;

// An Ed25519 and a P-256 key, public halves only.
constexpr std::string_view kKeys = R"({"keys":[
  {"kty":"OKP","crv":"Ed25519","kid":"ed","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"},
  {"kty":"EC","crv":"P-256","kid":"ec","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",
   "y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"}]})";

class FixedKeys : public controller::Authenticator {
 public:
  Result<auth::Claims> Who(const Context&, const web::Request& req) override {
    static const auth::KeySet keys = auth::KeySet::Parse(kKeys).value_or(auth::KeySet{});
    const std::string header = req.header("authorization");
    std::string_view h = header;
    if (h.size() > 5 && strncasecmp(h.data(), "Fuzz ", 5) == 0) {
      auth::Claims c;
      c.Subject = std::string(h.substr(5));
      c.Issuer = "https://issuer.example";
      return c;
    }
    if (h.size() > 7 && strncasecmp(h.data(), "Bearer ", 7) == 0) {
      auth::Expected expected{.Issuer = "https://issuer.example", .Audience = "vesk", .Now = TimePoint{}};
      return auth::verifyToken(trimSpace(h.substr(7)), keys, expected);
    }
    return fail("the request carries no bearer token");
  }
};

// A small vesk: two nodes, one quiet and one waiting for its first push.
controller::Answers fixedVesk() {
  controller::Answers a;
  a.At = TimePoint{} + std::chrono::hours(24 * 20000);
  inventory::Node web1;
  web1.ID = "1";
  web1.Name = "web1";
  web1.Created = a.At - std::chrono::hours(48);
  web1.LastSeen = a.At - std::chrono::seconds(30);
  inventory::Node db1 = web1;
  db1.ID = "2";
  db1.Name = "db1 <b>";
  db1.LastSeen.reset();
  a.Nodes = {web1, db1};
  a.Quiet = {db1};
  a.Behind["notes"] = {"web1"};
  a.Refused["db1 <b>"] = "no module of that name: \"x\"";
  a.Missing["web1"] = {"a secret for notes is made at its next push"};
  return a;
}

struct Servers {
  std::unique_ptr<web::Server> board, api;
};

const Servers& servers() {
  static const Servers s = [] {
    Servers made;
    auto quiet = [](const std::string&) {};
    const controller::Answers vesk = fixedVesk();
    made.board = web::Server::Unbound(
        controller::boardOptions(quiet, [vesk](const Context&) -> Result<controller::Answers> { return vesk; }));
    controller::Serving serving{.Subjects = {"ops"}, .Claims = {{"role", "operator"}}};
    made.api = web::Server::Unbound(
        controller::apiOptions(std::make_shared<FixedKeys>(), serving, quiet, [](std::string_view) {}));
    return made;
  }();
  return s;
}

}  // namespace

VESK_FUZZ_TARGET(http) {
  std::string_view request = vesk::fuzz::text(data, size);
  const Servers& s = servers();
  (void)s.board->answerBytes(request);
  (void)s.api->answerBytes(request);
  if (auto at = request.find("\r\n\r\n"); at != std::string_view::npos)
    (void)vesk::controller::decodeActRequest(request.substr(at + 4));
  return 0;
}
