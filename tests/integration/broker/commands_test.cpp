// The credential commands against the real broker: token issue makes the node's account before
// the token, module issue makes (or mints) the module's and seals it to its machine, operator
// issue, revoke and list keep persons; each account can do what it is scoped to and no more.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "broker/jetstream.h"
#include "broker/management.h"
#include "identity/certs.h"
#include "integration/controller/commands.h"
#include "inventory/bus_users.h"
#include "inventory/held_secrets.h"
#include "link/amqp.h"
#include "secrets/sealing.h"
#include "token/token.h"

namespace vesk::controller {
namespace {

using testsupport::must;

// A name of its own for each test, since the broker is shared: the prefix and the database's
// last letters and digits.
std::string unique(const std::string& prefix, const std::string& from) {
  // Other characters are dropped because a broker account name takes only lower-case letters,
  // digits and dashes. From "tok" and "vesk_test_1234567" the tail is "vesktest1234567", 15 long,
  // and its last ten give "tok-est1234567". A tail of ten or fewer is kept whole.
  std::string tail;
  for (char c : from) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) tail += c;
  }
  return prefix + "-" + tail.substr(tail.size() > 10 ? tail.size() - 10 : 0);
}

// Unset and empty come out the same, so callers need only test for empty. The null check matters:
// a std::string cannot be built from a null pointer.
std::string getenvOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The management URL with the test broker's administrator in it.
std::string managementURL(const std::string& password) {
  std::string base = getenvOr("VESK_TEST_RABBITMQ_MANAGEMENT");
  return "http://" + getenvOr("VESK_TEST_RABBITMQ_USER") + ":" + password + "@" +
         base.substr(std::string("http://").size());
}

// The AMQP URL of the test broker for another account.
std::string amqpAs(const std::string& user, const std::string& password) {
  // What follows the last "@" is kept, which is the host, port and anything after them, so the new
  // account logs in to the same broker as the test's own.
  std::string url = getenvOr("VESK_TEST_AMQP");
  return "amqp://" + user + ":" + password + "@" + url.substr(url.rfind('@') + 1);
}

// The "own-secrets" entry named broker is what makes the module one that can be issued an account.
// What it emits and consumes sets the scope of that account, and the two consumed events become
// the consumer filters checked on the new bus.
const char* kDB = R"({"module": "db", "emits": ["changed"], "consumes": ["shop.sold", "billing.paid"],
  "tools": ["query"], "own-secrets": {"broker": "/run/db/broker.json"}})";
const char* kMute = R"({"module": "mute"})";

