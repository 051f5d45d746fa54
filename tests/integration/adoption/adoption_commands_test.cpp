// take, converge and adopt as an operator runs them against a real inventory (and the real
// broker where an act sends): what they print, what they refuse, and what they leave recorded;
// the declaration an adopted node is sent; what serve stores of an adopted node's report; and
// the adoption lines of `node show`.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "agent/agent.h"
#include "controller/adoption.h"
#include "controller/commands.h"
#include "db/testdb.h"
#include "identity/identity.h"
#include "integration/controller/commands.h"
#include "inventory/adoption.h"
#include "inventory/holds.h"
#include "inventory/inventory.h"
#include "inventory/nodes.h"
#include "inventory/reports.h"
#include "inventory/tunnels.h"

namespace vesk::controller {
namespace {

using json = nlohmann::json;
using testsupport::must;

// Gives "" when the variable is not set, which withBroker takes to mean that there is no broker to
// test against.
std::string amqpURL() {
  const char* v = std::getenv("VESK_TEST_AMQP");
  return v ? v : "";
}

// Every test that is not skipped starts from the same two nodes: old, adopted, with app and db
// assigned, and conv1, converged, with db assigned. lib is assigned to neither and reaches old
// through app's requirement; nftables is registered but assigned to no node, so a converge has to
// bring it in.
class Adoption : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // GoogleTest still calls TearDown after a skip in SetUp, so dir stays empty and agent null
    // here, and TearDown checks both.
    if (IsSkipped()) return;
    // Clears the plain, _FILE and _PORT forms, so that broker settings from the surrounding
    // environment do not reach the commands. withBroker sets the plain form again for the test
    // that sends.
    for (std::string suffix : {"", "_FILE", "_PORT"}) env.unset("VESK_BROKER_AMQP" + suffix);
    dir = ::testing::TempDir() + "adoption-" + inv->name();
    std::filesystem::create_directories(dir);
    {
      // The inner scope destroys this inventory before the first command runs. What
      // registerProvided prints goes to a stream nobody reads.
      inventory::Inventory seeding(inv->open());
      std::ostringstream quiet;
      must(registerProvided(Context::background(), seeding, quiet));
    }
    // Of the four manifests this one alone has a "filtering" section. That is what lets converge
    // pick it to load the filter, and why `--filter db` is refused further down.
    module("nftables", R"({"module":"nftables","version":"1","filtering":{"into":"/etc/nftables.conf"},
      "resources":[{"id":"nft","type":"package","package":"nftables"}]})");
    // lib is here to be required: app names lib-socket, so assigning app puts lib on the node with
    // no assignment of its own.
    module("lib", R"({"module":"lib","version":"1","provides":["lib-socket"],
      "serves":{"lib-socket":{"path":"/run/lib.sock"}},
      "resources":[{"id":"lib-conf","type":"file","path":"/etc/lib.conf","content":"lib\n"}]})");
    // The two ports test different mappings. 8080 names no machine port, so one is given to it
    // (20000 in the declaration); 9090 is guarded but published as 9191, so the guard has to drop
    // 9191, the machine side, not 9090.
    module("app", R"({"module":"app","version":"1","requires":["lib-socket"],"guards":[9090],
      "listens":[{"port":8080,"from":"vesk","why":"its web page"}],
      "resources":[{"id":"web","type":"container","image":"registry.example.org/app:1","ports":["8080","9191:9090"]}]})");
    // Two resources, so that the order inside the "untaken" list shows. Port 5432 is declared from
    // the vesk and also appears in the reach list below, which lets the preview tie a reachable
    // line to the module that declares it.
    module("db", R"({"module":"db","version":"1","listens":[{"port":5432,"from":"vesk"}],
      "resources":[{"id":"db-conf","type":"file","path":"/etc/db.conf","content":"d\n"},
                   {"id":"pg","type":"container","image":"registry.example.org/pg:15","ports":["5432"]}]})");
    // Unique node names: the broker is shared by every test.
    tag = inv->name().substr(inv->name().size() - 8);
    std::replace(tag.begin(), tag.end(), '_', '-');  // node names take dashes, not underscores
    old = "old-" + tag;
    // Without --adopted a node starts out converged, as conv1 does on the next line.
    ok({"node", "add", old, "--adopted"});
    ok({"node", "add", "conv1"});
    ok({"assign", old, "app"});
    ok({"assign", old, "db"});
    ok({"assign", "conv1", "db"});
  }
  // Runs after skipped and failed tests too. The result of Leave is dropped, so a broker that is
  // already gone does not turn a passing test into a failing one.
  void TearDown() override {
    if (agent) (void)agent->Leave(Context::background());
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  void module(const std::string& name, const std::string& manifest) {
    std::string path = dir + "/" + name + ".json";
    // The stream is a temporary, destroyed at the end of this statement, so the manifest is
    // flushed and closed before `module add` reads it.
    std::ofstream(path) << manifest;
    ok({"module", "add", path});
  }
  // Reads the first column of the first row, so the statement has to return at least one row; the
  // aggregates and counts used here do so even when nothing matches.
  std::string q(const std::string& sql) { return inv->exec(sql).text(0, 0); }
  // Every take recorded on any node, as "node:module" pairs sorted by node and then module, for
  // example "old-x:app,old-x:db". string_agg gives NULL over no rows, and coalesce turns that into
  // "", so "nothing taken" compares as an empty string.
  std::string taken() {
    return q(
        "select coalesce(string_agg(n.name || ':' || t.module, ',' order by n.name, t.module), '') "
        "from taken t join node n on n.id = t.node");
  }
  std::string idOf(const std::string& node) {
    return inv->exec("select id from node where name = $1", {node}).text(0, 0);
  }
  // The node reported on exactly what it was last sent, and what it found and is reached on.
  void reported(const std::vector<adoption::Reach>& reach, const std::vector<adoption::Held>& held = {},
                const std::string& firewall = "ufw") {
    inventory::Inventory i(inv->open());
    auto ctx = Context::background();
    const std::string id = idOf(old);
    // The digest sent and the digest applied below must be the same "d1". converge refuses a node
    // that has not reported on the declaration it was last sent, as
    // BadInputIsRefusedAndChangesNothing shows for a node where this helper has not run.
    must(inventory::RecordSent(ctx, i, id, "d1"));
    inventory::Doing d;
    d.Outcome = "applied";
    d.Declared = "d1";
    must(inventory::RecordDoing(ctx, i, id, d));
    must(inventory::RecordAdoption(ctx, i, id, held, firewall, reach));
  }
  // One listener for each way a preview treats a line: ssh, which stays open; a published
  // container port, which closes if nothing lets it through; and a loopback one, which is left
  // out.
  const std::vector<adoption::Reach> reach = {
      {"tcp", "0.0.0.0", 22, "sshd"},
      {"tcp", "0.0.0.0", 5432, "docker-proxy", true, 5432},
      {"tcp", "127.0.0.1", 6379, "redis-server"},
  };
  // The digest a preview printed.
  static std::string digestIn(const std::string& out) {
    // The marker is 11 characters long (a line feed, two spaces, "preview" and a space), so the 12
    // characters of the digest start at offset 11. Output without a preview gives "", which the
    // size checks in the tests catch.
    auto at = out.find("\n  preview ");
    return at == std::string::npos ? "" : out.substr(at + 11, 12);
  }
  bool withBroker() {
    if (amqpURL().empty()) return false;
    env.set("VESK_BROKER_AMQP", amqpURL());
    ok({"identity", "show"});
    identity::Identity ids(id->open("identity"));
    signer = must(ids.Active(Context::background())).Public;
    agent = must(testsupport::StandInAgent::Start(Context::background(), amqpURL(), old, signer));
    return true;
  }

  std::string dir, tag, old, signer;
  // Null unless withBroker ran. A test that makes the agent leave early also resets this, so that
  // TearDown does not make it leave twice.
  std::unique_ptr<testsupport::StandInAgent> agent;
};

