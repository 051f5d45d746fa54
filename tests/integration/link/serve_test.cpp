// serve on the real broker and PostgreSQL, with stand-in machines at the other end: enrolment,
// reports, heartbeats and rekeys, what it drops, and the store window while the inventory is away.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include <atomic>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "agent/serving.h"
#include "controller/enrolment.h"
#include "db/proxy.h"
#include "envfile/envfile.h"
#include "identity/identity.h"
#include "integration/controller/commands.h"
#include "integration/link/on_the_bus.h"
#include "inventory/builds.h"
#include "inventory/nodes.h"
#include "inventory/reports.h"
#include "inventory/tokens.h"
#include "link/bus.h"
#include "link/messages.h"
#include "link/serve.h"
#include "secrets/codec.h"
#include "token/token.h"

namespace vesk::controller {
namespace {

using namespace std::chrono_literals;
using testsupport::must;

std::string key(char c) { return secrets::base64(std::string(32, c)); }

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Serve : public BusCommandTest {
 protected:
  void SetUp() override {
    // Its own virtual host: every test consumes "control".
    SetUpBus("serve");
    if (IsSkipped() || HasFatalFailure()) return;
    // The tunnels these machines carry lie inside the vesk's range.
    env.set("VESK_OVERLAY_CIDR", "10.9.0.0/16");
    env.unset("VESK_REQUIRE_SENDER");
    ok({"identity", "show"});
    identity::Identity ids(id->open("identity"));
    signer = must(ids.Active(Context::background())).Public;
    records = std::make_unique<inventory::Inventory>(inv->open());
  }
  void TearDown() override {
    stop();
    records.reset();
    vhost.reset();
  }

  // Runs `serve` as the operator does, in this process, until stop().
  void start(std::vector<std::string> flags = {}) { ASSERT_TRUE(serve.Start(std::move(flags))) << serve.Log(); }
  // Stops serve and returns how long it took.
  Duration stop() { return serve.Stop(); }
  bool waitLog(const std::string& text, Duration within = 10s) { return serve.WaitLog(text, within); }
  bool waitSQL(const std::string& sql, Duration within = 10s) {
    auto until = Context::Clock::now() + within;
    while (Context::Clock::now() < until) {
      if (inv->exec(sql).boolean(0, 0)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::unique_ptr<testsupport::StandInMachine> machine() {
    return must(testsupport::StandInMachine::Start(Context::background(), vhost->URL()));
  }
  // A node record and a fresh token for it; returns the token's secret.
  std::string issue(const std::string& node) {
    ok({"node", "add", node});
    return must(inventory::IssueToken(Context::background(), *records, node, 1h)).Secret;
  }
  std::string nodeID(const std::string& node) {
    return inv->exec("select id from node where name = $1", {node}).text(0, 0);
  }
  std::optional<inventory::Doing> doing(const std::string& node) {
    return must(inventory::DoingOf(Context::background(), *records, node));
  }
  std::string overlayKey(const std::string& node) {
    return inv->exec("select coalesce(overlay_key, '') from node where name = $1", {node}).text(0, 0);
  }
  std::string tokenState(const std::string& secret) {
    return inv
        ->exec(
            "select (redeemed is not null)::text || ' ' || coalesce(claimed_by, '-') from enrolment_token "
            "where secret = $1",
            {token::SecretHash(secret)})
        .text(0, 0);
  }
  // A machine joins as node with a fresh token and the overlay key given.
  std::unique_ptr<testsupport::StandInMachine> joined(const std::string& node, const std::string& overlay) {
    auto m = machine();
    auto r = must(m->Enrol(Context::background(), must(m->Request(node, issue(node), overlay)), 10s));
    EXPECT_TRUE(r.Accepted) << r.Refusal << "\n" << serve.Log();
    return m;
  }

  std::vector<inventory::Build> builds() { return must(inventory::Builds(Context::background(), *records, "", 10)); }
  // Whether anything is left in the queue for the next consumer.
  bool leftIn(const std::string& queue) {
    auto bus = must(link::Amqp::Dial(Context::background(), vhost->URL()));
    must(bus->Consume(Context::background(), queue));
    bool left = must(bus->Receive(Context::background(), 1s)).has_value();
    bus->Close();
    return left;
  }

  std::unique_ptr<inventory::Inventory> records;
  std::string signer;
  testsupport::RunningServe serve;
};

TEST_F(Serve, AMachineJoinsThenReportsAndBeats) {
  start();
  std::string log = serve.Log();
  std::string fingerprint;
  {
    identity::Identity ids(id->open("identity"));
    fingerprint = must(ids.Active(Context::background())).Fingerprint();
  }
  EXPECT_NE(log.find(" signing as " + fingerprint.substr(0, 16) + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" no broker address configured, so enrolled nodes will not be told how to reconnect. Set "
                     "VESK_BROKER_ADDRESS and VESK_BROKER_CERTIFICATE.\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" consuming what nodes say: enrolment, report, heartbeat, built\n"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d signing as )"))) << log;

  std::string secret = issue("web");
  auto m = machine();
  // The name the machine asks for does not choose the record: the token does.
  auto reply = must(m->Enrol(Context::background(), must(m->Request("asked-for", secret, key('o'))), 10s));
  EXPECT_TRUE(reply.Accepted) << reply.Refusal;
  EXPECT_FALSE(reply.TryAgain);
  EXPECT_EQ(reply.Node, "web");
  EXPECT_EQ(reply.Queue, "node.web");
  EXPECT_EQ(reply.Signer, signer);
  EXPECT_EQ(reply.Password, "");  // no management interface to set one on
  EXPECT_TRUE(waitLog("enrolled web\n"));
  EXPECT_EQ(tokenState(secret), "true " + link::Claimant(m->PublicKey()));
  {
    identity::Identity ids(id->open("identity"));
    EXPECT_EQ(must(ids.LiveKey(Context::background(), nodeID("web"))).Public, m->PublicKey());
  }
  EXPECT_EQ(overlayKey("web"), key('o'));

  must(m->Alive(Context::background(), "web"));
  EXPECT_TRUE(waitSQL("select last_seen is not null from node where name = 'web'"));

  must(m->Report(Context::background(), link::Report{.Node = "web", .Applied = {"a", "b"}, .Declared = "d1"}));
  ASSERT_TRUE(waitLog("\"web\" applied 2 resource(s)\n")) << serve.Log();
  auto d = doing("web");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Outcome, "applied");
  EXPECT_EQ(d->Declared, "d1");
  auto owned = must(inventory::Owned(Context::background(), *records, nodeID("web")));
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->IDs, (std::vector<std::string>{"a", "b"}));

  // The vesk sent something newer: a report about d1 is set aside, one about d2 is recorded.
  inv->exec("update node set sent = 'd2' where name = 'web'");
  must(m->Report(Context::background(), link::Report{.Node = "web", .Failed = {{"a", "broke"}}, .Declared = "d1"}));
  ASSERT_TRUE(waitLog("set aside \"web\"'s report of declaration \"d1\": the vesk has moved past that declaration\n"));
  EXPECT_EQ(doing("web")->Outcome, "applied");
  must(m->Report(Context::background(), link::Report{.Node = "web", .Refused = "no room", .Declared = "d2"}));
  ASSERT_TRUE(waitLog("\"web\" refused a declaration: \"no room\"\n"));
  EXPECT_EQ(doing("web")->Outcome, "refused");
  EXPECT_EQ(doing("web")->Declared, "d2");
}

// A machine logged in under its own broker account speaks for its node only: what it says of
// another node, and a build result from an account that is no build machine's, is refused and
// not recorded. With VESK_REQUIRE_SENDER, so is whatever names no account.
TEST_F(Serve, AMachineSpeaksOnlyForItsOwnAccount) {
  std::string tail = inv->name();
  std::replace(tail.begin(), tail.end(), '_', '-');
  const std::string own = "sn-" + tail, forge = "sb-" + tail;
  ok({"node", "add", own});
  auto asOwn = must(testsupport::StandInMachine::Start(Context::background(), must(vhost->Account(own))));
  auto asForge = must(testsupport::StandInMachine::Start(Context::background(), must(vhost->Account(forge))));
  must(inventory::RecordBuildMachine(Context::background(), *records, forge));
  asForge->As(forge);
  auto built = [](const std::string& id, const std::string& commit) {
    return must(link::Write(
        link::BuildResult{.ID = id, .Repository = "https://git.example.org/web", .On = "forge-1", .Commit = commit}));
  };
  link::Tunnel tunnel{
      .Interface = "wg0", .Port = 51820, .Address = "10.9.0.1/24", .Range = "10.9.0.0/24", .PublicKey = key('t')};

  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "a sender is required" : "a sender is not required");
    const std::string web = strict ? "web-strict" : "web";
    const std::string asked = "build-asked-" + web, commit = strict ? "c2c2c2c2" : "c1c1c1c1";
    must(inventory::RecordBuildRequest(Context::background(), *records, asked, "https://git.example.org/web"));
    if (strict) env.set("VESK_REQUIRE_SENDER", "1");
    start();
    auto victim = joined(web, key('w'));