// The fixture sets up what the commands read from the environment, and keeps its own management
// client to see what they did to the broker. Accounts outlive a test there, so a test that leaves
// one behind removes it at its end.
class Credentials : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A fatal failure or a skip in the base's SetUp only returns from that function. Without this
    // check the lines below would go on with a fixture that is not ready.
    if (HasFatalFailure() || IsSkipped()) return;
    if (getenvOr("VESK_TEST_RABBITMQ_MANAGEMENT").empty()) {
      // Where services are required a missing broker is a failure, so that a run meant to cover
      // these tests cannot pass by skipping them.
      if (testsupport::servicesRequired()) GTEST_FAIL() << "VESK_TEST_RABBITMQ_MANAGEMENT is not set";
      GTEST_SKIP() << "VESK_TEST_RABBITMQ_MANAGEMENT is not set (run under scripts/test)";
    }
    // Clears six variables, each bus's name plain and with two suffixes. A bus set in the
    // surrounding environment would otherwise choose for the commands, and naming both is refused;
    // a test that needs one sets it itself.
    for (std::string v : {"VESK_BROKER_AMQP", "VESK_BUS_NATS"}) {
      for (std::string suffix : {"", "_FILE", "_PORT"}) env.unset(v + suffix);
    }
    dir = std::filesystem::temp_directory_path() / ("vesk-credentials-" + inv->name());
    std::filesystem::create_directories(dir);
    auto authority = identity::NewAuthority(std::chrono::system_clock::now());
    ASSERT_TRUE(authority);
    write("broker.pem", authority->Certificate);
    // This address is only written into credentials and compared there. The tests log in through
    // amqpAs, at the test broker, with the account and password they took out.
    env.set("VESK_BROKER_ADDRESS", "broker.example:5671");
    env.set("VESK_BROKER_CERTIFICATE", (dir / "broker.pem").string());
    // Built with the right password and apart from VESK_BROKER_MANAGEMENT, so it still works in
    // tests that point the commands at a bad URL.
    admin = std::make_unique<broker::ManagementClient>(
        broker::Management{managementURL(getenvOr("VESK_TEST_RABBITMQ_PASSWORD"))});
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and dir is still empty then.
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string write(const std::string& name, const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before its path is returned.
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  }
  // A failed listing returns false but also records a failure, so a test that expects the account
  // to be absent cannot pass because the broker did not answer.
  bool hasAccount(const std::string& name) {
    auto all = admin->Accounts();
    EXPECT_TRUE(all) << all.error().text();
    return all && std::find(all->begin(), all->end(), name) != all->end();
  }
  // A node record able to receive sealed secrets; returns its private key.
  std::string sealableNode(const std::string& name) {
    ok({"node", "add", name});
    auto pair = secrets::Keypair();
    EXPECT_TRUE(pair);
    // The public half goes straight into the node's row, where module issue finds the key to seal
    // to. The private half is kept by the caller for delivered().
    inv->exec("update node set sealing_key = $1 where name = $2", {pair->Public, name});
    return pair->Private;
  }
  // The credential delivered to the module on the machine, opened with the machine's key.
  nlohmann::json delivered(const std::string& node, const std::string& module, const std::string& key) {
    inventory::Inventory i(inv->open());
    // Two things are checked in turn: that the lookup worked, and that it found a secret. When
    // opening fails, the "{}" fallback still parses, so the caller's lookups find defaults and the
    // failure recorded above stands as the cause.
    auto sealed = inventory::ModuleSecretIfIssued(Context::background(), i, node, module, "broker");
    EXPECT_TRUE(sealed && *sealed);
    if (!sealed || !*sealed) return {};
    auto opened = secrets::Open(key, **sealed);
    EXPECT_TRUE(opened) << opened.error().text();
    return nlohmann::json::parse(opened.value_or("{}"));
  }
  // Whether the account may declare the queue (a refusal ends the connection's channel, so each
  // attempt has a connection of its own).
  bool mayDeclare(const std::string& url, const std::string& queue) {
    auto c = link::Amqp::Dial(Context::background(), url);
    // A failed login is recorded as a failure here, so that it is not mistaken for the broker
    // refusing the queue.
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return false;
    bool ok = (*c)->DeclareQueue(Context::background(), queue, true, false, false).has_value();
    // The broker is shared, so a queue made only to test a permission is taken away again.
    if (ok) (void)(*c)->DeleteQueue(Context::background(), queue);
    return ok;
  }
  bool mayPublish(const std::string& url, const std::string& exchange) {
    auto c = link::Amqp::Dial(Context::background(), url);
    if (!c) return false;
    link::Outgoing m;
    m.Exchange = exchange;
    m.RoutingKey = "x";
    m.Body = "{}";
    // Whether the call succeeds is the answer; the fate reported for the message is not looked at.
    // The deadline keeps a broker that does not confirm from holding the test for more than five
    // seconds.
    auto fates = (*c)->PublishConfirmed(Context::background(), {m}, Context::Clock::now() + std::chrono::seconds(5));
    return fates.has_value();
  }
  int tokens() { return std::stoi(inv->exec("select count(*) from enrolment_token").text(0, 0)); }

  std::filesystem::path dir;
  std::unique_ptr<broker::ManagementClient> admin;
};