// Each case must fail with exactly this sentence and print nothing else. Some pin which check
// answers: conv1 is refused as converged although a digest is given, and old is refused for its
// missing report before any preview is printed.
TEST_F(Adoption, BadInputIsRefusedAndChangesNothing) {
  const std::string before = taken();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"take", old}, "take <node> <module>"},
      {{"take", "ghost", "app"}, "no node of that name: ghost"},
      {{"take", old, "ghost"}, "no module of that name: ghost"},
      {{"take", old, "nftables"},
       "that module is not assigned to the node: nftables is not on " + old + "; assign it first"},
      {{"take", "conv1", "db"}, "the node is converged, so every module on it is taken already: conv1"},
      {{"converge"}, "converge <node> [--yes <digest>] [--filter nftables]"},
      {{"converge", "ghost"}, "no node of that name: ghost"},
      {{"converge", "conv1", "--yes", "0123456789ab"}, "conv1 is converged already; there is nothing to flip"},
      {{"converge", old},
       old +
           " has not reported on the declaration it was last sent, so what it says is reachable may not be the "
           "machine as it is: run `push " +
           old + " --wait 2m` and converge once it has applied"},
      {{"adopt"}, "adopt <node>"},
      {{"adopt", "ghost"}, "no node of that name: ghost"},
      {{"adopt", old}, old + " is adopted already"},
  };
  for (const auto& c : cases) {
    Ran r = run(c.args);
    EXPECT_EQ(r.error(), c.error) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  EXPECT_EQ(taken(), before);
  // Refusals of converge and adopt could also have moved a node's mode, so both flags are compared
  // with what SetUp left.
  EXPECT_EQ(q("select string_agg(name || '=' || adopted::text, ',' order by name) from node"),
            "conv1=false," + old + "=true");
}