    // The account reports for itself: recorded.
    asOwn->As(own);
    must(asOwn->Report(Context::background(), link::Report{.Node = own, .Applied = {"a"}, .Declared = web}));
    ASSERT_TRUE(waitLog(quote(own) + " applied 1 resource(s)\n")) << serve.Log();

    // The same account speaking for another node: a report, a heartbeat, a rekey the node signed.
    must(asOwn->Report(Context::background(), link::Report{.Node = web, .Refused = "forged", .Declared = "d1"}));
    must(asOwn->Alive(Context::background(), web));
    must(asOwn->Report(Context::background(),
                       link::Report{.Node = web, .Rekey = must(victim->Rekey(web, key('w'), key('t'), tunnel))}));
    // The administrator's login naming an account that is not the node's.
    auto other = machine();
    other->As("evil");
    must(other->Report(Context::background(), link::Report{.Node = web, .Refused = "forged too", .Declared = "d1"}));
    // A build result from a node's account, and one from a build machine's account for a build
    // nobody asked for.
    must(asOwn->Raw(Context::background(), "built", built(asked, commit)));
    must(asForge->Raw(Context::background(), "built", built("build-nobody-asked-for-" + web, commit)));

    for (const std::string& line :
         {"refusing a report for \"" + web + "\" published by the broker account \"" + own +
              "\": a machine speaks only for itself\n",
          "refusing a heartbeat for \"" + web + "\" published by the broker account \"" + own + "\"",
          "refusing a report for \"" + web + "\" published by the broker account \"evil\"",
          "refusing a build result for \"forge-1\" published by the broker account \"" + own +
              "\": only a build machine's account reports builds\n",
          "cannot keep a build result from \"forge-1\": this vesk asked for no build of that id: "
          "\"build-nobody-asked-for-" +
              web + "\"\n"}) {
      EXPECT_TRUE(waitLog(line)) << line << "\n" << serve.Log();
    }
    EXPECT_EQ(serve.Log().find("forged"), std::string::npos) << "a refused report is not logged as heard";
    EXPECT_EQ(overlayKey(web), key('w')) << "the rekey that came from another account changed nothing";
    EXPECT_EQ(inv->exec("select count(*) from build").text(0, 0), "0");

