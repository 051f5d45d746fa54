// plan, assign and unassign as an operator runs them: what they print, what they refuse, and
// what they leave in the inventory.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "controller/commands.h"
#include "controller/planned.h"
#include "controller/stores.h"
#include "db/testdb.h"
#include "integration/controller/commands.h"
#include "inventory/holds.h"
#include "inventory/inventory.h"
#include "inventory/nodes.h"
#include "planning/planner.h"
#include "secrets/sealing.h"

namespace vesk::controller {
namespace {

using testsupport::must;

// Runs plan, assign and unassign against a small set of modules and nodes, checking the printed
// text, the errors and the rows left behind. Set-up writes each manifest to a scratch directory
// and adds it by command, so the tests start with modules known and nothing assigned. Assigning
// records the row first and then works out what the node would run, so an assignment can stay in
// place beside an error. Planning also writes: it makes the credentials a requirement needs and
// keeps them for the next plan. Two tests step below the command line, one to change the inventory
// mid-command and one to hold a node.
class PlanningCommands : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (IsSkipped()) return;
    // The directory has to exist before the first `module` call, which writes its manifest there.
    dir = ::testing::TempDir() + "planning-" + inv->name();
    std::filesystem::create_directories(dir);
    {
      // The inner scope lets go of this inventory before any command runs. The provided modules
      // are needed later, where `networking` is assigned without having been added here.
      inventory::Inventory seeding(inv->open());
      std::ostringstream quiet;
      must(registerProvided(Context::background(), seeding, quiet));
    }
    // Offers a socket with no scope given, and app below requires it. In these tests the two are
    // assigned to the same node.
    module("lib",
           R"({"module":"lib","version":"1","provides":["lib-socket"],"serves":{"lib-socket":{"path":"/run/lib.sock"}},
      "resources":[{"id":"lib-conf","type":"file","path":"/etc/lib.conf","content":"lib\n"}]})");
    // Has one port open to the vesk with a reason and one for the machine alone without, so the
    // plan's two ways of printing a listener both occur.
    module("app", R"({"module":"app","version":"1","requires":["lib-socket"],
      "listens":[{"port":8080,"from":"vesk","why":"its web page"},{"port":9090,"from":"machine"}],
      "resources":[{"id":"app-conf","type":"file","path":"/etc/app.conf","content":"hello\n"}]})");
    // Wants two capabilities that none of the nodes below is given, so that each missing one gets
    // its own line.
    module("gpuapp", R"({"module":"gpuapp","version":"1","capabilities":["gpu","cuda"],
      "resources":[{"id":"gpu-conf","type":"file","path":"/etc/gpu.conf","content":"g\n"}]})");
    // The "vesk" scope lets a node use this from another machine, which is what makes two
    // providers ambiguous and a private network necessary.
    module("db", R"({"module":"db","version":"1","provides":[{"name":"postgres-database","scope":"vesk"}],
      "resources":[{"id":"db-conf","type":"file","path":"/etc/db.conf","content":"d\n"}]})");
    module("shop", R"({"module":"shop","version":"1","requires":["postgres-database"],
      "resources":[{"id":"shop-conf","type":"file","path":"/etc/shop.conf","content":"s\n"}]})");
    // Only a and b get a sealing key. The refusal tests depend on c having none.
    node("a", true);
    node("b", true);
    node("c", false);
  }
  // `dir` is still empty when set-up returned early on a skip, and then there is nothing to
  // remove.
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // Writes through a temporary stream, which is closed by the end of the statement, so a command
  // can read the path as soon as it is returned.
  std::string file(const std::string& name, const std::string& content) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << content;
    return path;
  }
  void module(const std::string& name, const std::string& manifest) {
    ok({"module", "add", file(name + ".json", manifest)});
  }
  // Stores only the public half of a fresh key pair, in place of an agent joining. That is enough
  // to seal something to the node; the private half is dropped, so nothing here can open it.
  void node(const std::string& name, bool sealing) {
    ok({"node", "add", name});
    if (!sealing) return;
    auto keys = must(secrets::Keypair());
    inv->exec("update node set sealing_key = $1 where name = $2", {keys.Public, name});
  }
  // For queries that give one number, read from the first column of the first row.
  int64_t count(const std::string& sql) { return std::stoll(inv->exec(sql).text(0, 0)); }

  // Scratch directory for manifests and settings, one per inventory.
  std::string dir;
};

