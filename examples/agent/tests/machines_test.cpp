// Three machines played by the example agent, as separate processes, against the real broker,
// the real PostgreSQL and `serve`: they join with their tokens, take a push, report, and status
// says they do what they were told; a forged declaration is refused and reported so.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "agent/serving.h"
#include "broker/accounts.h"
#include "identity/certs.h"
#include "identity/identity.h"
#include "integration/link/on_the_bus.h"
#include "inventory/reports.h"
#include "issuer/child.h"
#include "link/amqp.h"
#include "link/messages.h"
#include "secrets/sealing.h"
#include "secrets/signing.h"
#include "token/token.h"

namespace vesk::controller {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::must;

const std::vector<std::string> kNodes = {"db", "web", "edge"};

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Machines : public BusCommandTest {
 protected:
  void SetUp() override {
    SetUpBus("machines");
    if (IsSkipped() || HasFatalFailure()) return;
    dir = fs::temp_directory_path() / ("vesk-machines-" + inv->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The broker the tokens name: this test's virtual host, on loopback, no account in it.
    std::string url = vhost->URL();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(amqp://[^@]*@([^/]+)/(.+))"))) << url;
    hostPort = m[1];
    vhostName = m[2];
    env.set("VESK_BROKER_ADDRESS", "amqp://" + hostPort + "/" + vhostName);
    auto authority = identity::NewAuthority(std::chrono::system_clock::now());
    ASSERT_TRUE(authority);
    std::ofstream(dir / "broker.pem") << authority->Certificate;
    env.set("VESK_BROKER_CERTIFICATE", (dir / "broker.pem").string());
    ok({"migrate"});  // registers the control plane's own modules: vesk-wireguard for the private network
    ok({"identity", "show"});
    for (std::string m : {"tessik", "postgres-server", "notes"})
      ok({"module", "add", std::string(VESK_SOURCE_DIR) + "/examples/modules/" + m + ".json"});
    ASSERT_TRUE(serve.Start()) << serve.Log();
  }
  void TearDown() override {
    agents.clear();
    serve.Stop();
    for (const auto& n : kNodes) (void)manage("DELETE", "/api/users/" + n, "");
    if (!dir.empty()) fs::remove_all(dir);
    vhost.reset();
  }

  // The node's broker account on this test's virtual host, as the management interface would
  // make it for a token: the token's secret as its password, scoped to the node's queue.
  bool manage(const std::string& verb, const std::string& path, const std::string& body) {
    std::string cmd = "curl -sf -o /dev/null -u '" + std::string(std::getenv("VESK_TEST_RABBITMQ_USER")) + ":" +
                      std::getenv("VESK_TEST_RABBITMQ_PASSWORD") + "' -X " + verb +
                      " -H 'content-type: application/json' '" + std::getenv("VESK_TEST_RABBITMQ_MANAGEMENT") + path +
                      "'" + (body.empty() ? "" : " -d '" + body + "'");
    return std::system(cmd.c_str()) == 0;
  }
  void account(const std::string& node, const std::string& password) {
    broker::Scope s = broker::NodePermissions(node);
    ASSERT_TRUE(manage("PUT", "/api/users/" + node, json{{"password", password}, {"tags", ""}}.dump()));
    ASSERT_TRUE(manage("PUT", "/api/permissions/" + vhostName + "/" + node,
                       json{{"configure", s.Configure}, {"write", s.Write}, {"read", s.Read}}.dump()));
  }

  fs::path state(const std::string& n) { return dir / n / "state"; }
  fs::path root(const std::string& n) { return dir / n / "root"; }

  // The machine joins with a token issued for it, then runs in the background.
  void join(const std::string& node) {
    std::string out = ok({"token", "issue", "--node", node, "--for", "10m"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\n  ([A-Za-z0-9_-]{40,})\n)"))) << out;
    std::string text = m[1];
    account(node, must(token::Decode(text)).Secret);
    fs::create_directories(dir / node);
    std::ofstream(dir / node / "token") << text << "\n";
    std::string enrol = std::string(VESK_EXAMPLE_AGENT) + " enrol --state " + state(node).string() + " --token " +
                        (dir / node / "token").string() + " --wait 30s > " + (dir / node / "enrol.log").string() +
                        " 2>&1";
    ASSERT_EQ(std::system(enrol.c_str()), 0) << readFile(dir / node / "enrol.log") << serve.Log();
    auto child = testsupport::Child::Start(
        {VESK_EXAMPLE_AGENT, "run", "--state", state(node).string(), "--root", root(node).string()},
        (dir / node / "errors").string());
    ASSERT_TRUE(child);
    auto line = child->readLine(15s);
    ASSERT_TRUE(line && line->find(node + " takes its declarations from node." + node) != std::string::npos)
        << line.value_or("(nothing)") << child->errors();
    agents.push_back(std::move(child));
  }

  bool waitFor(const std::function<bool()>& done, Duration within = 30s) {
    auto until = Context::Clock::now() + within;
    while (Context::Clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  bool green() { return run({"status"}).out.find("all doing what they were told") != std::string::npos; }
  std::optional<inventory::Doing> doing(const std::string& node) {
    inventory::Inventory records(inv->open());
    return must(inventory::DoingOf(Context::background(), records, node));
  }
  std::string sealingKey(const std::string& node) { return readFile(state(node) / "sealing.key"); }

  fs::path dir;
  std::string hostPort, vhostName;
  testsupport::RunningServe serve;
  std::vector<std::unique_ptr<testsupport::Child>> agents;
};

TEST_F(Machines, JoinTakeAPushApplyItAndReport) {
  for (const auto& n : kNodes) ok({"node", "add", n});
  for (const auto& n : kNodes) {
    join(n);
    if (HasFatalFailure()) return;
  }
  for (const auto& n : kNodes) EXPECT_NE(serve.Log().find("enrolled " + n + "\n"), std::string::npos) << serve.Log();
  // The keys it made are on record: a machine's sealing key is what its secrets are sealed to.
  EXPECT_EQ(inv->exec("select sealing_key from node where name = 'web'").text(0, 0),
            readFile(state("web") / "sealing.pub").substr(0, 44));

  // A provider and its consumers meet on the private network.
  ok({"overlay", "place", "db", "--endpoint", "127.0.0.1:51820", "--hub"});
  ok({"overlay", "place", "web", "--endpoint", "127.0.0.1:51821"});
  ok({"overlay", "place", "edge", "--endpoint", "127.0.0.1:51822"});
  for (const auto& n : kNodes) ok({"assign", n, "vesk-wireguard"});
  ok({"assign", "db", "postgres-server"});
  ok({"assign", "db", "tessik"});
  ok({"assign", "web", "notes"});
  ok({"assign", "edge", "notes"});
  ok({"push"});
  std::string waited = ok({"push", "web", "--wait", "30s"});
  EXPECT_NE(waited.find("web applied it"), std::string::npos) << waited;
  ASSERT_TRUE(waitFor([&] { return green(); })) << run({"status"}).out << serve.Log();

  // What each machine wrote under its root, with the modes it was told.
  for (const auto& n : {"web", "edge"}) {
    fs::path r = root(n);
    std::string conf = readFile(r / "etc/notes/notes.conf");
    EXPECT_NE(conf.find("database_host = db.internal\n"), std::string::npos) << conf;
    EXPECT_EQ(conf.find("${secret:"), std::string::npos) << "a placeholder was left unfilled:\n" << conf;
    EXPECT_EQ(fs::status(r / "etc/notes/notes.conf").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(r / "etc/notes").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_TRUE(fs::exists(r / "etc/notes/database.json"));
    EXPECT_EQ(json::parse(readFile(r / "var/lib/vesk-example-agent/would/app.json"))["would"],
              "run the container notes from registry.example/notes:1");
  }
  EXPECT_TRUE(fs::exists(root("db") / "etc/postgres-server/postgresql.conf"));
  EXPECT_TRUE(fs::exists(root("db") / "var/lib/tessik/grants/vesk.json"));

  // The database password web opened is the value the vesk sealed to it, and the value sealed
  // to db, which provisions it: both ends agree.
  json declaration = json::parse(ok({"plan", "web", "--json"}));
  std::string sealedToWeb;
  for (const auto& r : declaration["resources"])
    if (r["id"] == "secret-postgres-database") sealedToWeb = r["sealed"];
  ASSERT_FALSE(sealedToWeb.empty()) << declaration.dump(2);
  std::string password = must(secrets::Open(sealingKey("web"), sealedToWeb));
  EXPECT_EQ(password.size(), 40u);
  EXPECT_EQ(readFile(root("web") / "etc/notes/database-password"), password);
  EXPECT_NE(readFile(root("web") / "etc/notes/notes.conf").find("database_password = " + password + "\n"),
            std::string::npos);
  EXPECT_EQ(readFile(root("db") / "var/lib/tessik/grants/web.notes.secret"), password);
  EXPECT_NE(readFile(root("edge") / "etc/notes/database-password"), password);
  std::string sessionKey = readFile(root("web") / "etc/notes/session-key");
  EXPECT_EQ(sessionKey.size(), 40u);
  EXPECT_NE(readFile(root("web") / "etc/notes/notes.conf").find("session_key = " + sessionKey + "\n"),
            std::string::npos);

  // Forged declarations: one whose signature was altered, one signed by another key. Each is
  // refused and reported refused, naming its digest; nothing of it is written.
  auto bus = must(link::Amqp::Dial(Context::background(), vhost->URL()));
  std::string forged =
      json{
          {"declaration", 1},
          {"resources", json::array({{{"id", "forged"}, {"type", "file"}, {"path", "/etc/forged"}, {"content", "x"}}})}}
          .dump();
  auto other = must(secrets::MakeSigningPair());
  std::string altered;
  {
    identity::Identity ids(id->open("identity"));
    altered = must(ids.Sign(Context::background(), forged));
  }
  altered[7] ^= 1;
  struct Forgery {
    std::string name, document, signature;
  } forgeries[] = {
      {"an altered signature", forged, altered},
      {"another key's signature", forged + " ", must(secrets::SignMessage(other.Private, forged + " "))},
  };
  for (const auto& f : forgeries) {
    std::string digest = link::DigestOf(f.document);
    // As if the vesk had sent it, so that serve records the report rather than set it aside.
    inv->exec("update node set sent = $1 where name = 'web'", {digest});
    link::Outgoing m;
    m.RoutingKey = link::QueueFor("web");
    m.Body = link::Write(link::Signed{f.document, f.signature});
    must(bus->Publish(Context::background(), m));
    ASSERT_TRUE(waitFor([&] {
      auto d = doing("web");
      return d && d->Declared == digest && d->Outcome == "refused";
    })) << f.name
        << "\n"
        << serve.Log();
    EXPECT_NE(doing("web")->Refused.find("does not carry a signature of the control plane's key"), std::string::npos)
        << doing("web")->Refused;
    EXPECT_FALSE(fs::exists(root("web") / "etc/forged")) << f.name;
  }
  EXPECT_TRUE(fs::exists(root("web") / "etc/notes/notes.conf"));  // what it held stays

  // Every agent stops cleanly on SIGTERM.
  for (auto& a : agents) EXPECT_EQ(a->stop(10s), 0) << a->errors();
  agents.clear();

  // Two declarations wait for web while its agent is down: it applies the newer and reports the
  // older as set aside for it.
  std::string digests[2];
  for (int i = 0; i < 2; ++i) {
    std::string doc =
        json{{"declaration", 1},
             {"resources",
              json::array({{{"id", "only"}, {"type", "file"}, {"path", "/etc/only"}, {"content", std::to_string(i)}}})}}
            .dump();
    std::ofstream(dir / "declared.json") << doc;
    ok({"declare", "web", (dir / "declared.json").string()});
    digests[i] = link::DigestOf(doc);
  }
  auto again = testsupport::Child::Start(
      {VESK_EXAMPLE_AGENT, "run", "--state", state("web").string(), "--root", root("web").string()},
      (dir / "web" / "errors").string());
  ASSERT_TRUE(again);
  std::string lines;
  while (auto line = again->readLine(15s)) {
    lines += *line + "\n";
    if (line->find("applied declaration") != std::string::npos) break;
  }
  EXPECT_NE(
      lines.find("set declaration " + digests[0].substr(0, 12) + " aside for the newer " + digests[1].substr(0, 12)),
      std::string::npos)
      << lines;
  EXPECT_NE(lines.find("applied declaration " + digests[1].substr(0, 12) + ": 1 resource(s) applied, 0 failed"),
            std::string::npos)
      << lines;
  EXPECT_EQ(readFile(root("web") / "etc/only"), "1");
  EXPECT_FALSE(fs::exists(root("web") / "etc/notes/notes.conf"));  // what the newer one does not hold goes
  EXPECT_EQ(again->stop(10s), 0) << again->errors();
}

}  // namespace
}  // namespace vesk::controller
