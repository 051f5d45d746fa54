// Upgrades, catch-up, the bus roll-out check and credential rotation on the real broker and
// PostgreSQL, with stand-in node agents: what `upgrade`, `rollout` and `rotate` print and refuse,
// what serve does with a catalogue's announcements and requests to catch up, and what the
// machines are sent.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/serving.h"
#include "controller/commands.h"
#include "db/proxy.h"
#include "envfile/envfile.h"
#include "identity/identity.h"
#include "integration/controller/commands.h"
#include "integration/link/on_the_bus.h"
#include "inventory/builds.h"
#include "inventory/nodes.h"
#include "link/amqp.h"
#include "link/messages.h"
#include "secrets/sealing.h"
#include "unit/secrets/peer.h"

namespace vesk::controller {
namespace {

using namespace std::chrono_literals;
using testsupport::must;

constexpr const char* kWeb = R"({"module":"web","version":"1",
  "resources":[{"id":"web-conf","type":"file","path":"/etc/web.conf","content":"w\n"}]})";
// The full forty characters travel in announcements and build records, while serve's log shows the
// first eight, which is why the tests wait for "a1b2c3d4".
const std::string kCommit = "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678";

// Commands on the stores alone.
class UpgradePolicy : public CommandTest {
 protected:
  // A skip inside the base SetUp returns from that function alone, so it has to be asked about
  // here before the stores are used. The three VESK_BUS_NATS variants are cleared so that a
  // setting in the developer's own environment cannot change what `rollout check` prints.
  void SetUp() override {
    CommandTest::SetUp();
    if (IsSkipped()) return;
    for (std::string suffix : {"", "_FILE", "_PORT"}) env.unset(std::string("VESK_BUS_NATS") + suffix);
    ok({"module", "add", dir.write("web.json", kWeb)});
  }
  // Joins both policy columns into one string, so a single comparison covers the choice and the
  // flag: "roll-out true" means roll out, together. It reads row 0 directly and therefore relies
  // on web having been added in SetUp.
  std::string stored() {
    return inv->exec("select upgrade || ' ' || upgrade_together::text from module where name = 'web'").text(0, 0);
  }
  testing::TempDir dir;
};

// Walks one module through its policies in sequence, each step starting from what the previous one
// stored. The flag is accepted before or after the operands.
TEST_F(UpgradePolicy, IsSetSaidAndRefusedInTheOperatorsWords) {
  // With no policy word the command reports the current choice. Web has just been added, so this
  // also pins the default: record.
  EXPECT_EQ(ok({"upgrade", "web"}),
            "when web moves, the vesk records it and the machines running it are reported as behind\n");
  EXPECT_EQ(ok({"upgrade", "web", "roll-out", "--together"}),
            "when web moves, every machine running it is sent the new version together\n");
  EXPECT_EQ(stored(), "roll-out true");
  EXPECT_EQ(ok({"upgrade", "--together", "web", "roll-out"}),
            "when web moves, every machine running it is sent the new version together\n");
  // Leaving out `--together` clears it rather than keeping the earlier choice: the stored pair
  // goes from "roll-out true" to "roll-out false".
  EXPECT_EQ(ok({"upgrade", "web", "roll-out"}),
            "when web moves, the machines running it are sent the new version one at a time, stopping at the first "
            "that fails\n");
  EXPECT_EQ(stored(), "roll-out false");

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Covers three kinds of refusal: a flag that contradicts the word, a missing, surplus or unknown
  // word, and an unknown module. The unknown module is tried both when asking and when setting,
  // since each form has to look it up.
  for (const Case& c : std::vector<Case>{
           {{"upgrade", "web", "record", "--together"},
            "`--together` says how to roll out, so it cannot be given with `record`, which is the choice not to"},
           {{"upgrade"}, "upgrade <module> [roll-out|record] [--together]"},
           {{"upgrade", "web", "roll-out", "now"}, "upgrade <module> [roll-out|record] [--together]"},
           {{"upgrade", "web", "sometimes"}, "upgrade <module> roll-out|record — not \"sometimes\""},
           {{"upgrade", "ghost"}, "this vesk holds no module called ghost"},
           {{"upgrade", "ghost", "roll-out"}, "this vesk holds no module called ghost"},
       }) {
    EXPECT_EQ(run(c.args).error(), c.error) << c.args.size();
  }
  // The policy was "roll-out false" before the table ran, so finding it again shows that no
  // refused command wrote part of its change, including `record --together`, whose first word is
  // valid by itself.
  EXPECT_EQ(stored(), "roll-out false") << "a refused word changes nothing";
  EXPECT_EQ(ok({"upgrade", "web", "record"}),
            "when web moves, the vesk records it and the machines running it are reported as behind\n");
  EXPECT_EQ(stored(), "record false");
}