TEST_F(PlanningCommands, PlanSaysWhatANodeRunsAndWhy) {
  EXPECT_EQ(ok({"plan", "a"}), "a is assigned nothing\n");
  EXPECT_EQ(ok({"assign", "a", "lib"}), "a is assigned lib\n  run `push a` to send it\n");
  EXPECT_EQ(ok({"assign", "a", "app"}), "a is assigned app\n  run `push a` to send it\n");
  std::string out = ok({"plan", "a"});
  // Compares only up to the first blank line, which leaves the resource listing out and also
  // explains the missing newline at the end of the expected text.
  EXPECT_EQ(out.substr(0, out.find("\n\n")),
            "a would run:\n"
            "  lib                  assigned\n"
            "  app                  assigned\n"
            "    listens 8080/tcp from vesk — its web page\n"
            "    listens 9090/tcp from machine\n"
            "  needs lib-socket from a, for app");
  EXPECT_NE(out.find(" resource(s)\n"), std::string::npos) << out;
  // The local credential was made once, and planning again reuses it.
  EXPECT_EQ(count("select count(*) from secret"), 1);
  ok({"plan", "a"});
  EXPECT_EQ(count("select count(*) from secret"), 1);

  // With both flags, JSON wins: the output starts as a declaration and has none of the "--- "
  // headings that `--files` prints.
  std::string json = ok({"plan", "a", "--json", "--files"});
  EXPECT_EQ(json.rfind("{\n  \"declaration\": 1,\n", 0), 0u) << json;
  EXPECT_EQ(json.find("--- "), std::string::npos);
  // The flag comes before the node's name here, and either order is accepted.
  std::string files = ok({"plan", "--files", "a"});
  EXPECT_NE(files.find("\n--- app-conf  /etc/app.conf ---\nhello\n"), std::string::npos) << files;

  // Too few names, too many and an unknown one; the first two give the usage line.
  for (const auto& [args, want] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"plan"}, "plan <node> [--files] [--json]"},
           {{"plan", "a", "b"}, "plan <node> [--files] [--json]"},
           {{"plan", "ghost"}, "no node of that name: ghost"},
       }) {
    EXPECT_EQ(run(args).error(), want);
  }
}

// A command reads credentials' sealed values only for the nodes it composes, after its
// snapshot of the vesk: what it composes is what the inventory holds by then.
TEST_F(PlanningCommands, ComposingTakesTheCredentialsAsTheyAreWhenComposed) {
  // Names a file for the lib-socket credential, so that its sealed value ends up in the composed
  // declaration, where the test can search for it.
  module("keeper", R"({"module":"keeper","version":"1","requires":["lib-socket"],
    "secrets":{"lib-socket":"/run/keeper/lib.secret"}})");
  ok({"assign", "a", "lib"});
  ok({"assign", "a", "keeper"});
  // Planning once makes the credential that the first comparison relies on.
  ok({"plan", "a"});
  // Reads the consumer's sealed value from the first row, so it means something only while the
  // table holds exactly one credential.
  auto held = [&] { return inv->exec("select for_consumer from secret").text(0, 0); };
  Context ctx = Context::background();
  // Does the steps of a plan by hand: open the stores, build the planner, resolve node a, and only
  // then compose. `between` runs after the planner has its picture and before the declaration is
  // made, a gap no command line could reach.
  auto compose = [&](const std::function<void()>& between) {
    auto stores = must(openStores(ctx));
    auto planner = must(plannerFor(ctx, *stores));
    auto plan = must(planner->planFor(ctx, "a"));
    between();
    return planning::DeclarationBody(must(planner->declarationFor(ctx, "a", plan.Settings, plan.Resolution)));
  };
  // As it was when the command began.
  std::string first = held();
  EXPECT_NE(compose([] {}).find(first), std::string::npos);
  // Discarded meanwhile: made anew, and the new one composed.
  std::string composed = compose([&] { inv->exec("delete from secret"); });
  EXPECT_EQ(count("select count(*) from secret"), 1);
  // The new value must differ from the first, or the two searches that follow could not tell which
  // one was composed.
  EXPECT_NE(held(), first);
  EXPECT_NE(composed.find(held()), std::string::npos);
  EXPECT_EQ(composed.find(first), std::string::npos);
}

