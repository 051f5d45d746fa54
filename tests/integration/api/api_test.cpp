// `api` as an operator runs it, the built program on a free port against fresh stores: nothing
// served without an issuer; every route's answer with the refusing authenticator; through the
// stand-in issuer, tokens that perform the acts and tokens refused with nothing changed; bad
// bodies, a slow client, and a graceful stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "integration/controller/commands.h"
#include "issuer/child.h"
#include "issuer/issuer.h"

namespace vesk::controller {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Follows the issuer's URL in the 401 answer, hence the leading space.
const std::string kNotYetFor =
    " yet: the identity provider is a module and none is running. Use the command line, which authenticates "
    "through nothing because it is already behind the machine's own login";
// Follows the method and path in the 404 answer, as in "GET /assign is not something this vesk can
// be asked".
const std::string kRoutes =
    " is not something this vesk can be asked; it accepts POST /assign, POST /unassign, POST /take, POST /converge "
    "and POST /adopt";

// One HTTP answer as the tests compare it. Status stays 0 when no response came, and j is a
// discarded value when the body is not JSON.
struct Answer {
  int status = 0;
  std::string body, type;
  json j;
};

// Runs the built program as a child process and speaks to it over HTTP, while run and ok go
// through the command line against the same store. That lets a test act by one way and check by
// the other. A test calls start itself, because the flags are what differs.
class Api : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (IsSkipped()) return;
    // The store's own name goes into the directory name, which keeps tests with different stores
    // out of each other's files.
    dir = ::testing::TempDir() + "api-" + inv->name();
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    if (api) {
      // Stopping is itself a check in tests that started the program: it must exit with 0 within
      // the time given. The error text is read before the child is dropped.
      EXPECT_EQ(api->stop(5s), 0) << "api did not stop gracefully within 5 s: " << api->errors();
    }
    api.reset();
    issuer.reset();
    // A skipped SetUp returns before dir is set, and then there is nothing to remove.
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // Starts `api` with these flags on a free port; false when it did not come up.
  bool start(std::vector<std::string> flags) {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // real port is known only from what the program prints.
    std::vector<std::string> argv = {VESK_CONTROLLER_BIN, "api", "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    api = testsupport::Child::Start(argv, dir + "/api.err");
    if (!api) return false;
    auto first = api->readLine(60s);
    const std::string on = "the command API is on http://";
    // An absent first line means the program ended or stayed silent for 60 s. Its error output is
    // added to the failure, since the reason is most likely there.
    if (!first || !first->starts_with(on)) {
      ADD_FAILURE() << "api did not start: " << first.value_or("") << api->errors();
      return false;
    }
    address = first->substr(on.size());
    port = std::stoi(address.substr(address.rfind(':') + 1));
    // Braces evaluate left to right, which keeps the two reads in the order printed. Taking both
    // lines here also means that a later readLine begins with the log of acts.
    lines = {*first, api->readLine(5s).value_or(""), api->readLine(5s).value_or("")};
    return true;
  }

  Answer send(const std::string& method, const std::string& path, const std::string& body,
              const std::string& token = "") {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    // The body is dropped for a GET. A POST is sent as JSON whatever the text holds, which is how
    // malformed bodies reach the server.
    auto res = method == "GET" ? client.Get(path, headers) : client.Post(path, headers, body, "application/json");
    Answer a;
    // No response at all is reported here, and the caller goes on with status 0, so its own status
    // check fails as well.
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(res.error());
      return a;
    }
    a.status = res->status;
    a.body = res->body;
    a.type = res->get_header_value("Content-Type");
    // Parsing without exceptions lets an answer that is not JSON fail a comparison instead of
    // ending the test.
    a.j = json::parse(a.body, nullptr, false);
    return a;
  }
  Answer post(const std::string& path, const json& body, const std::string& token = "") {
    return send("POST", path, body.dump(), token);
  }