// A vesk with one machine and no new bus named is about the least ready state there is. Not being
// ready is printed as the check's answer, with numbered things to do, while `--confirm` and a
// missing or unknown word come back as errors.
TEST_F(UpgradePolicy, RolloutCheckSaysWhatIsMissingAndConfirmIsNotBuilt) {
  ok({"node", "add", "a"});
  std::string out = ok({"rollout", "check"});
  // The opening is compared as one block because its order matters to the reader: the bus's users
  // first, then the control plane, then the machines by name.
  EXPECT_TRUE(
      out.starts_with("the bus this vesk would move to\n"
                      "  nothing names one (VESK_BUS_NATS is unset)\n"
                      "\n"
                      "what would move\n"
                      "  compose the bus's user list and send it to whichever machine holds vesk-broker\n"
                      "  move this control plane to the new bus, and confirm it is heard\n"
                      "  move a, and confirm it reports\n"))
      << out;
  EXPECT_NE(out.find("\n\nnot ready — 4 thing(s) to do first:\n  1. nothing names the bus to move to"),
            std::string::npos)
      << out;
  // Node a was added without being given a credential for the new bus, so it must be both counted
  // and named.
  EXPECT_NE(out.find("\n  4. 1 machine(s) have no credential for the new bus and would not come back: a."),
            std::string::npos)
      << out;
  EXPECT_TRUE(
      run({"rollout", "--confirm"}).error().starts_with("the rollout itself is not built yet: `rollout check`"));
  EXPECT_EQ(run({"rollout"}).error(), "rollout check | rollout --confirm");
  EXPECT_EQ(run({"rollout", "go"}).error(), "rollout check | rollout --confirm");
}