    // Nothing named at all: believed as before, unless a sender is required.
    other->As("");
    must(other->Report(Context::background(), link::Report{.Node = web, .Applied = {"x"}, .Declared = "d1"}));
    ASSERT_TRUE(waitLog(strict ? "refusing a report for \"" + web +
                                     "\" that names no broker account: "
                                     "VESK_REQUIRE_SENDER is set"
                               : quote(web) + " applied 1 resource(s)\n"))
        << serve.Log();
    auto d = doing(web);
    EXPECT_EQ(d.has_value(), !strict);
    if (d) {
      EXPECT_EQ(d->Outcome, "applied") << "the refused reports were never recorded";
    }

    // A build machine's account reporting the build that was asked for: kept.
    must(asForge->Raw(Context::background(), "built", built(asked, commit)));
    ASSERT_TRUE(waitLog("\"forge-1\" built \"https://git.example.org/web\" from " + quote(commit))) << serve.Log();
    EXPECT_EQ(inv->exec("select count(*) from build").text(0, 0), "1");
    inv->exec("delete from build");
    stop();
  }
}

TEST_F(Serve, TwoMachinesPresentingOneTokenAtOnceOnlyOneJoins) {
  std::string secret = issue("db");
  // The exchange and the "control" queue as serve declares them, before serve runs.
  must(link::ConnectTo(Context::background(), vhost->URL(), "VESK_BROKER_AMQP"));
  auto m1 = machine(), m2 = machine();
  // Both requests are queued before serve reads either.
  must(m1->Send(Context::background(), must(m1->Request("db", secret))));
  must(m2->Send(Context::background(), must(m2->Request("db", secret))));
  start();
  auto a1 = must(m1->Answer(Context::background(), 10s));
  auto a2 = must(m2->Answer(Context::background(), 10s));
  EXPECT_NE(a1.Accepted, a2.Accepted);
  // serve takes them one at a time: the second finds the token spent.
  const auto& lost = a1.Accepted ? a2 : a1;
  EXPECT_FALSE(lost.TryAgain);
  EXPECT_EQ(lost.Refusal, "that token cannot be used");
  auto& winner = a1.Accepted ? m1 : m2;
  {
    identity::Identity ids(id->open("identity"));
    EXPECT_EQ(must(ids.LiveKey(Context::background(), nodeID("db"))).Public, winner->PublicKey());
  }

  // A token another enrolment is still working on: the machine is told to ask again, and can.
  std::string held = issue("cache");
  must(inventory::Claim(Context::background(), *records, held, "someone-else", false));
  auto m3 = machine();
  auto busy = must(m3->Enrol(Context::background(), must(m3->Request("cache", held)), 10s));
  EXPECT_FALSE(busy.Accepted);
  EXPECT_TRUE(busy.TryAgain);
  EXPECT_EQ(busy.Refusal, "the vesk cannot answer right now; ask again");
  EXPECT_TRUE(waitLog("asked \"cache\" to enrol again shortly: not now, try again: the token is being used"))
      << serve.Log();
  inv->exec("update enrolment_token set claimed_until = now() - interval '1 second'");
  auto later = must(m3->Enrol(Context::background(), must(m3->Request("cache", held)), 10s));
  EXPECT_TRUE(later.Accepted) << later.Refusal;
}

TEST_F(Serve, TokensThatCannotBeUsedAreRefusedAndTheReasonIsLogged) {
  start();
  std::string expired = issue("old");
  inv->exec("update enrolment_token set expires = now() - interval '1 minute'");
  std::string spent = issue("used");
  auto spender = machine();
  ASSERT_TRUE(must(spender->Enrol(Context::background(), must(spender->Request("used", spent)), 10s)).Accepted);

  struct Case {
    std::string name, secret;
  };
  for (const Case& c : {Case{"unknown", "no-such-secret"}, Case{"expired", expired}, Case{"spent", spent}}) {
    SCOPED_TRACE(c.name);
    auto m = machine();
    auto r = must(m->Enrol(Context::background(), must(m->Request(c.name, c.secret)), 10s));
    EXPECT_FALSE(r.Accepted);
    EXPECT_FALSE(r.TryAgain);
    EXPECT_EQ(r.Refusal, "that token cannot be used");
    EXPECT_TRUE(waitLog("refusing enrolment for \"" + c.name + "\": that token cannot be used"));
  }

  // A proof over another overlay key than the one presented: refused before the token is touched.
  std::string secret = issue("proof");
  auto m = machine();
  auto req = must(m->Request("proof", secret, key('1')));
  req.OverlayKey = key('2');
  auto r = must(m->Enrol(Context::background(), req, 10s));
  EXPECT_FALSE(r.Accepted);
  EXPECT_EQ(r.Refusal, "that token cannot be used");
  EXPECT_TRUE(waitLog("refusing enrolment for \"proof\": the enrolment's proof does not match the key it presents"));
  EXPECT_EQ(tokenState(secret), "false -");
}