TEST_F(Adoption, TakeCutsOneModuleOverAndOutlivesTheAssignment) {
  // lib runs here only because app requires it.
  EXPECT_EQ(run({"take", old, "lib"}).error(), "that module is not assigned to the node: lib runs on " + old +
                                                   " because required by app — assign it to " + old + " to take it");
  // Two held things belong to app and one to db, so each take below shows that it lists its own
  // module's things and leaves out the other's.
  reported(reach, {{"c1", "app", "container", "legacy-app", std::nullopt, "", ""},
                   {"f1", "app", "file", "/etc/app.ini", std::nullopt, "", "/var/lib/kept/app.ini"},
                   {"f2", "db", "file", "/etc/db.conf", std::nullopt, "", ""}});
  EXPECT_EQ(ok({"take", old, "app"}), "app is taken on " + old +
                                          "; the next push replaces what the node found and holds for it:\n"
                                          "  container legacy-app (c1)\n"
                                          "  file /etc/app.ini (f1)\n"
                                          "  run `push " +
                                          old + "` to cut it over\n");
  // Taking it again changes nothing; unassigning keeps it taken.
  ok({"take", old, "app"});
  EXPECT_EQ(ok({"take", old, "db"}), "db is taken on " + old +
                                         "; the next push replaces what the node found and holds for it:\n"
                                         "  file /etc/db.conf (f2)\n  run `push " +
                                         old + "` to cut it over\n");
  // A take is a record of its own, not part of the assignment, so db stays in the list after it is
  // unassigned.
  ok({"unassign", old, "db"});
  EXPECT_EQ(taken(), old + ":app," + old + ":db");
}