TEST_F(Credentials, TokenIssueMakesTheNodesAccountFirst) {
  // The URL carries a path as well as a credential. The account must still be made, which shows
  // that the commands call the API at the scheme and host alone.
  env.set("VESK_BROKER_MANAGEMENT", managementURL(getenvOr("VESK_TEST_RABBITMQ_PASSWORD")) + "/some/prefix/");
  const std::string node = unique("tok", inv->name());
  Ran r = run({"token", "issue", "--new", node});
  ASSERT_TRUE(r.status) << r.error();
  EXPECT_TRUE(r.out.starts_with("broker account " + node + " created, scoped to node." + node +
                                " and the vesk exchange\n\ntoken for " + node))
      << r.out;
  ASSERT_TRUE(hasAccount(node)) << "called at the scheme and host, the prefix dropped with a credential";
  // The account's password is the token's secret.
  std::string encoded = r.out.substr(r.out.find("\n\n  ", r.out.find("token for")) + 4);
  // The encoded token stands on an indented line after a blank one. The search starts at "token
  // for" because an earlier blank line follows the account's sentence, and the 4 skips two
  // newlines and two spaces. This cut then drops what comes after the token.
  encoded = encoded.substr(0, encoded.find('\n'));
  auto t = token::Decode(encoded);
  ASSERT_TRUE(t) << t.error().text();
  const std::string url = amqpAs(node, t->Secret);
  {
    // Both exchanges are declared with the test's own account first. Publishing to an exchange
    // that does not exist fails too, so without this the refusal for vesk.rpc would say nothing
    // about permissions.
    auto guest = link::Amqp::Dial(Context::background(), getenvOr("VESK_TEST_AMQP"));
    ASSERT_TRUE(guest);
    ASSERT_TRUE((*guest)->DeclareExchange(Context::background(), "vesk", "direct", true));
    ASSERT_TRUE((*guest)->DeclareExchange(Context::background(), "vesk.rpc", "topic", true));
  }
  EXPECT_TRUE(mayDeclare(url, "node." + node));
  EXPECT_FALSE(mayDeclare(url, "node." + node + "x")) << "anchored";
  EXPECT_FALSE(mayDeclare(url, "nodeX" + node)) << "the dot is escaped, not any character";
  EXPECT_FALSE(mayDeclare(url, "node.other"));
  EXPECT_TRUE(mayPublish(url, "vesk"));
  EXPECT_FALSE(mayPublish(url, "vesk.rpc"));
  // The broker is shared and keeps its accounts after the test's database is done with, so this
  // one is removed by hand.
  EXPECT_TRUE(admin->RemoveNodeAccount(node));
}

TEST_F(Credentials, NoTokenWithoutItsAccount) {
  struct Case {
    std::string management, node, error;
  };
  const std::string wrong = managementURL("not-the-password");
  // The failures come from different places: nothing answering, a wrong password, a name with a
  // character that is not allowed, a name of 64 allowed letters, and a URL that does not parse.
  // Each error is a prefix, since the rest can depend on the system or the broker.
  std::vector<Case> cases{
      {"http://127.0.0.1:1", "web",
       "cannot create the broker account for web: the broker's management API at "
       "http://127.0.0.1:1 did not answer PUT /api/users/web: "},
      {wrong, "web",
       "cannot create the broker account for web: the broker's management API answered 401 "
       "Unauthorized to PUT /api/users/web: "},
      {getenvOr("VESK_TEST_RABBITMQ_MANAGEMENT"), "we_b",
       "\"we_b\" cannot be a broker account name: it becomes part of a permission pattern, so it is lower-case "
       "letters, digits and dashes"},
      {getenvOr("VESK_TEST_RABBITMQ_MANAGEMENT"), std::string(64, 'a'),
       quote(std::string(64, 'a')) + " cannot be a broker account name"},
      {"not a url", "web", "VESK_BROKER_MANAGEMENT is not a usable URL"},
  };
  for (const auto& c : cases) {
    env.set("VESK_BROKER_MANAGEMENT", c.management);
    Ran fresh = run({"token", "issue", "--new", c.node});
    ASSERT_FALSE(fresh.status) << c.management;
    EXPECT_TRUE(fresh.error().starts_with(c.error)) << fresh.error();
    EXPECT_EQ(fresh.error().find("not-the-password"), std::string::npos) << "the credential is never repeated";
    // --new makes the node as part of issuing its token, so when the account cannot be made the
    // node must go as well, or a second attempt would find it already there.
    EXPECT_EQ(inv->exec("select count(*) from node").text(0, 0), "0") << "the node made for it went again";
    EXPECT_EQ(tokens(), 0);
  }
  // The node is added with no management API set, so it exists before the issue that fails. Here
  // --node is used in place of --new, and only a node made by the failing command itself may be
  // taken back.
  env.unset("VESK_BROKER_MANAGEMENT");
  ok({"node", "add", "web"});
  env.set("VESK_BROKER_MANAGEMENT", wrong);
  ASSERT_FALSE(run({"token", "issue", "--node", "web"}).status);
  EXPECT_EQ(tokens(), 0);
  EXPECT_EQ(inv->exec("select count(*) from node").text(0, 0), "1") << "a node that was there stays";
}