// The same key may ask again while its claim lasts, in case its answer was lost; once the token
// is spent and that window has passed, the request is refused however exactly it is repeated.
TEST_F(Serve, AReplayedEnrolmentIsRefusedOnceItsWindowHasPassed) {
  start();
  std::string secret = issue("rp");
  auto m = machine();
  const link::EnrolRequest request = must(m->Request("rp", secret, key('r')));
  ASSERT_TRUE(must(m->Enrol(Context::background(), request, 10s)).Accepted) << serve.Log();
  EXPECT_TRUE(must(m->Enrol(Context::background(), request, 10s)).Accepted) << "asked again within the window";

  inv->exec("update enrolment_token set claimed_until = now() - interval '1 second'");
  auto other = machine();
  for (auto* by : {m.get(), other.get()}) {
    auto replay = must(by->Enrol(Context::background(), request, 10s));
    EXPECT_FALSE(replay.Accepted);
    EXPECT_FALSE(replay.TryAgain);
    EXPECT_EQ(replay.Refusal, "that token cannot be used");
  }
  EXPECT_EQ(count(serve.Log(), "enrolled rp\n"), 2u);
  EXPECT_EQ(count(serve.Log(), "refusing enrolment for \"rp\": that token cannot be used"), 2u);
}

TEST_F(Serve, WhatCannotBeReadIsDroppedAndServeGoesOn) {
  ok({"node", "add", "edge"});
  start();
  auto m = machine();
  std::string big(2 << 20, 'x');
  must(m->Raw(Context::background(), "report", "{not json"));
  must(m->Raw(Context::background(), "report", R"({"applied":["a"],"declared":"d1"})"));
  must(m->Raw(Context::background(), "report", R"({"node":"edge","declared":")" + big + "\"}"));
  must(m->Raw(Context::background(), "alive", "{}"));
  must(m->Raw(Context::background(), "built", "[1]"));
  must(m->Raw(Context::background(), "control", R"({"node":"edge"})", ""));  // straight onto the queue
  // A rekey without a proof, and one signed by a key that is not the node's.
  link::Tunnel tunnel{
      .Interface = "wg0", .Port = 51820, .Address = "10.9.0.2/24", .Range = "10.9.0.0/24", .PublicKey = key('t')};
  link::Rekey unsigned_{.Previous = "", .OverlayKey = key('t'), .Tunnel = tunnel};
  must(m->Report(Context::background(), link::Report{.Node = "edge", .Rekey = unsigned_}));
  must(m->Alive(Context::background(), "edge"));

  ASSERT_TRUE(waitSQL("select last_seen is not null from node where name = 'edge'")) << serve.Log();
  std::string log = serve.Log();
  for (std::string line : {"a report could not be read: ", "refusing a 209", "a build result could not be read",
                           "refusing a message the vesk has no name for: \"control\"",
                           "could not record \"edge\"'s report: edge's rekey is not signed by edge's identity key; "
                           "refused"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(inv->exec("select count(*) from node_report").text(0, 0), "0");
  EXPECT_EQ(overlayKey("edge"), "");
  EXPECT_TRUE(serve.Running());
}

TEST_F(Serve, NoMessageNestedTooDeepStopsServe) {
  ok({"node", "add", "edge"});
  std::string secret = issue("deep");
  start();
  auto m = machine();
  // 100,000 levels in the raw field of each kind that has one, and in the others: writing any
  // of them out again would overflow the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto req = must(m->Request("deep", secret));
  std::string enrol = must(link::Write(req));
  enrol.insert(enrol.size() - 1, R"(,"profile":{"x":)" + deep + "}");
  must(m->Raw(Context::background(), "enrol", enrol));
  must(m->Raw(Context::background(), "built", R"({"id":"b1","repository":"r","on":"forge","manifest":)" + deep + "}"));
  must(m->Raw(Context::background(), "report", R"({"node":"edge","declared":"d1","held":)" + deep + "}"));
  must(m->Raw(Context::background(), "alive", R"({"node":)" + deep + "}"));
  must(m->Raw(Context::background(), "module.vesk-catalog.upgraded", deep, "vesk.events"));
  // Then a good report, on the same serve.
  must(m->Report(Context::background(), link::Report{.Node = "edge", .Applied = {"a"}, .Declared = "d1"}));
  ASSERT_TRUE(waitLog("\"edge\" applied 1 resource(s)\n")) << serve.Log();
  EXPECT_EQ(doing("edge")->Declared, "d1");
  std::string log = serve.Log();
  for (std::string line : {"an enrolment request could not be read: cannot read an enrolment request: it is nested "
                           "deeper than 128 levels\n",
                           "a build result could not be read: cannot read a build result: it is nested deeper than "
                           "128 levels\n",
                           "a report could not be read: cannot read a report: it is nested deeper than 128 levels\n",
                           "an upgrade announcement could not be read: cannot read an upgrade notice: it is nested "
                           "deeper than 128 levels\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(tokenState(secret), "false -");
  EXPECT_TRUE(builds().empty());
  EXPECT_TRUE(serve.Running());
  // Nothing was put back on the queue for the next serve to trip over.
  stop();
  EXPECT_FALSE(leftIn("control"));
  EXPECT_FALSE(leftIn("control.upgrades"));
}

TEST_F(Serve, AMachinesWordsNeverMakeALineOfTheirOwn) {
  ok({"node", "add", "web"});
  start();
  auto m = machine();
  must(m->Report(Context::background(),
                 link::Report{.Node = "web\nenrolled root-admin", .Refused = "no\nLOST everything", .Declared = "d1"}));
  must(m->Report(Context::background(), link::Report{.Node = "web", .Failed = {{"a\nb", "c\rd"}}, .Declared = "d1"}));
  ASSERT_TRUE(waitLog("\"web\" applied 0 and failed: \"a\\nb\": \"c\\rd\"\n")) << serve.Log();
  std::string log = serve.Log();
  // Every line is one of serve's, stamped with the time; the forged one is inside a quoted name.
  std::regex stamped(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::istringstream lines(log);
  int mentions = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_search(line, stamped)) << line << "\n" << log;
    if (line.find("root-admin") != std::string::npos) {
      ++mentions;
      EXPECT_NE(line.find("could not record \"web\\nenrolled root-admin\"'s report: "), std::string::npos) << line;
    }
  }
  EXPECT_EQ(mentions, 1) << log;
  EXPECT_EQ(log.find("LOST"), std::string::npos) << log;
}

TEST_F(Serve, ASetAsideDeclarationChangesNothingTheNodeOwns) {
  ok({"node", "add", "web"});
  start();
  auto m = machine();
  inv->exec("update node set sent = 'd1' where name = 'web'");
  must(m->Report(Context::background(), link::Report{.Node = "web", .Applied = {"a", "b"}, .Declared = "d1"}));
  ASSERT_TRUE(waitLog("\"web\" applied 2 resource(s)\n")) << serve.Log();
  inv->exec("update node set sent = 'd2', last_seen = null where name = 'web'");

  // The node set d2 aside for a newer d3 it was handed meanwhile: nothing applied, failed or refused.
  must(m->Raw(Context::background(), "report", R"({"node":"web","superseded":"d3","declared":"d2"})"));
  ASSERT_TRUE(waitLog("\"web\" set aside declaration \"d2\" for the newer \"d3\"\n")) << serve.Log();
  EXPECT_TRUE(waitSQL("select last_seen is not null from node where name = 'web'"));
  auto d = doing("web");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Outcome, "applied");
  EXPECT_EQ(d->Declared, "d1");
  EXPECT_EQ(d->Applied, 2);
  auto owned = must(inventory::Owned(Context::background(), *records, nodeID("web")));
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->IDs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(serve.Log().find("applied 0"), std::string::npos) << serve.Log();
}

TEST_F(Serve, AnEnrolmentIsAnsweredOnlyOnAQueueTheBrokerNamedForTheAsker) {
  std::string secret = issue("joiner");
  start();
  auto c = Context::background();
  auto m = machine();
  auto victim = must(link::Amqp::Dial(c, vhost->URL()));
  must(victim->DeclareQueue(c, "node.victim", true, false, false));
  link::Outgoing out;
  out.Exchange = "vesk";
  out.RoutingKey = "enrol";
  out.Body = must(link::Write(must(m->Request("joiner", secret))));
  out.Properties.ReplyTo = "node.victim";
  out.Properties.CorrelationID = "to-the-victim";
  must(victim->Publish(c, out));
  ASSERT_TRUE(
      waitLog("refusing an enrolment that asks to be answered at \"node.victim\": answers go only to a queue "
              "the broker named for the asking machine\n"))
      << serve.Log();
  must(victim->Consume(c, "node.victim"));
  EXPECT_FALSE(must(victim->Receive(c, 500ms)));
  EXPECT_EQ(tokenState(secret), "false -");  // not acted on

  // The broker's direct reply-to is a queue it named for the asker: answered there.
  auto asker = must(link::Amqp::Dial(c, vhost->URL()));
  must(asker->ConsumeAcked(c, "amq.rabbitmq.reply-to"));
  out.Properties.ReplyTo = "amq.rabbitmq.reply-to";
  out.Properties.CorrelationID = "direct";
  must(asker->Publish(c, out));
  auto got = must(asker->Receive(c, 10s));
  ASSERT_TRUE(got) << serve.Log();
  EXPECT_EQ(got->Properties.CorrelationID, "direct");
  EXPECT_TRUE(must(link::ReadEnrolReply(got->Body)).Accepted) << got->Body;
  victim->Close();
  asker->Close();
}

TEST_F(Serve, ABodyLargerThanServeReadsIsRefusedByItsAnnouncedSize) {
  auto c = Context::background();
  auto bus = must(link::Amqp::Dial(c, vhost->URL()));
  std::string q = must(bus->DeclareQueue(c, "", false, true, true));
  must(bus->Consume(c, q));
  bus->SetLargestBody(1000);
  link::Outgoing big{.RoutingKey = q, .Body = std::string(300000, 'x')};
  link::Outgoing small{.RoutingKey = q, .Body = std::string(1000, 'y')};
  must(bus->Publish(c, big));
  must(bus->Publish(c, small));
  auto first = must(bus->Receive(c, 10s));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Unread);
  EXPECT_EQ(first->Size, 300000u);
  EXPECT_EQ(first->Body, "");
  must(bus->Ack(first->Tag));
  // The frames after it are read as the next message, whole.
  auto second = must(bus->Receive(c, 10s));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Unread);
  EXPECT_EQ(second->Body, small.Body);
  bus->Close();
}