TEST_F(Adoption, TheDeclarationOfAnAdoptedNode) {
  ok({"take", old, "app"});
  // `plan` prints the declaration without sending it, so this test needs no broker.
  const std::string text = ok({"plan", old, "--json"});
  std::ifstream golden(std::string(VESK_TESTDATA) + "/adopted_declaration.json");
  // Compares the text byte for byte, so a change in key order or spacing fails as well. The checks
  // that follow repeat the parts that matter, so a failure says which rule broke.
  EXPECT_EQ(text, std::string(std::istreambuf_iterator<char>(golden), {}));
  json doc = json::parse(text);
  // Openings first, then the guard for the taken app, then the modules; "untaken" lists db's and
  // lib's resources in composition order, never the adoption's own.
  std::vector<std::string> ids;
  for (const auto& r : doc["resources"]) ids.push_back(r["id"].get<std::string>());
  EXPECT_EQ(ids,
            (std::vector<std::string>{"adoption.opening-tcp-20000-forwarded", "adoption.opening-tcp-20001-forwarded",
                                      "adoption.guard-package", "adoption.guard", "adoption.guard-unit",
                                      "adoption.guard-running", "lib-conf", "web", "db-conf", "pg"}));
  // Taking app does not take lib, although app requires it: lib-conf is still listed as untaken.
  EXPECT_EQ(doc["adoption"],
            json::parse(R"({"taken": ["app"], "untaken": {"db": ["db-conf", "pg"], "lib": ["lib-conf"]}})"));
  // The vesk gave app's 8080 and db's 5432 machine ports of their own; the openings follow them.
  EXPECT_EQ(doc["resources"][0], json::parse(R"({"id": "adoption.opening-tcp-20000-forwarded", "type": "opening",
    "port": 20000, "protocol": "tcp", "from": "vesk", "path": "forwarded", "to": 8080})"));
  // The guard refuses app's vesk port and the machine side of its guarded 9090, sorted; db is
  // not taken, so its port is left to the firewall the machine has.
  EXPECT_NE(doc["resources"][3]["content"].get<std::string>().find("tcp dport { 9191, 20000 } drop\n"),
            std::string::npos)
      << doc["resources"][3];
  EXPECT_EQ(doc["declaration"], 1);
  // The three keys are "declaration", "adoption" and "resources". Another key at the top level
  // fails here.
  EXPECT_EQ(doc.size(), 3u);
}