// The real broker, a virtual host of the test's own, stand-in agents and serve.
class OnTheBus : public BusCommandTest {
 protected:
  void SetUp() override {
    SetUpBus("upgrades");
    if (IsSkipped() || HasFatalFailure()) return;
    ok({"identity", "show"});
    identity::Identity ids(id->open("identity"));
    signer = must(ids.Active(Context::background())).Public;
    records = std::make_unique<inventory::Inventory>(inv->open());
  }
  // Also runs when SetUp stopped early, so each step has to cope with members that were never
  // filled. The order matters: serve stops while its broker and stores are still there, the agents
  // go next, and the virtual host they connected to goes last.
  void TearDown() override {
    serve.Stop();
    agents.clear();
    records.reset();
    vhost.reset();
  }
  // Starts the node's agent on first use and returns the same one afterwards. Calling it for its
  // effect alone is meaningful: an agent that never connected has no queue, so a test decides
  // which machines can be sent to by which names it passes here.
  testsupport::StandInAgent& agent(const std::string& node) {
    auto& a = agents[node];
    if (!a) a = must(testsupport::StandInAgent::Start(Context::background(), vhost->URL(), node, signer));
    return *a;
  }
  // An empty result means nothing arrived within the wait, so tests assert silence with a short
  // wait such as 300ms, which they spend in full. It goes through agent(), so asking about a node
  // also starts its agent if there was none.
  std::optional<testsupport::Received> next(const std::string& node, Duration wait = 10s) {
    return must(agent(node).Next(Context::background(), wait));
  }
  // The digest the inventory records as last sent to the node, or an empty string when there is
  // none. Tests compare it with the Digest the agent received, to show that the record and the
  // delivery agree.
  std::string sent(const std::string& node) {
    return inv->exec("select coalesce(sent, '') from node where name = $1", {node}).text(0, 0);
  }
  // Publishes to "vesk.events" as a catalogue does.
  void publish(const std::string& key, const std::string& body) {
    auto bus = must(link::Amqp::Dial(Context::background(), vhost->URL()));
    link::Outgoing m;
    m.Exchange = "vesk.events";
    m.RoutingKey = key;
    m.Body = body;
    // ASSERT_TRUE returns from this helper alone. A failed publish marks the test as failed, but
    // the caller carries on to its next line.
    ASSERT_TRUE(bus->Publish(Context::background(), m));
    bus->Close();
  }
  // Uses the same commit on each call, so a test can announce one move twice and expect serve to
  // handle it both times.
  void announce(const std::string& module) {
    publish("module.vesk-catalog.upgraded", link::Write(link::Upgraded{module, kCommit, "0000000"}));
  }
  // Puts web on the named nodes.
  void webOn(const std::vector<std::string>& nodes) {
    // Leaves the upgrade policy at its default of record and starts no agents. A test that wants a
    // roll-out sets it afterwards, and picks the machines that have a queue.
    ok({"module", "add", dir.write("web.json", kWeb)});
    for (const auto& n : nodes) {
      ok({"node", "add", n});
      ok({"assign", n, "web"});
    }
  }

  // A second handle on the inventory, for the library calls that take an Inventory directly
  // instead of going through a command.
  std::unique_ptr<inventory::Inventory> records;
  std::map<std::string, std::unique_ptr<testsupport::StandInAgent>> agents;
  std::string signer;
  testing::TempDir dir;
  testsupport::RunningServe serve;
};

using Following = OnTheBus;

// Takes serve through a move nobody is affected by, two bad messages and a move that three
// machines are behind on. The bad messages come in the middle, so the last announcement also
// proves that the consumer survived them.
TEST_F(Following, AMoveThatIsOnlyRecordedSendsNothingAndWhatCannotBeReadIsLogged) {
  ok({"module", "add", dir.write("web.json", kWeb)});
  ASSERT_TRUE(serve.Start()) << serve.Log();
  // An exchange drops a message that no queue is bound to receive, so both subscriptions are
  // confirmed before the first announcement is published.
  EXPECT_NE(serve.Log().find(" following module-moved\n"), std::string::npos) << serve.Log();
  EXPECT_NE(serve.Log().find(" answering catch-up\n"), std::string::npos) << serve.Log();

  announce("web");
  ASSERT_TRUE(serve.WaitLog(" \"web\" moved to \"a1b2c3d4\"; no machine runs it\n")) << serve.Log();

  // Unreadable, and naming nothing: logged, acknowledged, and serve goes on.
  publish("module.vesk-catalog.upgraded", "not an announcement");
  ASSERT_TRUE(serve.WaitLog(" an upgrade announcement could not be read: ")) << serve.Log();
  publish("module.vesk-catalog.upgraded", R"({"commit":"abc"})");
  ASSERT_TRUE(serve.WaitLog(" an upgrade announcement named no module; ignored\n")) << serve.Log();
  EXPECT_TRUE(serve.Running());

  // Added out of order on purpose: the log line expected below reads "a, b and c", so the names
  // must be sorted. The agents are started so that anything sent by mistake would have a queue to
  // arrive in.
  for (const char* n : {"c", "a", "b"}) {
    ok({"node", "add", n});
    ok({"assign", n, "web"});
    agent(n);
  }
  announce("web");
  ASSERT_TRUE(
      serve.WaitLog(" \"web\" moved to \"a1b2c3d4\"; a, b and c are behind it, and this vesk records upgrades rather "
                    "than rolling them out — `push --behind` when you want them\n"))
      << serve.Log();
  for (const char* n : {"a", "b", "c"}) {
    // Checks silence from both sides: nothing reached the machine, and nothing was recorded as
    // sent to it.
    EXPECT_FALSE(next(n, 300ms)) << n;
    EXPECT_EQ(sent(n), "") << n;
  }
  // Nothing was held: the queue holds nothing unacknowledged once serve stops.
  serve.Stop();
  EXPECT_TRUE(serve.Result) << serve.Result.error().text();
}