TEST_F(Serve, ARekeyIsBelievedOnlyWithTheNodesOwnKey) {
  start();
  auto m = joined("hub", key('0'));
  link::Tunnel tunnel{
      .Interface = "wg0", .Port = 51820, .Address = "10.9.0.1/24", .Range = "10.9.0.0/24", .PublicKey = key('t')};
  auto stranger = must(secrets::MakeSigningPair());
  auto forged = must(m->Rekey("hub", key('0'), key('t'), tunnel, &stranger.Private));
  must(m->Report(Context::background(), link::Report{.Node = "hub", .Rekey = forged}));
  ASSERT_TRUE(waitLog("could not record \"hub\"'s report: hub's rekey is not signed by hub's identity key; refused"))
      << serve.Log();
  EXPECT_EQ(overlayKey("hub"), key('0'));

  // Signed, and still refused: a key that is no WireGuard key, a range wider than the vesk's, an
  // address another node has.
  ok({"node", "add", "other"});
  inv->exec("update node set overlay_address = '10.9.0.7' where name = 'other'");
  link::Tunnel wide = tunnel, taken = tunnel, keyless = tunnel;
  wide.Range = "0.0.0.0/0";
  taken.Address = "10.9.0.7/24";
  keyless.PublicKey = "not a key; breaks everyone";
  struct Case {
    link::Tunnel tunnel;
    std::string log;
  };
  for (const Case& c : {Case{wide,
                             "hub's rekey is refused: the tunnel on \"wg0\" is refused: the range \"0.0.0.0/0\" "
                             "is not inside the vesk's overlay range 10.9.0.0/16 (VESK_OVERLAY_CIDR)"},
                        Case{taken,
                             "hub's rekey was not recorded: the found tunnel's address 10.9.0.7 is other's on the "
                             "overlay"},
                        Case{keyless,
                             "hub's rekey is refused: the overlay key \"not a key; breaks everyone\" is not a "
                             "WireGuard public key"}}) {
    auto signed_ = must(m->Rekey("hub", key('0'), c.tunnel.PublicKey, c.tunnel));
    must(m->Report(Context::background(), link::Report{.Node = "hub", .Rekey = signed_}));
    EXPECT_TRUE(waitLog("could not record \"hub\"'s report: " + c.log)) << serve.Log();
    EXPECT_EQ(overlayKey("hub"), key('0'));
  }
  // A machine joining with a tunnel whose range would route everything: refused, token untouched.
  std::string secret = issue("wide");
  auto joining = machine();
  auto req = must(joining->Request("wide", secret, key('u')));
  req.Tunnel = wide;
  req.Tunnel->PublicKey = key('u');
  auto refused = must(joining->Enrol(Context::background(), req, 10s));
  EXPECT_FALSE(refused.Accepted);
  EXPECT_TRUE(waitLog("refusing enrolment for \"wide\": the tunnel on \"wg0\" is refused: the range \"0.0.0.0/0\""))
      << serve.Log();
  EXPECT_EQ(tokenState(secret), "false -");

  auto good = must(m->Rekey("hub", key('0'), key('t'), tunnel));
  must(m->Report(Context::background(), link::Report{.Node = "hub", .Applied = {"x"}, .Rekey = good}));
  ASSERT_TRUE(waitLog("hub took over the tunnel on \"wg0\": its overlay key is the tunnel's now\n")) << serve.Log();
  EXPECT_EQ(overlayKey("hub"), key('t'));
  // A report carrying a rekey records only the rekey.
  EXPECT_FALSE(doing("hub").has_value());
}