TEST_F(PlanningCommands, PlanRefusesWhatCannotBeMade) {
  // A credential needs both ends to have a sealing key: the one that has none is named, with
  // what gives it one.
  ok({"assign", "c", "lib"});
  // The assignment is made, but the line suggesting a push is missing, since the node could not be
  // sent anything.
  EXPECT_EQ(run({"assign", "c", "app"}).out, "c is assigned app\n\n");
  EXPECT_EQ(run({"plan", "c"}).error(),
            "app on c needs lib-socket from c and no credential could be made for it: c has no keys yet, so nothing "
            "can be sealed to it — `token issue --node c`, then its agent joins");
  // A refused plan leaves no half-made credential behind.
  EXPECT_EQ(count("select count(*) from secret"), 0);
  // Settings that reach nothing.
  ok({"assign", "b", "lib"});
  ok({"assign", "b", "app"});
  // "colour" has nowhere to go in app, while the empty "ports" object draws no complaint: the
  // error lists one setting, not two.
  ok({"settings", "set", "app", file("s.json", R"({"colour":"blue","ports":{}})")});
  EXPECT_EQ(run({"plan", "b"}).error(),
            "these settings reach nothing:\n  - the vesk sets \"colour\", and app has no file or contribution to merge "
            "it into");
}

TEST_F(PlanningCommands, AssignAndUnassignSayWhatChangedAndWhatElseIsBlocked) {
  EXPECT_EQ(ok({"assign", "a", "lib"}), "a is assigned lib\n  run `push a` to send it\n");
  // Assigning again is a success that changes nothing, so `ok` is used and not `run`.
  EXPECT_EQ(ok({"assign", "a", "lib"}), "a already runs lib — one node runs one of each (ADR 0115); nothing changed\n");
  // Missing capabilities are reported without refusing: the row is kept and the push is still
  // suggested.
  EXPECT_EQ(ok({"assign", "a", "gpuapp"}),
            "a is assigned gpuapp\n"
            "  but gpuapp needs the capability \"gpu\" and a does not have it — this is the wrong machine, not a "
            "missing module\n"
            "  but gpuapp needs the capability \"cuda\" and a does not have it — this is the wrong machine, not a "
            "missing module\n"
            "  run `push a` to send it\n");

  // Two nodes offer the database to the whole vesk: the shop cannot be worked out, and the
  // assignment stays with the error.
  ok({"assign", "a", "db"});
  // A second provider is no error in itself, so this succeeds. The trouble starts when something
  // asks for the database and no choice has been pinned.
  Ran r = run({"assign", "b", "db"});
  EXPECT_TRUE(r.status);
  r = run({"assign", "c", "shop"});
  EXPECT_EQ(r.out, "c is assigned shop\n\n");
  EXPECT_EQ(r.error(),
            "these assignments cannot be applied:\n"
            "  - 2 nodes provide \"postgres-database\", wanted by shop — say which with `pin c postgres-database "
            "<node>`: a, b");
  // The command reported an error, but c's row must be there: the operator settles it with a pin
  // and need not assign again.
  EXPECT_EQ(count("select count(*) from assignment a join node n on n.id = a.node where n.name = 'c'"), 1);

  // Every later act reports it.
  EXPECT_EQ(ok({"unassign", "a", "gpuapp"}),
            "a no longer runs gpuapp — run `push a` to make it so\n"
            "\n"
            "AND 1 other machine(s) cannot be worked out as things stand, so nothing will be sent to them:\n"
            "  c\n"
            "    these assignments cannot be applied:\n"
            "    - 2 nodes provide \"postgres-database\", wanted by shop — say which with `pin c postgres-database "
            "<node>`: a, b\n"
            "\n"
            "This may or may not be what just changed — it is what is true now.\n");

  // Malformed commands, unknown names and a module that is not assigned; none of them may change
  // the table.
  for (const auto& [args, want] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"assign", "a"}, "assign <node> <module>"},
           {{"unassign", "a", "b", "c"}, "unassign <node> <module>"},
           {{"assign", "ghost", "lib"}, "no node of that name: ghost"},
           {{"assign", "a", "nothing"}, "no module of that name: nothing"},
           {{"unassign", "b", "lib"}, "lib is not assigned to b"},
       }) {
    Ran bad = run(args);
    EXPECT_EQ(bad.error(), want);
  }
  // Four rows remain: lib and db on a, db on b, and shop on c. Gpuapp was unassigned and the
  // refused commands added nothing.
  EXPECT_EQ(count("select count(*) from assignment"), 4);
}