// Removing a node takes its broker account, and its modules' accounts, with it.
TEST_F(Credentials, NodeRemoveTakesItsBrokerAccounts) {
  env.set("VESK_BROKER_MANAGEMENT", managementURL(getenvOr("VESK_TEST_RABBITMQ_PASSWORD")));
  const std::string node = unique("gone", inv->name());
  ASSERT_TRUE(run({"token", "issue", "--new", node}).status);
  // This node was made by token issue and not by sealableNode, so it gets its sealing key here.
  // The private half is dropped because nothing in this test opens the credential.
  inv->exec("update node set sealing_key = $1 where name = $2", {secrets::Keypair()->Public, node});
  ok({"module", "add", write("db.json", kDB)});
  ok({"assign", node, "db"});
  ok({"module", "issue", "db", "--node", node});
  // Both accounts must be seen first, or their absence after the removal would prove nothing.
  ASSERT_TRUE(hasAccount(node));
  ASSERT_TRUE(hasAccount(node + "-db"));

  std::string out = ok({"node", "remove", node, "--and-what-it-holds"});
  EXPECT_NE(out.find("  broker accounts    " + node + ", " + node + "-db\n"), std::string::npos) << out;
  EXPECT_FALSE(hasAccount(node));
  EXPECT_FALSE(hasAccount(node + "-db"));
}

TEST_F(Credentials, ModuleIssueOnTheCurrentBus) {
  env.set("VESK_BROKER_MANAGEMENT", managementURL(getenvOr("VESK_TEST_RABBITMQ_PASSWORD")));
  const std::string node = unique("mod", inv->name());
  std::string key = sealableNode(node);
  ok({"module", "add", write("db.json", kDB)});
  ok({"module", "add", write("mute.json", kMute)});

  Ran r = run({"module", "issue", "db", "--node", node});
  ASSERT_TRUE(r.status) << r.error();
  const std::string account = node + "-db";
  // The whole output is compared, not just its start, so nothing more can be printed beside the
  // account's name and where the credential goes.
  EXPECT_EQ(r.out, "broker account " + account +
                       " created for db, scoped to what it emits and consumes\n"
                       "  sealed to " +
                       node + ". It arrives with the next push — `push " + node + "` to send it\n");
  nlohmann::json cred = delivered(node, "db", key);
  EXPECT_EQ(cred.value("node", ""), node);
  EXPECT_EQ(cred.value("module", ""), "db");
  EXPECT_FALSE(cred.value("fingerprint", "").empty());
  std::string url = cred.value("url", "");
  ASSERT_TRUE(url.starts_with("amqps://" + account + ":")) << "a URL, not printed anywhere";
  EXPECT_TRUE(url.ends_with("@broker.example:5671/"));
  EXPECT_EQ(r.out.find(url.substr(8, url.find('@') - 8)), std::string::npos) << "the password is never printed";
  const std::string password = url.substr(url.find(':', 8) + 1, url.find('@') - url.find(':', 8) - 1);

  // Logged in as the module: its queues and the rpc exchange, and the events exchange both ways.
  const std::string as = amqpAs(account, password);
  // Names are tried in pairs: one the account may use, and one that differs by a letter, belongs
  // to another module or runs on past it, such as serve.dbx.query beside serve.db.query.
  EXPECT_TRUE(mayDeclare(as, "serve.db.query"));
  EXPECT_FALSE(mayDeclare(as, "serve.dbx.query"));
  EXPECT_FALSE(mayDeclare(as, node + ".other.events"));
  EXPECT_TRUE(mayPublish(as, "vesk.events"));
  EXPECT_TRUE(mayPublish(as, "vesk.rpc"));
  EXPECT_FALSE(mayPublish(as, "vesk.events.dead"));

  Ran mute = run({"module", "issue", "mute", "--node", node});
  EXPECT_EQ(mute.error(),
            "mute declares no own secret named broker, so there is nowhere to deliver an account; a "
            "module that speaks on the bus declares \"own-secrets\": {\"broker\": <path>}");
  Ran unknown = run({"module", "issue", "nope", "--node", node});
  EXPECT_EQ(unknown.error(), "this vesk knows no module \"nope\"; `module add` it first");
  Ran noNode = run({"module", "issue", "db"});
  EXPECT_EQ(noNode.error(),
            "module issue needs --node: a module's account is sealed to the machine that runs it, and "
            "the vesk cannot read it back to print");
  // This comes last because the two variables stay set for the rest of the test, and any later
  // command that needs a bus would meet the same refusal.
  env.set("VESK_BROKER_AMQP", getenvOr("VESK_TEST_AMQP"));
  env.set("VESK_BUS_NATS", "nats://127.0.0.1:4222");
  Ran both = run({"module", "issue", "db", "--node", node});
  EXPECT_TRUE(
      both.error().starts_with("this control plane is told about both buses (VESK_BROKER_AMQP and "
                               "VESK_BUS_NATS) and can only be on one."))
      << both.error();
  EXPECT_TRUE(admin->RemoveNodeAccount(account));
}