  void module(const std::string& name, const std::string& manifest) {
    std::string path = dir + "/" + name + ".json";
    // The temporary stream is closed at the end of this statement, so the manifest is on disk
    // before `module add` opens it.
    std::ofstream(path) << manifest;
    ok({"module", "add", path});
  }
  std::string q(const std::string& sql) { return inv->exec(sql).text(0, 0); }
  // Puts the whole assignment table into one sorted string, such as "n1:lib,old:lib", so that
  // "nothing changed" is a single comparison. string_agg over no rows is null, which coalesce
  // turns into empty text.
  std::string assignments() {
    return q(
        "select coalesce(string_agg(n.name || ':' || a.module, ',' order by n.name, a.module), '') "
        "from assignment a join node n on n.id = a.node");
  }
  // Seconds since the epoch, the unit of a token's "exp".
  static long long now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  std::string dir, address;
  int port = 0;
  std::vector<std::string> lines;
  std::unique_ptr<testsupport::Child> api;
  // Stays null in tests that use Api directly; ApiWithIssuer fills it.
  std::unique_ptr<testsupport::TestIssuer> issuer;
};

TEST_F(Api, WithoutAnIssuerNothingIsServed) {
  const std::string refusal =
      "--issuer is not set, and this serves commands rather than pages: it will not run without being told whose "
      "tokens to believe. An OAuth2 provider is an ordinary module (ulvert/hq ADR 0035)";
  EXPECT_EQ(run({"api"}).error(), refusal);
  // An issuer made of a space is treated like one not given.
  EXPECT_EQ(run({"api", "--issuer", " ", "--listen", "127.0.0.1:0"}).error(), refusal);

  // The same refusal from the real program, where it must also show in the exit status and on the
  // error stream.
  auto program = testsupport::Child::Start({VESK_CONTROLLER_BIN, "api", "--listen", "127.0.0.1:0"}, dir + "/none.err");
  ASSERT_TRUE(program);
  EXPECT_EQ(program->readLine(30s), std::nullopt);  // ended without a word on standard output
  EXPECT_EQ(program->stop(5s), 1);
  EXPECT_EQ(program->errors(), "vesk-controller: " + refusal + "\n");
}