// A provision from another node needs both on the private network; what each end lacks is named.
TEST_F(PlanningCommands, AssignNamesWhatKeepsEachEndOffThePrivateNetwork) {
  ok({"assign", "b", "db"});
  // The fixed start of the message; each step below supplies the reasons that follow it.
  const std::string needs = "a needs \"postgres-database\" from b, and they are not both on the private network: ";
  // Commands to run first, written as plain lines, and the reason then expected. The steps build
  // on one another, so the order of the list matters.
  struct Step {
    std::vector<std::string> before;
    std::string why;
  };
  // Each step removes one obstacle: first both nodes lack placement and module, then both lack
  // only placement, and finally b is placed and drops out of the message. Shop is unassigned
  // before every try, or a repeated assign would only say that it already runs; on the first pass
  // that unassign has nothing to remove and its result is ignored.
  for (const Step& step : std::vector<Step>{
           {{},
            "a is not placed on it and runs nothing that joins it — `overlay place a …` and `assign a networking`; b "
            "is "
            "not placed on it and runs nothing that joins it — `overlay place b …` and `assign b networking`"},
           // Both run networking; neither is placed.
           {{"assign a networking", "assign b networking"},
            "a is not placed on it — `overlay place a …`; b is not placed on it — `overlay place b …`"},
           {{"overlay place b --hub --endpoint 198.51.100.1:51820"}, "a is not placed on it — `overlay place a …`"},
       }) {
    (void)run({"unassign", "a", "shop"});
    for (const std::string& line : step.before) {
      std::vector<std::string> args;
      // Splits a line at single spaces. For "assign a networking" the starts are 0, 7 and 9; the
      // last search finds no space, so the rest is taken and `at` becomes npos, which ends the
      // loop.
      for (std::size_t at = 0, end; at != std::string::npos; at = end == std::string::npos ? end : end + 1) {
        end = line.find(' ', at);
        args.push_back(line.substr(at, end == std::string::npos ? end : end - at));
      }
      ok(args);
    }
    Ran r = run({"assign", "a", "shop"});
    // Searches within the error, since other text may surround the reason.
    EXPECT_NE(r.error().find(needs + step.why), std::string::npos) << r.error();
  }
}

TEST_F(PlanningCommands, AssignWaitsForTheNodesHold) {
  // Another process holds b's declaration: the act waits, and assigns only once it is given back.
  inventory::Inventory other(inv->open());
  // Taken through a separate inventory, so the command meets a hold that is not its own. It lasts
  // until `release` is called.
  auto release = must(inventory::HoldNodes(Context::background(), other, {"b"}));
  Ran result;
  // `result` is written by this thread and must not be read before the join below.
  std::thread act([&] { result = run({"assign", "b", "lib"}); });
  // Gives the command time to reach the hold. A thread that is slow to start also leaves the count
  // at 0, so the pause cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(count("select count(*) from assignment"), 0);
  // Must come before the join, which would otherwise wait for a command that is itself waiting for
  // the hold.
  release();
  act.join();
  // The command must finish by itself once the hold is free, with success and one new row, and not
  // give up because it had to wait.
  EXPECT_TRUE(result.status) << result.error();
  EXPECT_EQ(count("select count(*) from assignment"), 1);
}

}  // namespace
}  // namespace vesk::controller