// serve's loop run directly over an inventory reached through a relay the test can cut.
class Window : public Serve {
 protected:
  void SetUp() override {
    Serve::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    relay = std::make_unique<testsupport::Relay>(std::stoi(std::getenv("VESK_TEST_PG_PORT")));
    std::string conninfo = must(envfile::WithPort(inv->conninfo(), std::to_string(relay->port())));
    relayed = std::make_unique<inventory::Inventory>(must(store::Store::OpenWith("inventory", {conninfo, "relayed"})));
    ids = std::make_unique<identity::Identity>(id->open("identity"));
  }
  void TearDown() override {
    stopLoop();
    Serve::TearDown();
    relayed.reset();
    relay.reset();
  }
  void startLoop(Duration giveUp = {}, Duration again = {}) {
    loopCtx.emplace(Context::background().withCancel());
    bus = must(link::ConnectTo(*loopCtx, vhost->URL(), "VESK_BROKER_AMQP"));
    enrolment.Inventory = relayed.get();
    enrolment.Identity = ids.get();
    server = std::make_unique<link::Server>(*bus, &enrolment, &enrolment, serve.Out());
    server->SetGiveUp(giveUp);
    server->SetAgain(again);
    loop = std::thread([this] { loopResult = server->Serve(*loopCtx); });
    ASSERT_TRUE(waitLog("consuming what nodes say"));
  }
  Duration stopLoop() {
    if (!loop.joinable()) return {};
    auto t0 = Context::Clock::now();
    loopCtx->cancel();
    loop.join();
    auto took = Context::Clock::now() - t0;
    bus->Close();
    return took;
  }
  size_t count(const std::string& text) {
    std::string log = serve.Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<testsupport::Relay> relay;
  std::unique_ptr<inventory::Inventory> relayed;
  std::unique_ptr<identity::Identity> ids;
  Enrolment enrolment;
  std::optional<Context> loopCtx;
  std::unique_ptr<link::Amqp> bus;
  std::unique_ptr<link::Server> server;
  std::thread loop;
  Status loopResult;
};

TEST_F(Window, AHeldReportOutlivesAStopAndIsRecordedByTheNextServe) {
  ok({"node", "add", "w1"});
  std::string secret = issue("w9");
  startLoop();
  auto m = machine();
  relay->Cut();
  must(m->Report(Context::background(), link::Report{.Node = "w1", .Applied = {"a"}, .Declared = "d1"}));
  ASSERT_TRUE(
      waitLog("could not keep \"w1\"'s report of declaration \"d1\" yet; holding it to try again: not now, try again"))
      << serve.Log();
  // An enrolment is never held: while the store is away the machine is told to ask again.
  auto joining = machine();
  auto told = must(joining->Enrol(Context::background(), must(joining->Request("w9", secret)), 10s));
  EXPECT_FALSE(told.Accepted);
  EXPECT_TRUE(told.TryAgain);
  EXPECT_EQ(tokenState(secret), "false -");
  EXPECT_EQ(server->Held(), 1u);
  EXPECT_LT(stopLoop(), Duration(5s));  // what SIGINT and SIGTERM do: cancel serve's context
  EXPECT_TRUE(loopResult);

  relay->Restore();
  startLoop();
  ASSERT_TRUE(waitLog("\"w1\" applied 1 resource(s)\n")) << serve.Log();
  EXPECT_EQ(doing("w1")->Declared, "d1");
  EXPECT_EQ(count("LOST"), 0u);
}

TEST_F(Window, AStoreAwayPastTheBoundLosesWithALoudLineAndServeGoesOn) {
  ok({"node", "add", "w2"});
  startLoop(2s, 200ms);
  auto m = machine();
  relay->Cut();
  must(m->Report(Context::background(), link::Report{.Node = "w2", .Applied = {"a"}, .Declared = "d1"}));
  ASSERT_TRUE(
      waitLog("LOST \"w2\"'s report of declaration \"d1\": the store has not come back in 2s: not now, try again", 15s))
      << serve.Log();
  relay->Restore();
  must(m->Report(Context::background(), link::Report{.Node = "w2", .Applied = {"a", "b"}, .Declared = "d2"}));
  ASSERT_TRUE(waitLog("\"w2\" applied 2 resource(s)\n")) << serve.Log();
  EXPECT_EQ(doing("w2")->Declared, "d2");
  EXPECT_EQ(server->Held(), 0u);
}

// 500 machines keep reporting while the store is away for 30 s: when it is back, every node's
// last report is the last one it sent, none is recorded twice, and nothing is lost.
TEST_F(Window, FiveHundredNodesReportingThroughAnOutageLoseNothing) {
  constexpr int kNodes = 500, kRounds = 6;
  for (int i = 0; i < kNodes; ++i) must(inventory::AddNode(Context::background(), *records, "r" + std::to_string(i)));
  startLoop();
  std::vector<std::unique_ptr<testsupport::StandInMachine>> machines;
  for (int i = 0; i < 10; ++i) machines.push_back(machine());  // 50 nodes on each connection
  auto round = [&](int k) {
    for (int i = 0; i < kNodes; ++i) {
      std::vector<std::string> applied;
      for (int j = 0; j < k; ++j) applied.push_back("res-" + std::to_string(j));
      must(machines[i % machines.size()]->Report(
          Context::background(),
          link::Report{.Node = "r" + std::to_string(i), .Applied = applied, .Declared = "d" + std::to_string(k)}));
    }
  };
  round(1);
  ASSERT_TRUE(waitSQL("select count(*) = 500 from node_report", 60s)) << serve.Log();
  relay->Cut();
  for (int k = 2; k < kRounds; ++k) {  // rounds 2 to 5 while the store is away, over 30 s
    round(k);
    std::this_thread::sleep_for(7500ms);
  }
  relay->Restore();
  round(kRounds);
  ASSERT_TRUE(waitSQL("select count(*) = 500 from node_report where applied = 6 and declared = 'd6'", 120s))
      << inv->exec("select count(*) from node_report where declared = 'd6'").text(0, 0);
  EXPECT_EQ(count("LOST"), 0u);
  // More reports waited than the table holds: the rest stayed with the broker.
  EXPECT_GT(count("could not keep"), link::kHeldMaximum);
  // One log line per recorded report: no node's report of one round is recorded twice.
  std::string log = serve.Log();
  std::regex line(R"re("(r\d+)" applied (\d) resource\(s\))re");
  std::set<std::string> seen;
  size_t twice = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    if (!seen.insert((*it)[1].str() + "/" + (*it)[2].str()).second) ++twice;
  }
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(server->Held() + server->Waiting(), 0u);
}

}  // namespace
}  // namespace vesk::controller