// A module's broker account is "<node>-<module>", the namespace of node names: the second of two
// parties that would share an account is refused, naming the first, whose account stays as it was.
TEST_F(Credentials, TwoPartiesNeverShareOneAccount) {
  env.set("VESK_BROKER_MANAGEMENT", managementURL(getenvOr("VESK_TEST_RABBITMQ_PASSWORD")));
  const std::string api = unique("acc", inv->name()), apiDB = api + "-db";
  ok({"module", "add", write("db.json", kDB)});
  // The node can receive sealed secrets, so a missing key cannot be the reason the module is
  // refused below. It has no account of its own; only its name matters, since "-db" after it is
  // the name the next node takes.
  sealableNode(api);

  // A node first: its account is made with the token, and the module that would share it is refused.
  Ran issued = run({"token", "issue", "--new", apiDB});
  ASSERT_TRUE(issued.status) << issued.error();
  std::string encoded = issued.out.substr(issued.out.find("\n\n  ", issued.out.find("token for")) + 4);
  // Kept to log in with after the refusals. If the module had taken over the account, its password
  // would have changed and this one would no longer work.
  const std::string secret = must(token::Decode(encoded.substr(0, encoded.find('\n')))).Secret;
  const std::string clash = "db on " + api + " would have the broker account \"" + apiDB + "\", which is the node \"" +
                            apiDB +
                            "\"'s: one account is one party's, and whichever was made second would take over "
                            "the first's password and permissions";
  // Both ways in are tried, since a module may be issued an account or only assigned to the
  // machine. Neither may leave a trace: no assignment and no sealed secret are looked for after
  // the loop.
  for (std::vector<std::string> args : {std::vector<std::string>{"module", "issue", "db", "--node", api},
                                        std::vector<std::string>{"assign", api, "db"}}) {
    Ran r = run(args);
    EXPECT_FALSE(r.status) << args[0];
    EXPECT_NE(r.error().find(clash), std::string::npos) << r.error();
  }
  EXPECT_EQ(inv->exec("select count(*) from assignment").text(0, 0), "0");
  inventory::Inventory i(inv->open());
  EXPECT_FALSE(must(inventory::ModuleSecretIfIssued(Context::background(), i, api, "db", "broker")));
  EXPECT_TRUE(mayDeclare(amqpAs(apiDB, secret), "node." + apiDB)) << "the node's account is as it was";

  // A module first: a node named like its account, a person and a build machine are refused.
  const std::string web = unique("acw", inv->name());
  ok({"node", "add", web});
  // A node called "person" makes the clash on the other naming scheme. There a module's user is
  // "<node>.<module>" and a person's is "person.<name>", so db on this node and a person named db
  // both come to "person.db".
  ok({"node", "add", "person"});
  // The modules are only assigned, not issued, so no account exists for either yet. The assignment
  // alone is enough to hold the name against the node, the person and the build machine that
  // follow.
  ok({"assign", web, "db"});
  ok({"assign", "person", "db"});
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"node", "add", web + "-db"},
       "the node \"" + web + "-db\" would have the broker account \"" + web + "-db\", which is db on " + web + "'s"},
      {{"operator", "issue", "db", "--invokes", "*"},
       "the person \"db\" would have the bus account \"person.db\", which is db on person's"},
      {{"builder", "issue", web + "-db"},
       "the build machine \"" + web + "-db\" would have the broker account \"" + web + "-db\", which is db on " + web +
           "'s"},
  };
  for (const Case& c : cases) {
    Ran r = run(c.args);
    ASSERT_FALSE(r.status) << c.args[0];
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  // The refused commands must leave no rows and no account behind. The account is looked up at the
  // broker because the builder's would be made there, outside the database.
  EXPECT_EQ(inv->exec("select count(*) from node where name = $1", {web + "-db"}).text(0, 0), "0");
  EXPECT_EQ(inv->exec("select count(*) from person").text(0, 0), "0");
  EXPECT_FALSE(hasAccount(web + "-db")) << "no account was made for the build machine";
  EXPECT_TRUE(admin->RemoveNodeAccount(apiDB));
}