// The digest ties a --yes to the preview the operator read. If the node's report changes in
// between, the old digest no longer matches, and the command prints the new preview and stops.
TEST_F(Adoption, PreviewThenAStaleDigestIsRefusedAndNothingIsRecorded) {
  reported(reach);
  std::string first = ok({"converge", old});
  const std::string digest = digestIn(first);
  // An ASSERT, because the rest of the test passes this digest back to converge.
  ASSERT_EQ(digest.size(), 12u) << first;
  EXPECT_NE(
      first.find("    tcp/22 sshd                                  stays open — ssh is never closed\n"
                 "    tcp/5432 docker-proxy (published, container port 5432) WILL CLOSE — declared by db from the "
                 "vesk, and this node knows no vesk addresses\n"),
      std::string::npos)
      << first;
  EXPECT_EQ(first.find("6379"), std::string::npos);  // loopback is not previewed
  // The list covers more than the assignments: lib comes in through app's requirement, and
  // nftables because converging assigns it.
  EXPECT_NE(first.find("  the flip takes:\n    app\n    db\n    lib\n    nftables\n"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("\n\n  preview " + digest + "\n\nNothing has changed. Run `converge " + old + " --yes " +
                              digest + "` to do it.\n"))
      << first;
  // Previewing twice over the same state gives the same digest, so time passing between two
  // previews does not by itself make one stale.
  EXPECT_EQ(digestIn(ok({"converge", old})), digest);

  // A new report that changes one reachable line changes the digest; the old one is refused.
  auto moved = reach;
  // Moves the published port from 5432 to 5433 and leaves the rest of the account as it was.
  moved[1].Port = 5433;
  reported(moved);
  const std::string before = taken();
  Ran stale = run({"converge", old, "--yes", digest});
  // The refused run prints the current preview too, so the new digest is read from its output.
  const std::string now = digestIn(stale.out);
  ASSERT_EQ(now.size(), 12u) << stale.out;
  EXPECT_NE(now, digest);
  EXPECT_EQ(stale.error(), "what converging " + old + " would do has changed since preview " + digest + " (it is now " +
                               now + "): read the preview above, and run `converge " + old + " --yes " + now +
                               "` if it is what you want");
  // After a refusal the output ends at the digest; the "Nothing has changed" line belongs to a
  // plain preview.
  EXPECT_TRUE(stale.out.ends_with("\n\n  preview " + now + "\n\n")) << stale.out;
  // Not even a digest of another shape gets further.
  EXPECT_NE(run({"converge", old, "--yes", std::string(64, 'a')}).error().find("has changed since preview"),
            std::string::npos);
  EXPECT_EQ(taken(), before);
  EXPECT_EQ(q("select adopted::text from node where name = '" + old + "'"), "true");
  // Converging would assign nftables to the node, so a refusal must leave no such assignment
  // behind.
  EXPECT_EQ(q("select count(*) from assignment a join node n on n.id = a.node where n.name = '" + old +
              "' and a.module = 'nftables'"),
            "0");
}

// The cases differ in where they stop. A partial or an old account still gives a preview and is
// refused at --yes; a held container and a bad filter module are refused before that, with no
// --yes given.
TEST_F(Adoption, TheFlipIsRefusedOnAnAccountItCannotTrust) {
  // Only loopback listeners: the account is partial.
  reported({{"tcp", "127.0.0.1", 6379}, {"tcp", "[::1]", 22}});
  std::string out = ok({"converge", old});
  EXPECT_NE(out.find("    nothing reported — this account looks partial, and the flip is refused on it\n"),
            std::string::npos);
  // Passes the digest of the preview just printed, so the refusal comes from the account itself
  // and not from a stale digest.
  Ran partial = run({"converge", old, "--yes", digestIn(out)});
  EXPECT_TRUE(partial.error().starts_with(old + " says nothing is reachable on it, which no machine that is up"))
      << partial.error();

  // An account older than fifteen minutes.
  reported(reach);
  // Twenty minutes is over the limit of fifteen, and the message gives both figures as 20m0s and
  // 15m0s.
  inv->exec("update node set adoption_reported = now() - interval '20 minutes' where name = $1", {old});
  Ran aged = run({"converge", old, "--yes", digestIn(ok({"converge", old}))});
  EXPECT_TRUE(aged.error().starts_with(old + " last said what is reachable on it 20m0s ago, and the flip"))
      << aged.error();
  EXPECT_NE(aged.error().find("newer than 15m0s: wait for its next report"), std::string::npos);

  // A found container of a module that runs here is taken on its own.
  reported(reach, {{"c1", "db", "container", "legacy-pg", std::nullopt, "", ""}});
  EXPECT_EQ(run({"converge", old}).error(),
            old +
                " still holds what it found, and a service is taken on its own, never by the flip:\n  db holds the "
                "found container legacy-pg — take " +
                old + " db once its data has moved");

  // The filter module must exist and load a filter.
  reported(reach);
  EXPECT_EQ(run({"converge", old, "--filter", "ghost"}).error(),
            "no module of that name: ghost — converging assigns it to load the vesk's filter; name another with "
            "--filter");
  EXPECT_EQ(run({"converge", old, "--filter", "db"}).error(),
            "db loads no filter of the vesk's; name a module that does with --filter");
  EXPECT_EQ(q("select adopted::text from node where name = '" + old + "'"), "true");
  EXPECT_EQ(taken(), "");
}

// Follows one node through the whole cycle on a real broker: take, converge, adopt, then converge
// again with nobody there to receive it.
TEST_F(Adoption, ConvergeThenAdoptAgain) {
  if (!withBroker()) {
    // Where the services are required, a missing broker is a failure, so a misconfigured run
    // cannot pass by skipping. Elsewhere the test is skipped.
    if (testsupport::servicesRequired()) GTEST_FAIL() << "VESK_TEST_AMQP is not set";
    GTEST_SKIP() << "VESK_TEST_AMQP is not set (run under scripts/test)";
  }
  // app is taken by hand first, so the flip has to report just what it added: "took db, nftables".
  ok({"take", old, "app"});
  reported(reach);
  const std::string preview = ok({"converge", old});
  const std::string digest = digestIn(preview);
  std::string out = ok({"converge", old, "--yes", digest});
  // The output of the flip is the same preview with its last line replaced by the result, so the
  // expected text is cut from the preview printed before.
  EXPECT_EQ(out, preview.substr(0, preview.find("\n\nNothing has changed.")) + "\n\n" + old +
                     " is converged; took db, nftables\n  sent: the host loads the vesk's filter and disables the "
                     "firewall it found\n");
  // Waits up to ten seconds for the declaration to arrive; the ASSERT after it guards the
  // dereference of sent.
  auto sent = must(agent->Next(Context::background(), std::chrono::seconds(10)));
  ASSERT_TRUE(sent);
  json doc = json::parse(sent->Document);
  // The "adoption" section belongs to adopted nodes. A converged one gets the "filtering" resource
  // instead, which the loop looks for.
  EXPECT_FALSE(doc.contains("adoption"));
  bool filtering = false;
  for (const auto& r : doc["resources"]) filtering = filtering || r["id"] == "filtering";
  EXPECT_TRUE(filtering) << sent->Document;
  // The flip also clears adoption_reported, so the account it was based on is gone and a later
  // converge needs a new report.
  EXPECT_EQ(q("select adopted::text || ' ' || (converged_at is not null)::text || ' ' || "
              "(adoption_reported is null)::text from node where name = '" +
              old + "'"),
            "false true true");
  // lib was in the preview's list but has no entry here: it is on the node as a requirement, not
  // by an assignment.
  EXPECT_EQ(taken(), old + ":app," + old + ":db," + old + ":nftables");

  // Back to adopted: nothing is un-taken, and the node is told at once.
  EXPECT_EQ(ok({"adopt", old}), old +
                                    " is adopted; what was taken on it stays taken\n  sent: the host unloads the "
                                    "vesk's filter and enables the firewall it found\n");
  auto again = must(agent->Next(Context::background(), std::chrono::seconds(10)));
  ASSERT_TRUE(again);
  EXPECT_EQ(json::parse(again->Document)["adoption"]["taken"], json::parse(R"(["app", "db", "nftables"])"));
  EXPECT_EQ(taken(), old + ":app," + old + ":db," + old + ":nftables");

  // A node with no queue is changed all the same and told to be pushed.
  must(agent->Leave(Context::background()));
  agent.reset();
  // Needed again because the first flip cleared the earlier account.
  reported(reach);
  const std::string d2 = digestIn(ok({"converge", old}));
  Ran unsent = run({"converge", old, "--yes", d2});
  // The command fails when it cannot send, yet the change stands: the last line of the test finds
  // the node converged. A failed status here does not mean that nothing was done.
  EXPECT_FALSE(unsent.status);
  EXPECT_NE(unsent.out.find(old + " is converged\n  and it could not be sent: run `push " + old + "`\n\n"),
            std::string::npos)
      << unsent.out;
  EXPECT_EQ(q("select adopted::text from node where name = '" + old + "'"), "false");
}

TEST_F(Adoption, TwoActsOnOneNodeAreSerialisedByTheHold) {
  // The hold is taken through an inventory of its own, apart from the one the command opens, as a
  // second operator would take it.
  inventory::Inventory other(inv->open());
  auto release = must(inventory::HoldNodes(Context::background(), other, {old}));
  Ran result;
  // The thread writes result, so it is read only after join.
  std::thread act([&] { result = run({"take", old, "app"}); });
  // Gives the command time to start and run into the hold; the empty list after it shows that it
  // has not got past.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(taken(), "");  // still waiting for the hold
  // Must come before join: the command waits for this hold, and join waits for the command.
  release();
  act.join();
  EXPECT_TRUE(result.status) << result.error();
  EXPECT_EQ(taken(), old + ":app");
}

// Checks each value twice, read back through the inventory's functions and as the raw columns, so
// an error made in both writing and reading cannot hide.
TEST_F(Adoption, WhatServeStoresOfAnAdoptedNodesReport) {
  inventory::Inventory i(inv->open());
  auto ctx = Context::background();
  const std::string id = idOf(old);
  // A report with nothing about adoption stores nothing.
  must(RecordAdoptionReport(ctx, i, id, link::Report{}));
  // adoption_reported stays NULL, so an empty report is not mistaken for an account that found
  // nothing.
  EXPECT_EQ(q("select (adoption_reported is null)::text from node where id = '" + id + "'"), "true");

  link::Report r;
  r.Node = old;
  // 1700000000 seconds after the epoch is 2023-11-14T22:13:20Z, the "since" in the stored JSON
  // below.
  r.Held = {{"c1", "app", "container", "legacy-app", std::chrono::system_clock::from_time_t(1700000000), "edited",
             "/var/lib/kept/c1"}};
  // Machine port 80 is published from container port 8080, with no process name. The empty name is
  // left out of the stored JSON.
  r.Reachable = {{"tcp", "0.0.0.0", 80, "", true, 8080}};
  r.Tunnel = link::CarriedTunnel{"wg0", 51820, "10.9.0.0/24", 3, "taken", "", "/var/lib/kept/wg0.conf"};
  must(RecordAdoptionReport(ctx, i, id, r));
  auto carried = must(inventory::CarriedTunnelOf(ctx, i, old));
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->State, "taken");
  EXPECT_EQ(carried->Peers, 3);
  EXPECT_EQ(carried->Kept, "/var/lib/kept/wg0.conf");
  auto a = must(inventory::AdoptionOf(ctx, i, old));
  // An ASSERT, because the next line reads the first element.
  ASSERT_EQ(a.Held.size(), 1u);
  EXPECT_EQ(a.Held[0],
            (adoption::Held{"c1", "app", "container", "legacy-app", std::chrono::system_clock::from_time_t(1700000000),
                            "edited", "/var/lib/kept/c1"}));
  EXPECT_EQ(a.Reachable, (std::vector<adoption::Reach>{{"tcp", "0.0.0.0", 80, "", true, 8080}}));
  EXPECT_EQ(a.Firewall, "");  // none reported is stored as none
  EXPECT_TRUE(a.At);
  // PostgreSQL's jsonb prints keys by length and then by bytes: "id", "kept", "kind", "since", and
  // so on. The expected text follows that order, not the order of the fields in the struct. A
  // missing firewall is NULL in the column, although AdoptionOf gives it as "".
  EXPECT_EQ(
      q("select held::text || ' ' || reachable::text || ' ' || coalesce(firewall, 'NULL') from node where id = "
        "'" +
        id + "'"),
      R"([{"id": "c1", "kept": "/var/lib/kept/c1", "kind": "container", "since": "2023-11-14T22:13:20Z", )"
      R"("module": "app", "target": "legacy-app", "changed": "edited"}] )"
      R"([{"port": 80, "address": "0.0.0.0", "protocol": "tcp", "published": true, "container-port": 8080}] NULL)");
}