// The announcement is published once. The second log line can therefore only come from serve
// retrying the message it held, not from a fresh one.
TEST_F(Following, AnAnnouncementIsHeldWhileTheStoreIsAwayAndActedOnWhenItIsBack) {
  webOn({"a"});
  // serve reaches the inventory through a relay the test can cut.
  testsupport::Relay relay(std::stoi(std::getenv("VESK_TEST_PG_PORT")));
  // The other two forms of the setting are cleared so that the address set on the next line, which
  // points at the relay's port, is the one serve uses. The test's own inv handle keeps its direct
  // connection.
  for (std::string suffix : {"_FILE", "_PORT"}) env.unset("VESK_STORE_INVENTORY" + suffix);
  env.set("VESK_STORE_INVENTORY", must(envfile::WithPort(inv->conninfo(), std::to_string(relay.port()))));
  ASSERT_TRUE(serve.Start()) << serve.Log();
  // Cut after serve has started, so the outage is met while handling an announcement and not while
  // starting up.
  relay.Cut();
  announce("web");
  ASSERT_TRUE(
      serve.WaitLog(" could not keep \"web\"'s move to \"a1b2c3d4\" yet; holding it to try again: not now, try again"))
      << serve.Log();
  relay.Restore();
  ASSERT_TRUE(
      serve.WaitLog(" \"web\" moved to \"a1b2c3d4\"; a is behind it, and this vesk records upgrades rather than "
                    "rolling them out — `push --behind` when you want them\n"))
      << serve.Log();
  EXPECT_EQ(serve.Log().find("LOST"), std::string::npos) << serve.Log();
  serve.Stop();
}