TEST_F(Credentials, ModuleIssueOnTheNewBus) {
  const std::string nats = getenvOr("VESK_TEST_NATS");
  if (nats.empty()) GTEST_SKIP() << "VESK_TEST_NATS is not set";
  env.set("VESK_BUS_NATS", nats);
  {
    auto js = broker::JetStream::Dial(nats);
    ASSERT_TRUE(js) << js.error().text();
    // The streams have to exist before the module is issued, because issuing also creates the
    // module's consumer on EVENTS.
    ASSERT_TRUE(broker::AssertVeskStreams(Context::background(), **js));
  }
  std::string key = sealableNode("api");
  ok({"module", "add", write("db.json", kDB)});
  Ran r = run({"module", "issue", "db", "--node", "api"});
  ASSERT_TRUE(r.status) << r.error();
  EXPECT_EQ(r.out,
            "bus user api.db minted for db, scoped to what it emits and consumes\n"
            "  sealed to api. It arrives with the next push — `push api` to send it\n"
            "  and it works once the bus has been told: the user list is composed into the machine holding "
            "vesk-broker\n");
  nlohmann::json cred = delivered("api", "db", key);
  // The same broker address is used with another scheme. On this bus the user and password are
  // fields of their own, where the current bus puts them inside the URL.
  EXPECT_EQ(cred.value("url", ""), "nats://broker.example:5671");
  EXPECT_EQ(cred.value("user", ""), "api.db");
  std::string password = cred.value("password", "");
  EXPECT_EQ(password.size(), 43u);
  auto hash = inv->exec("select password_hash, kind, node, module from bus_user where username = 'api.db'");
  ASSERT_EQ(hash.size(), 1);
  // The database holds a hash, not the password, so the two are compared by matching. The prefix
  // checked next is that of a bcrypt hash with cost 10.
  EXPECT_TRUE(inventory::BusPasswordMatches(password, hash.text(0, 0)));
  EXPECT_TRUE(hash.text(0, 0).starts_with("$2b$10$"));
  EXPECT_EQ(hash.text(0, 1) + "/" + hash.text(0, 2) + "/" + hash.text(0, 3), "module/api/db");
  {
    auto js = broker::JetStream::Dial(nats);
    ASSERT_TRUE(js);
    // A server that can hold several filters in one consumer gets a single "api_db". Otherwise
    // each filter has a numbered consumer and "api_db_1" is the first. Either way billing's event
    // must lead, although kDB lists shop.sold before it.
    bool several = (*js)
                       ->HoldsSeveralFilters("EVENTS", {"vesk.mod.billing.event.paid", "vesk.mod.shop.event.sold"})
                       .value_or(false);
    auto c = (*js)->ConsumerInfo("EVENTS", several ? "api_db" : "api_db_1");
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->Filters.front(), "vesk.mod.billing.event.paid") << "its consumer hears what it consumes";
  }

  // Nothing is expected to listen here. The error says the credential is already minted, so the
  // bus is contacted after that step and a failure there does not take the credential back.
  env.set("VESK_BUS_NATS", "nats://127.0.0.1:1");
  Ran away = run({"module", "issue", "db", "--node", "api"});
  EXPECT_TRUE(away.error().starts_with(
      "the credential is minted and the vesk cannot reach the bus to create how db hears what it consumes: "
      "connecting to the bus at nats://127.0.0.1:1: "))
      << away.error();
}