TEST_F(Adoption, NodeShowSaysWhatAnAdoptedNodeFoundAndHolds) {
  // A fixed time in place of the moment SetUp added the node, so that the expected line is known.
  inv->exec("update node set adopted_since = '2024-03-09T16:05:00Z' where name = $1", {old});
  std::string shown = ok({"node", "show", old});
  // The expected time goes through localSeconds so that it is in the local time zone, and the test
  // does not depend on the zone of the machine it runs on.
  const std::string since = localSeconds(must(parseTime("2024-03-09T16:05:00Z")));
  EXPECT_NE(shown.find("  mode              adopted since " + since +
                       "\n  taken             nothing yet\n  it has not yet said what it found\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(ok({"node", "show", "conv1"}).find("\n  mode              converged\n"), std::string::npos);

  ok({"take", old, "app"});
  // What the machine says is quoted where it is more than plain text: a line feed in it never
  // makes a line of its own.
  reported(reach,
           {{"c1", "app", "container", "legacy-app", std::nullopt, "changed", "/var/lib/kept/c1"},
            {"f1", "db", "file", "/etc/db.conf\n  holds file        /etc/shadow", std::nullopt, "", ""}},
           "table inet filter {\n}");
  // Set after reported has stored the account, so that the "as of" line shows a known time.
  inv->exec("update node set adoption_reported = '2024-03-09T16:10:00Z' where name = $1", {old});
  inventory::Inventory i(inv->open());
  auto ctx = Context::background();
  inventory::Tunnel t;
  t.Interface = "wg0";
  t.Unit = "wg-quick@wg0.service";
  t.Config = "/etc/wireguard/wg0.conf";
  t.Port = 51820;
  t.Address = "10.9.0.1/24";
  t.Range = "10.9.0.0/24";
  t.PublicKey = "8lGHcjmHcwi91R6mhhuZxWvWGKfRQFBUmiUDi3GzzCM=";
  // One peer, which the tunnel line counts as "1 peer(s)"; neither its key nor its address is
  // printed there.
  t.Peers = {{"1OV2O5c5x9AT82Z0wrn1cv8kKfJwzpDLOaKaJoFd4y4=", "10.9.0.2/32"}};
  must(inventory::RecordTunnel(ctx, i, idOf(old), t));
  // Recorded apart from the tunnel found above: that one gives the port, address and range, this
  // one its present state, the note and the kept original.
  inventory::Carried carried;
  carried.Interface = "wg0";
  // The state that brings out the TUNNEL DOWN warning with the command to run on the machine.
  carried.State = "down";
  carried.Note = "restarted by hand";
  carried.Kept = "/var/lib/kept/wg0.conf";
  must(inventory::RecordCarriedTunnel(ctx, i, idOf(old), carried));
  shown = ok({"node", "show", old});
  const std::string at = localSeconds(must(parseTime("2024-03-09T16:10:00Z")));
  // The block is matched as one string, so the order of the lines counts and nothing may stand
  // between them. c1 has a change and a kept original, hence its CHANGED mark and second line; f1
  // has neither and takes one line. The line feeds in the firewall text and in f1's path come out
  // as \n inside quotes.
  EXPECT_NE(shown.find("  mode              adopted since " + since +
                       "\n"
                       "  taken             app\n"
                       "  firewall found    \"table inet filter {\\n}\"\n"
                       "  tunnel found      wg0 on port 51820, 10.9.0.1/24 in 10.9.0.0/24, 1 peer(s)\n"
                       "                    TUNNEL DOWN: wg0 is stopped and the vesk's interface is not up — the "
                       "peers reach nothing. On the machine: systemctl start wg-quick@wg0\n"
                       "                    restarted by hand\n"
                       "                    its configuration's original kept at /var/lib/kept/wg0.conf\n"
                       "  holds container   legacy-app  c1, for app  — CHANGED by something other than the vesk\n"
                       "                    original kept at /var/lib/kept/c1\n"
                       "  holds file        \"/etc/db.conf\\n  holds file        /etc/shadow\"  f1, for db\n"
                       "  as of             " +
                       at + "\n"),
            std::string::npos)
      << shown;
}

}  // namespace
}  // namespace vesk::controller