TEST_F(Api, WithAnIssuerItCannotReachEveryRouteIsRefused) {
  // Loopback port 1 stands for an issuer that does not answer; connecting there is expected to
  // fail at once and not to hang.
  const std::string unreachable = "https://127.0.0.1:1";
  ASSERT_TRUE(start({"--issuer", unreachable, "--audience", "vesk-api"}));
  EXPECT_EQ(lines[1], "  it accepts tokens from " + unreachable + " and refuses everything else");
  EXPECT_EQ(lines[2], "  every route calls what the command line calls");
  // Missing keys do not stop the program from starting. The warning is already written by the time
  // start has read its three lines.
  EXPECT_NE(api->errors().find("the issuer's keys cannot be had, so every request will be refused: "),
            std::string::npos)
      << api->errors();

  // A client that sends half its headers and then nothing holds no route up.
  int slow = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The blank line that ends the headers is left out, so the server has to go on waiting for this
  // client.
  const std::string partial = "POST /assign HTTP/1.1\r\nHost: vesk\r\n";
  ASSERT_EQ(write(slow, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  const auto slowSince = std::chrono::steady_clock::now();

  // The slow connection stays open through this loop, so the answers also show that it does not
  // block other clients. The token is not even well formed; without keys the refusal is the same.
  for (std::string route : {"/assign", "/unassign", "/take", "/converge", "/adopt"}) {
    Answer a = post(route, {{"node", "n1"}, {"module", "lib"}}, "some.bearer.token");
    EXPECT_EQ(a.status, 401) << route;
    EXPECT_EQ(a.type, "application/json") << route;
    const json notYet = {{"refused", "this vesk has no way to verify a token from " + unreachable + kNotYetFor}};
    EXPECT_EQ(a.body, notYet.dump() + "\n") << route;
  }
  // These requests carry no token and still get 404, not 401, so an unknown route is turned away
  // before any token is asked for. A known path with the wrong method counts as unknown.
  for (auto [method, path] : {std::pair{"GET", "/assign"}, std::pair{"POST", "/status"}, std::pair{"POST", "/"}}) {
    Answer a = send(method, path, "{}");
    EXPECT_EQ(a.status, 404) << method << path;
    EXPECT_EQ(a.j, json({{"refused", std::string(method) + " " + path + kRoutes}})) << a.body;
  }

  // The slow client is let go once its ten seconds for the headers are up.
  timeval tv{20, 0};
  setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[512];
  ssize_t n;
  // Anything the server says before closing is read and dropped.
  while ((n = read(slow, buf, sizeof buf)) > 0) {
  }
  EXPECT_EQ(n, 0) << "the slow client was not let go";
  // Ten seconds for the headers and three to spare, counted from before the route checks.
  EXPECT_LT(std::chrono::steady_clock::now() - slowSince, 13s);
  close(slow);
}

class ApiWithIssuer : public Api {
 protected:
  void SetUp() override {
    Api::SetUp();
    if (IsSkipped()) return;
    std::string why;
    issuer = testsupport::TestIssuer::Start(dir, &why);
    ASSERT_TRUE(issuer) << why;
    // The child must inherit this, so it is set before start. With the directory variable unset,
    // the issuer's certificate is checked against this one file.
    env.set("SSL_CERT_FILE", issuer->caFile());
    env.unset("SSL_CERT_DIR");
    ok({"node", "add", "n1"});
    ok({"node", "add", "old", "--adopted"});
    module("lib", R"({"module":"lib","version":"1",
      "resources":[{"id":"lib-conf","type":"file","path":"/etc/lib.conf","content":"lib\n"}]})");
    ok({"assign", "old", "lib"});
    ASSERT_TRUE(start({"--issuer", issuer->url(), "--audience", "vesk-api"}));
    // Silence here means the issuer's keys were fetched; the warning about missing keys would
    // otherwise be in this text.
    EXPECT_EQ(api->errors(), "");
  }
  // Claims that pass, good for ten minutes. The patch is a JSON merge patch: {"exp": ...} replaces
  // the expiry alone, and a null value would remove a claim.
  json claims(json patch = json::object()) const {
    json c = {{"iss", issuer->url()}, {"aud", "vesk-api"}, {"sub", "operator"}, {"exp", now() + 600}};
    c.merge_patch(patch);
    return c;
  }
  // The key name picks both key and algorithm. "rsa-1", "ec-1" and "ed-1" are accepted by the API;
  // "none", "hs256-public" and "stray-1" make tokens it refuses.
  std::string token(const std::string& key = "rsa-1", json patch = json::object()) {
    return issuer->mint(key, claims(std::move(patch)), json::object());
  }
};

TEST_F(ApiWithIssuer, RefusedTokensChangeNothing) {
  const std::string before = assignments();
  // Each token has one thing wrong, and the request itself would succeed. On the expiry: where a
  // time is a 64-bit count of nanoseconds it ends near 9.22e9 seconds, so 1e10 does not fit and
  // has to be refused before it is converted.
  struct Case {
    std::string name, token, refused;
  } cases[] = {
      // Each of these once ended the process.
      {"padding in the signature", "eyJhbGciOiJSUzI1NiJ9.e30.A=AA", "the token's signature is not base64url"},
      {"padding in the payload", "eyJhbGciOiJSUzI1NiJ9.e3=0.AAAA", "the token's payload is not base64url"},
      {"an expiry past what a time holds", token("rsa-1", {{"exp", 1e10}}),
       "the token's \"exp\" (10000000000.0) is not a time this can hold"},
      {"no token", "", "the request carries no bearer token from " + issuer->url()},
      {"expired", token("rsa-1", {{"exp", now() - 3600}}), "the token expired at "},
      {"wrong audience", token("ec-1", {{"aud", "another-api"}}), "the token is not meant for \"vesk-api\""},
      {"wrong issuer", token("ed-1", {{"iss", "https://id.example.org"}}),
       "the token was issued by \"https://id.example.org\""},
      {"unsigned", token("none"), "the token is signed with \"none\""},
      {"HS256 with the public key", token("hs256-public"), "the token is signed with \"HS256\""},
      {"unknown key", token("stray-1"), "the issuer has no RS256 key with the id \"stray-1\""},
  };
  for (const Case& c : cases) {
    Answer a = post("/assign", {{"node", "n1"}, {"module", "lib"}}, c.token);
    EXPECT_EQ(a.status, 401) << c.name;
    // Fatal, because the lines below index into the object.
    ASSERT_TRUE(a.j.is_object() && a.j.contains("refused")) << c.name << ": " << a.body;
    EXPECT_EQ(a.j.size(), 1u) << a.body;
    // Only the start is compared, since some messages go on with details such as the time of
    // expiry.
    EXPECT_TRUE(a.j["refused"].get<std::string>().starts_with(c.refused)) << c.name << ": " << a.body;
  }
  EXPECT_EQ(assignments(), before);
  // The very request refused above now goes through, so the tokens were the reason and the process
  // is still alive.
  Answer fine = post("/assign", {{"node", "n1"}, {"module", "lib"}}, token());
  EXPECT_EQ(fine.status, 200) << "the API did not outlive the tokens above: " << fine.body << api->errors();
}

// What a raw client sends before the API reads a body: the token is checked first, and a body
// that cannot be bounded is refused unread.
TEST_F(ApiWithIssuer, NothingIsReadBeforeTheTokenAndNoBodyWithoutALength) {
  // Writes exact bytes and returns all that comes back. An HTTP client would add the length or
  // refuse to send such requests, so these cases need a bare socket.
  auto exchange = [this](const std::string& head, const std::string& body) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string out = head + body;
    EXPECT_EQ(write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    // Bounds the wait if the server neither answers nor closes.
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    // Reads until the server closes the connection, or until the timeout makes read fail.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(fd);
    return got;
  };
  // Ends without the blank line, so each case can add headers and then close them itself.
  const std::string post = "POST /assign HTTP/1.1\r\nHost: vesk\r\nContent-Type: application/json\r\n";
  const std::string bearer = "Authorization: Bearer " + token() + "\r\n";
  // The first case has no token and promises 900000 bytes; a 401 shows that the token is judged
  // without the body. The others carry a good token and fail on how the body is described. "Too
  // long" also sends nothing, so its 413 is decided from the stated length.
  struct Case {
    std::string name, head, body, status, refused;
  } cases[] = {
      // A length promised and never sent: the answer does not wait for it.
      {"no token", post + "Content-Length: 900000\r\n\r\n", "", "HTTP/1.1 401",
       "the request carries no bearer token from " + issuer->url() + " (\"Authorization: Bearer <token>\")"},
      {"chunked", post + bearer + "Transfer-Encoding: chunked\r\n\r\n", "5\r\n{}{}{\r\n", "HTTP/1.1 411",
       "this server reads a body only when its length is given (Content-Length), not in chunks"},
      {"gzip", post + bearer + "Content-Encoding: gzip\r\nContent-Length: 4\r\n\r\n", "\x1f\x8b\x08\x00",
       "HTTP/1.1 415", "this server reads a body only as it is, not compressed (Content-Encoding)"},
      {"no length", post + bearer + "\r\n", "{}", "HTTP/1.1 411",
       "this server reads a body only when its length is given (Content-Length)"},
      {"too long", post + bearer + "Content-Length: 2000000\r\n\r\n", "", "HTTP/1.1 413",
       "this request is larger than this server reads"},
  };
  const std::string before = assignments();
  for (const Case& c : cases) {
    std::string got = exchange(c.head, c.body);
    EXPECT_TRUE(got.starts_with(c.status)) << c.name << ": " << got;
    auto j = json::parse(got.substr(std::min(got.size(), got.find("\r\n\r\n") + 4)), nullptr, false);
    EXPECT_EQ(j.value("refused", ""), c.refused) << c.name << ": " << got;
  }
  EXPECT_EQ(assignments(), before);
}

// With --subject and --claim, only the subjects named, with every claim asked for, are served;
// every act is logged with who asked for it.
TEST_F(ApiWithIssuer, SubjectsAndClaimsChooseWhomItServesAndEveryActSaysWho) {
  // SetUp started the program without these limits, so it is stopped and started again. start
  // replaces the child and the port, and send then uses the new one.
  ASSERT_EQ(api->stop(5s), 0);
  // The flags appear in several spellings on purpose: value apart, after "=", and with a single
  // dash. In "-claim=tenant=home" the first "=" ends the flag and the second parts claim from
  // value.
  ASSERT_TRUE(start({"--issuer", issuer->url(), "--audience", "vesk-api", "--subject", "operator", "--subject=ci-bot",
                     "--claim", "groups=vesk-admins", "-claim=tenant=home"}));
  // Here "groups" is a list, and holding the wanted value among others is enough.
  const json admin = {{"groups", {"staff", "vesk-admins"}}, {"tenant", "home"}};
  // Works on a copy, so the shared claims stay as they are for the next caller.
  auto adminAs = [&admin](const std::string& sub) {
    json c = admin;
    c["sub"] = sub;
    return c;
  };
  // These tokens are valid, hence 403 and not 401: the bearer is known but not served. In the last
  // case "groups" is plain text instead of a list and still passes, since the refusal names the
  // missing tenant.
  struct Case {
    std::string name;
    json claims;
    int status;
    std::string refused;
  } refusals[] = {
      {"another subject", adminAs("mallory"), 403,
       "the subject \"mallory\" of \"" + issuer->url() + "\" is not one this API serves"},
      {"without the group",
       {{"groups", {"staff"}}, {"tenant", "home"}},
       403,
       "the token of \"operator\" does not say \"groups\" is \"vesk-admins\", which this API requires"},
      {"without the tenant",
       {{"groups", "vesk-admins"}},
       403,
       "the token of \"operator\" does not say \"tenant\" is \"home\", which this API requires"},
  };
  const std::string before = assignments();
  for (const Case& c : refusals) {
    Answer a = post("/assign", {{"node", "n1"}, {"module", "lib"}}, token("ec-1", c.claims));
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.j, json({{"refused", c.refused}})) << c.name;
  }
  EXPECT_EQ(assignments(), before);

  // The issuer is logged beside the subject, because a subject has meaning only within its issuer.
  const std::string by = " by \"ci-bot\" of \"" + issuer->url() + "\": ";
  Answer done = post("/assign", {{"node", "n1"}, {"module", "lib"}}, token("rsa-1", adminAs("ci-bot")));
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(assignments(), "n1:lib,old:lib");
  // The node name holds a line break. Written out raw, it would put a second line of the caller's
  // making into the log; the check below expects it escaped as \n inside one line.
  Answer refused = post("/adopt", {{"node", "old\nforged line"}}, token("ed-1", adminAs("ci-bot")));
  EXPECT_EQ(refused.status, 409) << refused.body;
  std::vector<std::string> logged;
  // start has consumed the opening lines, so these are the first after them. The 403 answers above
  // left no line here, or the accepted assign would not come first.
  for (int i = 0; i < 2; ++i) logged.push_back(api->readLine(10s).value_or(""));
  EXPECT_TRUE(logged[0].ends_with(" assign node \"n1\" module \"lib\"" + by + "done")) << logged[0];
  EXPECT_NE(logged[1].find(" adopt node \"old\\nforged line\"" + by + "refused: \""), std::string::npos) << logged[1];
  // Waits a second for a third line, which would mean that an act was logged twice or a name broke
  // its line.
  EXPECT_EQ(api->readLine(1s), std::nullopt) << "one line per act";
}