// Neither bus variable is set in this test, since SetUp cleared them. Issuing, listing and
// revoking persons therefore work on the database alone, and the output says when the bus will
// learn of it.
TEST_F(Credentials, PersonsAreIssuedListedAndRevoked) {
  EXPECT_EQ(ok({"operator", "list"}), "nobody but machines reaches this vesk\n");
  // The list is split at commas, trimmed, and its empty pieces dropped: " db.query, ,*" leaves
  // "db.query" and "*", in the order given.
  std::string out = ok({"operator", "issue", "ada", "--invokes", " db.query, ,*"});
  const std::string head =
      "issued ada, who may call db.query, *\n"
      "  this is the only time the credential is printed; the vesk keeps a hash\n"
      "  it works once the bus has been told, which is the next push to the machine holding vesk-broker\n\n";
  ASSERT_TRUE(out.starts_with(head)) << out;
  auto cred = nlohmann::json::parse(out.substr(head.size()));
  // Checked on the text because parsing loses the order: nlohmann::json keeps an object's keys
  // sorted by name.
  EXPECT_TRUE(out.substr(head.size()).starts_with("{\"url\":\"nats://broker.example:5671\",\"fingerprint\":\"sha256:"))
      << "the keys in their order, on one line";
  EXPECT_EQ(cred["user"], "person.ada");
  EXPECT_EQ(cred["person"], "ada");
  EXPECT_EQ(cred["invokes"], (std::vector<std::string>{"db.query", "*"}));
  auto stored = inv->exec("select password_hash from bus_user where username = 'person.ada'");
  EXPECT_TRUE(inventory::BusPasswordMatches(cred["password"].get<std::string>(), stored.text(0, 0)));
  EXPECT_EQ(stored.text(0, 0).find(cred["password"].get<std::string>()), std::string::npos);

  // The flag stands before the name here and after it for ada, so both orders must be accepted.
  ok({"operator", "issue", "--invokes", "*", "bob"});
  // The width suits names of three letters, as both are here; the column of tools would need other
  // padding after a longer or shorter name.
  const std::string pad(18, ' ');
  EXPECT_EQ(ok({"operator", "list"}), "ada" + pad + "db.query, *\nbob" + pad + "*\n");

  struct Bad {
    std::vector<std::string> args;
    std::string error;
  };
  // A list with nothing in it and a missing flag get different messages. The ">" in "db.>" is a
  // NATS wildcard for everything below, and a dot in a name would add a level to the subject, so
  // both are refused before they reach a permission.
  std::vector<Bad> bad{
      {{"operator", "issue", "eve", "--invokes", " , ,"},
       "eve may call nothing, so there is no reason for them to reach the vesk. Name the tools, or `*` for an "
       "administrator"},
      {{"operator", "issue", "eve"},
       "say what this person may call: --invokes vesk-catalog.catalog_tools,gitea.repo_create, or --invokes '*' for "
       "an administrator"},
      {{"operator", "issue", "eve", "mallory", "--invokes", "*"}, "operator issue <name> --invokes <tool,tool|*>"},
      {{"operator", "issue", "eve", "--invokes", "db.>"},
       "\"db.>\" cannot be part of a subject: a permission is a subject pattern, and this would widen it"},
      {{"operator", "issue", "eve", "--invokes", "query"},
       "\"query\" does not name a tool: a person invokes <module>.<tool>, or * for every one"},
      {{"operator", "issue", "e.ve", "--invokes", "*"},
       "\"e.ve\" cannot be part of a subject: a permission is a subject pattern, and this would widen it"},
  };
  for (const auto& b : bad) EXPECT_EQ(run(b.args).error(), b.error);
  EXPECT_EQ(inv->exec("select count(*) from person where name in ('eve', 'e.ve')").text(0, 0), "0");
  // The pattern catches both "person.eve" and "person.e.ve", while ada and bob, issued above, do
  // not match it.
  EXPECT_EQ(inv->exec("select count(*) from bus_user where username like 'person.e%'").text(0, 0), "0");

  EXPECT_EQ(ok({"operator", "revoke", "ada"}),
            "ada is forgotten, and their credential stops working at the next composition — push the machine "
            "holding vesk-broker to make it so\n");
  EXPECT_EQ(ok({"operator", "list"}), "bob" + pad + "*\n");
  // The row goes at once, but as the output says, the credential itself stops working only when
  // the user list is next composed and pushed.
  EXPECT_EQ(inv->exec("select count(*) from bus_user where username = 'person.ada'").text(0, 0), "0");
}

}  // namespace
}  // namespace vesk::controller