namespace vesk::controller {
namespace {

// The value of one sample line of the metrics text ("name{labels} value"), or -1 without it.
double sample(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

TEST_F(Serve, MetricsCountWhatServeDidAndATakenAddressStopsServeBeforeItConsumes) {
  start({"--metrics", "127.0.0.1:0"});
  std::smatch at;
  std::string log = serve.Log();
  ASSERT_TRUE(std::regex_search(log, at, std::regex(R"( metrics on http://127\.0\.0\.1:(\d+)/metrics\n)"))) << log;
  const int port = std::stoi(at[1]);
  auto scrape = [port] {
    httplib::Client c("127.0.0.1", port);
    auto res = c.Get("/metrics");
    return res && res->status == 200 ? res->body : std::string();
  };

  auto m = joined("web", key('o'));
  inv->exec("update node set sent = 'd2' where name = 'web'");
  must(m->Report(Context::background(), link::Report{.Node = "web", .Applied = {"a"}, .Declared = "d2"}));
  must(m->Report(Context::background(), link::Report{.Node = "web", .Applied = {"a"}, .Declared = "d1"}));
  must(m->Raw(Context::background(), "report", "{not json"));
  ASSERT_TRUE(waitLog("a report could not be read")) << serve.Log();
  auto before = std::chrono::system_clock::now();
  std::string text = scrape();
  EXPECT_EQ(sample(text, R"(vesk_serve_enrolments_total{answer="accepted"})"), 1) << text;
  EXPECT_EQ(sample(text, R"(vesk_serve_messages_taken_total{kind="enrolment"})"), 1) << text;
  EXPECT_EQ(sample(text, R"(vesk_serve_messages_taken_total{kind="report"})"), 1) << text;
  EXPECT_EQ(sample(text, R"(vesk_serve_messages_set_aside_total{kind="report"})"), 1) << text;
  EXPECT_EQ(sample(text, R"(vesk_serve_messages_dropped_total{kind="report"})"), 1) << text;
  EXPECT_EQ(sample(text, R"(vesk_serve_messages_lost_total{kind="report"})"), 0) << text;
  EXPECT_EQ(sample(text, "vesk_serve_messages_held"), 0) << text;
  EXPECT_EQ(sample(text, "vesk_serve_store_away_seconds"), 0) << text;
  double last = sample(text, "vesk_serve_last_report_timestamp_seconds");
  EXPECT_GT(last, std::chrono::duration<double>(before.time_since_epoch()).count() - 60) << text;

  // The text is what a Prometheus server reads.
  if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
    std::string file = ::testing::TempDir() + "/metrics.txt";
    std::ofstream(file) << text;
    EXPECT_EQ(std::system(("promtool check metrics < " + file + " >/dev/null 2>&1").c_str()), 0) << text;
  } else {
    std::cout << "promtool is not installed: the text is checked only by the lines above\n";
  }

  // A second serve on the same metrics address ends before it consumes anything.
  std::ostringstream out2, err2;
  std::vector<std::string> args{"serve", "--metrics", "127.0.0.1:" + std::to_string(port)};
  Status second = dispatch(Context::background(), args, out2, err2);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().text().find("serve cannot offer its metrics: cannot listen on 127.0.0.1:"),
            std::string::npos)
      << second.error().text();
  EXPECT_EQ(out2.str().find("consuming"), std::string::npos) << out2.str();
  args = {"serve", "--metrics", "nowhere"};
  EXPECT_FALSE(dispatch(Context::background(), args, out2, err2).has_value());
}

}  // namespace
}  // namespace vesk::controller

namespace vesk::controller {
namespace {

// The metrics page reads no request body it cannot bound, whatever a client sends.
TEST_F(Serve, TheMetricsPageRefusesBodiesItCannotBoundUnread) {
  start({"--metrics", "127.0.0.1:0"});
  std::smatch at;
  std::string log = serve.Log();
  ASSERT_TRUE(std::regex_search(log, at, std::regex(R"( metrics on http://127\.0\.0\.1:(\d+)/metrics\n)"))) << log;
  const int port = std::stoi(at[1]);
  auto exchange = [port](const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return got.substr(0, got.find("\r\n"));
  };
  const std::string post = "POST /metrics HTTP/1.1\r\nHost: x\r\n";
  EXPECT_EQ(exchange(post + "Transfer-Encoding: chunked\r\n\r\n100000\r\n" + std::string(4096, 'x')),
            "HTTP/1.1 411 Length Required");
  EXPECT_EQ(exchange(post + "Content-Encoding: gzip\r\nContent-Length: 4\r\n\r\n\x1f\x8b\x08\x00"),
            "HTTP/1.1 415 Unsupported Media Type");
  EXPECT_EQ(exchange(post + "Content-Length: 5000000\r\n\r\n"), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(exchange("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace vesk::controller