// The steps build on each other: n1 gets lib, is asked again, and loses it, which leaves n1 empty
// for the refusals at the end. The three key types take turns, so each is seen to work for a real
// act.
TEST_F(ApiWithIssuer, ValidTokensPerformTheActsTheCommandLinePerforms) {
  Answer assigned = post("/assign", {{"node", "n1"}, {"module", "lib"}}, token("rsa-1"));
  EXPECT_EQ(assigned.status, 200) << assigned.body;
  EXPECT_EQ(assigned.j, json({{"said", "n1 is assigned lib\n  run `push n1` to send it"}})) << assigned.body;
  EXPECT_EQ(assignments(), "n1:lib,old:lib");

  Answer again = post("/assign", {{"node", "n1"}, {"module", "lib"}}, token("ec-1"));
  // Asking for what is already so is a success that changes nothing, not a refusal.
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.j["said"], "n1 already runs lib — one node runs one of each (ADR 0115); nothing changed");

  Answer unassigned = post("/unassign", {{"node", "n1"}, {"module", "lib"}}, token("ed-1"));
  EXPECT_EQ(unassigned.status, 200) << unassigned.body;
  EXPECT_EQ(unassigned.j, json({{"said", "n1 no longer runs lib — run `push n1` to make it so"}}));
  EXPECT_EQ(assignments(), "old:lib");

  Answer taken = post("/take", {{"node", "old"}, {"module", "lib"}}, token());
  EXPECT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(taken.j, json({{"said", "lib is taken on old\n  run `push old` to cut it over"}}));
  EXPECT_EQ(q("select string_agg(module, ',') from taken"), "lib");

  // Where an act refuses, the API answers 409 with what the command line says and its error.
  struct Case {
    // The command is the same act as typed by an operator; its output and error are what the API's
    // answer is held against.
    std::string route;
    json body;
    std::vector<std::string> command;
  } cases[] = {
      {"/converge", {{"node", "n1"}}, {"converge", "n1"}},
      {"/converge",
       {{"node", "old"}, {"yes", true}, {"digest", "0123456789ab"}},
       {"converge", "old", "--yes", "0123456789ab"}},
      {"/adopt", {{"node", "old"}}, {"adopt", "old"}},
      {"/take", {{"node", "n1"}, {"module", "lib"}}, {"take", "n1", "lib"}},
      {"/assign", {{"node", "ghost"}, {"module", "lib"}}, {"assign", "ghost", "lib"}},
      {"/assign", {{"node", "n1"}, {"module", "ghost"}}, {"assign", "n1", "ghost"}},
      {"/unassign", {{"node", "n1"}, {"module", "lib"}}, {"unassign", "n1", "lib"}},
  };
  for (const Case& c : cases) {
    const std::string before = assignments();
    // The API goes first and the command second. That works because both are refused: the first
    // leaves the store alone, so the second meets the same state.
    Answer a = post(c.route, c.body, token("ec-1"));
    Ran cli = run(c.command);
    // Fatal, because a command that succeeded would have changed the store under the cases that
    // follow.
    ASSERT_FALSE(cli.status) << c.route << " " << c.body << " succeeded on the command line";
    EXPECT_EQ(a.status, 409) << c.route << " " << c.body << ": " << a.body;
    EXPECT_EQ(a.j["refused"], cli.error()) << c.route << " " << c.body;
    // The command line ends its output with a newline and the API's "said" does not, so trailing
    // ones are trimmed before comparing.
    std::string said = cli.out;
    while (!said.empty() && said.back() == '\n') said.pop_back();
    EXPECT_EQ(a.j["said"], said) << c.route << " " << c.body;
    EXPECT_EQ(assignments(), before);
  }
}