// With a, b and c in line and no queue for b, the roll-out reaches a, fails at b and must not try
// c. The failure is logged with the machines that did and did not get the version.
TEST_F(Following, OneAtATimeStopsAtTheFirstMachineThatCannotBeSentAndLeavesTheRestAlone) {
  webOn({"a", "b", "c"});
  ok({"upgrade", "web", "roll-out"});
  agent("a");
  agent("c");  // b's agent never connected: it has no queue
  ASSERT_TRUE(serve.Start()) << serve.Log();
  announce("web");
  ASSERT_TRUE(
      serve.WaitLog(" \"web\" moved to \"a1b2c3d4\" and the vesk could not act on it: b did not take web, so the "
                    "machines after it were left alone: "))
      << serve.Log();
  // Copied after the closing failure line has been waited for, so the lines written on the way
  // there are already in it.
  const std::string log = serve.Log();
  EXPECT_NE(log.find(" \"web\" moved to \"a1b2c3d4\"; sending a, b and c one at a time\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" sent a 1 resource(s)\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(" sent c "), std::string::npos) << log;
  EXPECT_NE(log.find(" web's new version was sent to a, and not to b and c\n"), std::string::npos) << log;
  auto got = next("a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Digest, sent("a"));
  // Only the record is read for b. Calling next("b") would start b's agent, the very thing this
  // test keeps from existing.
  EXPECT_EQ(sent("b"), "");
  // c does have a queue, so silence here shows that the roll-out stopped and not that delivery was
  // impossible.
  EXPECT_FALSE(next("c", 300ms));
  EXPECT_EQ(sent("c"), "");
}

TEST_F(Following, TogetherSendsEveryMachineRunningIt) {
  webOn({"a", "b"});
  ok({"upgrade", "web", "roll-out", "--together"});
  ASSERT_TRUE(serve.Start()) << serve.Log();
  // The agents may connect after serve has started, but they must do so before the announcement,
  // since a machine without a queue cannot be sent anything.
  agent("a");
  agent("b");
  announce("web");
  ASSERT_TRUE(serve.WaitLog(" \"web\" moved to \"a1b2c3d4\"; sending a and b together\n")) << serve.Log();
  for (const char* n : {"a", "b"}) {
    auto got = next(n);
    ASSERT_TRUE(got) << n;
    EXPECT_EQ(got->Digest, sent(n));
  }
}

// Plays the machines' side by hand. a receives its message and b stays silent for a second; a
// reports success and b receives its own; b reports a failure and c is never sent anything.
TEST_F(Following, WithAWaitEachMachineMustApplyBeforeTheNextAndAFailedReportStopsIt) {
  webOn({"a", "b", "c"});
  ok({"upgrade", "web", "roll-out"});
  for (const char* n : {"a", "b", "c"}) agent(n);
  // The wait is longer than the pauses the test makes between a delivery and its report, so serve
  // should not give up on a machine while the test is still checking that the next one is silent.
  ASSERT_TRUE(serve.Start({"--wait", "30s"})) << serve.Log();
  announce("web");

  auto toA = next("a");
  ASSERT_TRUE(toA) << serve.Log();
  // b is not sent anything before a has applied what it was sent.
  EXPECT_FALSE(next("b", 1s));
  // serve itself records the report it is waiting for: the wait cannot block it.
  must(agent("a").Report(Context::background(),
                         link::Report{.Node = "a", .Applied = {"web-conf"}, .Declared = toA->Digest}));
  auto toB = next("b");
  ASSERT_TRUE(toB) << serve.Log();
  must(agent("b").Report(Context::background(),
                         link::Report{.Node = "b", .Failed = {{"web-conf", "disk full"}}, .Declared = toB->Digest}));
  // A report that arrives but lists a failure counts as not taking the module, just as an
  // undeliverable message does, and the reason follows the same opening words.
  ASSERT_TRUE(
      serve.WaitLog(" \"web\" moved to \"a1b2c3d4\" and the vesk could not act on it: b did not take web, so the "
                    "machines after it were left alone: b applied what it was sent but 1 resource(s) failed\n"))
      << serve.Log();
  const std::string log = serve.Log();
  EXPECT_NE(log.find(" \"a\" applied 1 resource(s)\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" a applied it\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" \"b\" applied 0 and failed: \"web-conf\": \"disk full\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" web's new version was sent to a and b, and not to c\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" a has the new version of web\n"), std::string::npos) << log;
  EXPECT_FALSE(next("c", 300ms));
  EXPECT_EQ(sent("c"), "");
  // A roll-out that stops is an outcome for the log; serve itself has to stay up for the next
  // announcement.
  EXPECT_TRUE(serve.Running());
}

// Watches the exchange as a catalogue would, asking once with no builds recorded and once with
// three. The logged count and the messages received are checked separately, so neither can hide an
// error in the other.
TEST_F(Following, ACatchUpReannouncesEachRecordedBuildOnceAndNothingFromAnEmptyHistory) {
  auto watcher = must(link::Amqp::Dial(Context::background(), vhost->URL()));
  ASSERT_TRUE(serve.Start()) << serve.Log();
  std::string queue = must(watcher->DeclareQueue(Context::background(), "", false, true, true));
  // Bound before the first request is published, because announcements made earlier than the
  // binding would not reach this queue.
  ASSERT_TRUE(watcher->Bind(Context::background(), queue, "vesk.events", "module.builder.built"));
  must(watcher->ConsumeAcked(Context::background(), queue));

  publish("module.vesk-catalog.catching-up", "{}");
  ASSERT_TRUE(serve.WaitLog(" a catalogue asked to catch up; re-announced 0 build(s)\n")) << serve.Log();
  EXPECT_FALSE(must(watcher->Receive(Context::background(), 300ms)));

  // Two builds of one commit are one announcement (the latest); a failed build none.
  inventory::Build b{.ID = "build-1",
                     .Repository = "https://git.example.org/web",
                     .Ref = "main",
                     .Module = "web",
                     .Commit = kCommit,
                     .On = "forge-1",
                     .Manifest = kWeb,
                     .Made = {{"web", "image", "artifact-store://vesk/web@sha256:0123abcd"}}};
  // Three records go in and one announcement is expected: build-1 and build-2 share repository,
  // module and commit, so the later one stands for both, and build-3 carries a failure, so it is
  // left out.
  must(inventory::RecordBuild(Context::background(), *records, b));
  b.ID = "build-2";
  b.Ref = "release";
  must(inventory::RecordBuild(Context::background(), *records, b));
  must(inventory::RecordBuild(
      Context::background(), *records,
      inventory::Build{.ID = "build-3", .Repository = "r", .Module = "web", .Commit = "ffff", .Failed = "it broke"}));
  publish("module.vesk-catalog.catching-up", "{}");
  ASSERT_TRUE(serve.WaitLog(" a catalogue asked to catch up; re-announced 1 build(s)\n")) << serve.Log();
  auto got = must(watcher->Receive(Context::background(), 5s));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Properties.Headers["x-source"], "control-plane");
  auto a = must(link::ReadAnnouncement(got->Body));
  // Replay marks the message as a repeat of an earlier build, so a receiver can tell it from a new
  // one.
  EXPECT_TRUE(a.Replay);
  EXPECT_EQ(a.Module, "web");
  EXPECT_EQ(a.Commit, kCommit);
  // The two records differ in ID and Ref, so "release" shows that build-2 was the one chosen.
  EXPECT_EQ(a.Ref, "release");
  ASSERT_EQ(a.Made.size(), 1u);
  EXPECT_EQ(a.Made[0].Reference, "artifact-store://vesk/web@sha256:0123abcd") << "no store to route to";
  // A further message here would mean that build-1 or the failed build had been announced as well.
  EXPECT_FALSE(must(watcher->Receive(Context::background(), 300ms)));
  watcher->Close();
}

// Pair credentials for "postgres-database" from pg1 to app on web1 and web2, sealed to keys the
// test holds.
class Rotation : public OnTheBus {
 protected:
  // Builds one provider, pg1, and two consumers, web1 and web2, which gives two separate
  // credentials that share an end. Nothing is pushed yet, so a test that needs existing
  // credentials calls pushAll first.
  void SetUp() override {
    OnTheBus::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    {
      std::ostringstream quiet;
      // The text this call prints is of no interest to the tests, so it goes to a stream that is
      // thrown away.
      must(registerProvided(Context::background(), *records, quiet));
    }
    ok({"module", "add", dir.write("pg.json", R"({"module":"pg","version":"1",
      "provides":[{"name":"postgres-database","scope":"vesk"}],
      "resources":[{"id":"pg-conf","type":"file","path":"/etc/pg.conf","content":"p\n"}]})")});
    ok({"module", "add", dir.write("app.json", R"({"module":"app","version":"1","requires":["postgres-database"],
      "secrets":{"postgres-database":"/run/app/database"},
      "resources":[{"id":"app-conf","type":"file","path":"/etc/app.conf","content":"a\n"}]})")});
    // Both ends of a pair are on the private network, with keys the test holds.
    for (const char* n : {"pg1", "web1", "web2"}) {
      // Added through the library and not the command, because the returned node's ID is needed to
      // record its sealing key.
      auto node = must(inventory::AddNode(Context::background(), *records, n));
      // The inventory is given the public half alone. The private half stays in keys, which is
      // what lets the test open a sealed value as the machine would.
      keys[n] = must(secrets::Keypair());
      must(inventory::RecordSealingKey(Context::background(), *records, node.ID, keys[n].Public));
      inv->exec("update node set overlay_key = $1 where name = $2", {must(secrets::Keypair()).Public, n});
      // pg1 comes first in the loop, so the hub is in place before the other two are placed at
      // their site.
      if (std::string(n) == "pg1") {
        ok({"overlay", "place", n, "--hub", "--endpoint", "198.51.100.1:51820"});
      } else {
        ok({"overlay", "place", n, "--site", "lab"});
      }
      ok({"assign", n, "networking"});
      agent(n);
    }
    ok({"assign", "pg1", "pg"});
    ok({"assign", "web1", "app"});
    ok({"assign", "web2", "app"});
  }
  // The pushed machines take what they were sent.
  void pushAll() {
    ok({"push"});
    for (const char* n : {"pg1", "web1", "web2"}) ASSERT_TRUE(next(n)) << n;
  }
  // (sealed to the consumer, sealed to the provider) of the consumer's credential.
  std::pair<std::string, std::string> sealed(const std::string& consumer) {
    auto r = inv->exec(
        "select s.for_consumer, s.for_provider from secret s join node c on c.id = s.consumer "
        "where s.name = 'postgres-database' and c.name = $1",
        {consumer});
    if (r.empty()) return {};
    return {r.text(0, 0), r.text(0, 1)};
  }
  // Opens each (node, sealed text) with PyNaCl, one plaintext a line.
  std::string openWithPyNaCl(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string script = dir.write("open.py",
                                   "import base64, sys\n"
                                   "from nacl.public import PrivateKey, SealedBox\n"
                                   "args = sys.argv[1:]\n"
                                   "for key, sealed in zip(args[::2], args[1::2]):\n"
                                   "    box = SealedBox(PrivateKey(base64.b64decode(key)))\n"
                                   "    print(box.decrypt(base64.b64decode(sealed)).decode())\n");
    std::string line = testing::pythonWithNacl() + " " + script;
    for (const auto& [node, s] : pairs) line += " " + keys[node].Private + " " + s;
    auto ran = testing::run(line);
    return ran.status == 0 ? ran.out : "failed: " + ran.out;
  }
  std::map<std::string, secrets::KeyPair> keys;
};

// Follows a rotation from the operator's output to the messages sent and on to the plaintext at
// each end. PyNaCl is needed for the last part, so without it the test is skipped.
TEST_F(Rotation, TwoConsumersOfOneProviderAreToldWithTheProviderAndBothEndsOpenTheNewValue) {
  if (testing::pythonWithNacl().empty()) GTEST_SKIP() << "python3 with PyNaCl (python3-nacl) is not installed";
  pushAll();
  auto old1 = sealed("web1"), old2 = sealed("web2");
  ASSERT_FALSE(old1.first.empty());
  ASSERT_FALSE(old2.first.empty());
  const std::string was = openWithPyNaCl({{"web1", old1.first}});

  std::string out = ok({"rotate", "postgres-database"});
  EXPECT_TRUE(
      out.starts_with("rotating postgres-database for 2 holder(s):\n"
                      "  app on web1, from pg1\n"
                      "  app on web2, from pg1\n"
                      "\nsending to both ends:\n"))
      << out;
  // Two credentials have four ends but three machines, as pg1 is the provider in both. It is told
  // once, with the new halves of both pairs.
  EXPECT_TRUE(
      out.ends_with("\n\n3 machine(s) told. Until both ends have applied, a consumer whose password changed "
                    "cannot authenticate — `status` says who is still behind\n"))
      << out;
  for (const char* n : {"pg1", "web1", "web2"}) {
    auto got = next(n);
    ASSERT_TRUE(got) << n;
    EXPECT_EQ(got->Digest, sent(n)) << n;
  }
  for (const char* consumer : {"web1", "web2"}) {
    auto now = sealed(consumer);
    // Opens the consumer's copy with the consumer's key and the provider's copy with pg1's, so the
    // output is two lines, one for each end.
    std::string opened = openWithPyNaCl({{consumer, now.first}, {"pg1", now.second}});
    auto nl = opened.find('\n');
    ASSERT_NE(nl, std::string::npos) << opened;
    std::string value = opened.substr(0, nl + 1);
    // If the first line is "x" and its newline, matching ends give exactly that text twice.
    // Comparing the whole output also rules out extra lines and a script that failed.
    EXPECT_EQ(opened, value + value) << consumer << ": both ends open the same value";
    EXPECT_NE(value, was) << consumer;
  }
  EXPECT_NE(sealed("web1").first, sealed("web2").first);
}

// web1's credential was made by the vesk and could be replaced, while web2's came from a person
// and cannot. Since web1 is listed first, the refusal must be decided for all holders before the
// first credential is discarded, or web1 would lose its own.
TEST_F(Rotation, AnAcceptedCredentialStopsItBeforeAnythingIsDiscardedOrSent) {
  pushAll();
  ok({"secret", "accept", "web2", "app", "postgres-database", "--provider", "pg1", "--from",
      dir.write("value", "a-person-gave-this")});
  // Taken after the accept, so any difference seen later comes from rotate.
  const auto before = sealed("web1");
  Ran r = run({"rotate", "postgres-database"});
  EXPECT_EQ(r.error(),
            "rotating postgres-database for app on web2 from pg1: app's \"postgres-database\" credential from pg1 was "
            "accepted from a "
            "person, and the vesk cannot make its replacement. Accept the new value instead: `secret accept web2 app "
            "postgres-database --provider pg1 --from <file>`\n\n"
            "No credential was discarded, so every machine keeps the one it has. Run this again once the cause is "
            "fixed");
  EXPECT_EQ(sealed("web1"), before) << "the made credential before the refusal is kept";
  for (const char* n : {"pg1", "web1", "web2"}) EXPECT_FALSE(next(n, 300ms)) << n;

  // Only web1's is rotated when only web1 is named.
  std::string out = ok({"rotate", "--consumer", "web1", "postgres-database"});
  EXPECT_TRUE(out.starts_with("rotating postgres-database for 1 holder(s):\n  app on web1, from pg1\n")) << out;
  EXPECT_NE(out.find("\n2 machine(s) told."), std::string::npos) << out;
  EXPECT_NE(sealed("web1"), before);
}

// Holding a credential means being its consumer. pg1 is the provider end, so naming it with
// `--consumer` is refused just as an unknown provision is.
TEST_F(Rotation, WhatNothingHoldsIsRefusedBeforeAnythingIsTouched) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{"rotate", "cache"},
            "nothing in this vesk holds a credential for \"cache\", so there is nothing to rotate"},
           {{"rotate", "postgres-database", "--consumer", "pg1"},
            "pg1 holds no credential for \"postgres-database\", so there is nothing to rotate. `plan pg1` says what it "
            "does "
            "hold"},
           {{"rotate"}, "rotate <provision> [--consumer <machine>]"},
           {{"rotate", "postgres-database", "cache"}, "rotate <provision> [--consumer <machine>]"},
       }) {
    EXPECT_EQ(run(c.args).error(), c.error) << c.args.size();
  }
  // No push is made in this test, so any message at all would have come from one of the refused
  // commands.
  for (const char* n : {"pg1", "web1", "web2"}) EXPECT_FALSE(next(n, 200ms)) << n;
}

}  // namespace
}  // namespace vesk::controller