TEST_F(ApiWithIssuer, BadRequestsAreRefusedAndTheServerGoesOn) {
  const std::string before = assignments();
  // One token serves all the requests, so the answers differ by body alone.
  const std::string t = token("ed-1");
  const std::string understands = "this is not a request this understands: ";
  // The cut-off object is 14 bytes long, so parsing goes wrong at byte 15, just past its end. Type
  // errors name the field at fault, and an empty "node" is treated like a missing one.
  struct Case {
    std::string route, body;
    int status;
    std::string refused;
  } cases[] = {
      {"/assign", "", 400, understands + "the body is empty"},
      {"/assign", "{\"node\": \"n1\",", 400, understands + "the body is not JSON (it goes wrong at byte 15)"},
      {"/assign", "[\"n1\", \"lib\"]", 400, understands + "the body is not a JSON object"},
      {"/assign", R"({"node": 5, "module": "lib"})", 400, understands + "\"node\" is not text"},
      {"/converge", R"({"node": "old", "yes": "please"})", 400, understands + "\"yes\" is not true or false"},
      {"/assign", R"({"node": "n1"})", 400, "both \"node\" and \"module\" are needed"},
      {"/take", R"({"module": "lib", "node": ""})", 400, "both \"node\" and \"module\" are needed"},
      {"/adopt", R"({"module": "lib"})", 400, "\"node\" is needed"},
      {"/converge", "{}", 400, "\"node\" is needed"},
  };
  for (const Case& c : cases) {
    Answer a = send("POST", c.route, c.body, t);
    EXPECT_EQ(a.status, c.status) << c.route << " " << c.body;
    EXPECT_EQ(a.j, json({{"refused", c.refused}})) << c.route << " " << c.body << ": " << a.body;
  }

  // 2 << 20 is 2097152 bytes of spaces. The answer is 413 and not the 400 for a body that is not
  // JSON, so size is judged before content.
  Answer big = send("POST", "/assign", std::string(2 << 20, ' '), t);
  EXPECT_EQ(big.status, 413) << big.body;
  EXPECT_EQ(big.j, json({{"refused", "this request is larger than this server reads"}})) << big.body;

  EXPECT_EQ(assignments(), before);
  // The same server and token still perform an act after all the refusals.
  Answer fine = post("/assign", {{"node", "n1"}, {"module", "lib"}}, t);
  EXPECT_EQ(fine.status, 200) << fine.body;
  EXPECT_EQ(assignments(), "n1:lib,old:lib");
}

}  // namespace
}  // namespace vesk::controller
