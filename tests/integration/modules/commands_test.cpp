// The module, settings and pin commands as an operator runs them: their words and what they print.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "catalogue/manifest.h"
#include "controller/cli.h"
#include "controller/commands.h"
#include "db/testdb.h"
#include "inventory/inventory.h"
#include "inventory/modules.h"

namespace vesk::controller {
namespace {

using testsupport::EnvGuard;
using testsupport::TestDatabase;

// The result of one command. `err` is the text of the error that dispatch returned, not what the
// command wrote to its error stream, and it is empty on success.
struct Outcome {
  bool ok = false;
  std::string out, err;  // err: the error's text when the command failed
};

// Each test starts on its own migrated database with its own scratch directory, and drives
// commands through the same dispatch for every group of words. Rows that no command here creates,
// such as nodes and port assignments, go in by SQL through `db`. Members are destroyed in reverse
// order, so `env`, which was pointed at the database, goes before `db`.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEEDS_POSTGRES();
    db = TestDatabase::migrated("inventory");
    testsupport::pointStores(env, db.get());
    // The database has to exist first, because its name is part of the path; the process id keeps
    // two concurrent runs out of each other's files.
    dir = ::testing::TempDir() + "modules-" + std::to_string(::getpid()) + "-" + db->name();
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    // googletest calls TearDown even when SetUp was skipped or failed fatally, and then `dir` may
    // still be empty and there is nothing to remove.
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // Takes the words as typed after the program's name. The error stream is captured so that it
  // stays out of the test's output, and is then dropped.
  Outcome run(std::vector<std::string> args) {
    std::ostringstream out, err;
    Status s = dispatch(Context::background(), args, out, err);
    return {s.has_value(), out.str(), s ? "" : s.error().text()};
  }
  // Runs a command that must succeed and returns what it printed.
  std::string ok(std::vector<std::string> args) {
    auto o = run(args);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed command is
    // reported here and the caller still gets whatever was printed.
    EXPECT_TRUE(o.ok) << args[0] << ": " << o.err;
    return o.out;
  }
  std::string file(const std::string& name, const std::string& content) {
    std::string path = dir + "/" + name;
    // The stream is a temporary, closed at the end of this statement, so the content is on disk
    // before a command reads the path. A name used twice overwrites the earlier file.
    std::ofstream(path) << content;
    return path;
  }
  void node(const std::string& name) { db->exec("insert into node (name) values ($1)", {name}); }
  // The query must give a number in its first row and column; stoll throws on anything else.
  int64_t count(const std::string& sql) { return std::stoll(db->exec(sql).text(0, 0)); }

  std::unique_ptr<TestDatabase> db;
  EnvGuard env;
  std::string dir;
};

TEST_F(CommandsTest, ModuleAddSaysWhatItRegistered) {
  std::string shop = file("shop.json", R"({"module":"shop","version":"2",
    "provides":["orders",{"name":"catalogue-feed","scope":"vesk"}],
    "claims":[{"name":"shop-front"},{"name":"shop-ledger","scope":"vesk"}]})");
  // The options stand on both sides of the file and in both spellings, `--ref main` and
  // `--commit=...`. The sixteen-digit commit is printed as its first eight, 01234567. A provision
  // or claim without a scope is the per-node kind: orders gets no remark, shop-front is one per
  // node.
  EXPECT_EQ(ok({"module", "add", "--source", "https://forge/shop", shop, "--commit=0123456789abcdef", "--ref", "main"}),
            "shop registered from 01234567, providing orders, catalogue-feed (from anywhere in the vesk)\n"
            "  claims shop-front, one per node\n"
            "  claims shop-ledger, one per vesk\n");
  // `--ref` alone is accepted, since only `--source` and `--commit` need each other. With no
  // commit and nothing provided, the line ends at "registered".
  EXPECT_EQ(ok({"module", "add", file("bare.json", R"({"module":"bare"})"), "--ref", "main"}), "bare registered\n");

  // These run after shop was registered, so `module issue shop` gets past the name and is refused
  // for the missing broker secret, while nope fails on the name itself.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } refusals[] = {
      {{"module", "add", shop, "--source", "https://forge/shop"},
       "--source and --commit go together: a source with no commit cannot be compared against anything, and a commit "
       "with no source has nothing to be compared with"},
      {{"module", "add", "--commit", "abc", shop},
       "--source and --commit go together: a source with no commit cannot be compared against anything, and a commit "
       "with no source has nothing to be compared with"},
      {{"module", "add"}, "module add <manifest.json> [--source <repo> --ref <branch> --commit <sha>]"},
      {{"module", "add", shop, shop}, "module add <manifest.json> [--source <repo> --ref <branch> --commit <sha>]"},
      {{"module", "add", file("bad.json", R"({"module":"x","colour":"red"})")},
       R"(this is not a module manifest: unknown key "colour")"},
      {{"module"}, "module add <file>, module list, or module forget <name>"},
      {{"module", "remove"}, R"(module has no "remove"; it has add, list, moved, forget and issue)"},
      {{"module", "issue", "shop", "--node", "web1"},
       "shop declares no own secret named broker, so there is nowhere to deliver an account; a module that speaks on "
       "the bus declares \"own-secrets\": {\"broker\": <path>}"},
      {{"module", "moved", "shop"}, "module moved <name> <commit> — the source has a newer commit"},
      {{"module", "moved", "nope", "abc"}, "no module of that name: nope"},
      {{"module", "forget"}, "module forget <name> [--and-what-it-holds]"},
  };
  // The wanted text doubles as the failure message, which tells the rows apart; EXPECT lets the
  // remaining rows run.
  for (const auto& c : refusals) {
    auto o = run(c.args);
    EXPECT_FALSE(o.ok) << c.want;
    EXPECT_EQ(o.err, c.want);
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(CommandsTest, ModuleListShowsWhereEachCameFromAndCountsWhatIsBehind) {
  EXPECT_EQ(ok({"module", "list"}), "this vesk knows about no modules yet\n");

  node("web1");
  node("db1");
  inventory::Inventory inv(db->open());
  std::ostringstream provided;
  // Fatal on failure, because the assignments and the whole listing below depend on both provided
  // modules being there.
  ASSERT_TRUE(registerProvided(Context::background(), inv, provided));
  EXPECT_TRUE(provided.str().starts_with("provided vesk-wireguard\nprovided networking\n")) << provided.str();
  // Selecting from node gives networking to every node at once. web1 was inserted first, yet the
  // listing names db1 first: nodes come out sorted.
  db->exec("insert into assignment (node, module) select id, 'networking' from node");

  // Three modules for three origins: shop will fall behind its source, feed will stay level with
  // it, and postgres is handed over with no source at all.
  ok({"module", "add", file("shop.json", R"({"module":"shop","version":"2","requires":["postgres","cache"],
      "capabilities":["container-runtime"]})"),
      "--source", "https://forge/shop", "--commit", "aaaaaaaa1111"});
  ok({"module", "add", file("feed.json", R"({"module":"feed","version":"1"})"), "--source", "https://forge/feed",
      "--commit", "cccccccc3333"});
  ok({"module", "add", file("pg.json", R"({"module":"postgres","version":"15.4"})")});
  EXPECT_EQ(ok({"module", "moved", "shop", "bbbbbbbb2222"}),
            "shop is behind: the vesk holds aaaaaaaa and the source has bbbbbbbb\n"
            "  run `build https://forge/shop` to catch up\n");
  EXPECT_EQ(ok({"module", "moved", "feed", "cccccccc3333"}), "feed is current at cccccccc\n");
  // Without a source there is nothing to be behind, so any commit counts as current, and the
  // listing still says "handed over".
  EXPECT_EQ(ok({"module", "moved", "postgres", "dddddddd4444"}), "postgres is current at dddddddd\n");

  // Modules come in name order. The origin column is padded to 22 characters, which "with the
  // control plane" fills exactly; "behind aaaaaaaa < bbbbbbbb" takes 26 and pushes the rest of its
  // line right. The closing count is 1 because only shop's head differs from its commit.
  EXPECT_EQ(ok({"module", "list"}),
            "feed               1        built cccccccc          on nothing\n"
            "networking         1        with the control plane  on db1, web1\n"
            "    requires private-network\n"
            "postgres           15.4     handed over             on nothing\n"
            "shop               2        behind aaaaaaaa < bbbbbbbb  on nothing\n"
            "    requires postgres, cache  ·  needs container-runtime\n"
            "vesk-wireguard     1        with the control plane  on nothing\n"
            "    provides private-network, vesk-addressing  ·  claims node/the-private-network\n"
            "\n"
            "1 module(s) behind their source — `build --behind` to catch up\n");

  // Registering again from the new commit makes it current; migrating again changes nothing.
  ok({"module", "add", file("shop.json", R"({"module":"shop","version":"3"})"), "--source", "https://forge/shop",
      "--commit", "bbbbbbbb2222"});
  std::string list = ok({"module", "list"});
  EXPECT_NE(list.find("shop               3        built bbbbbbbb          on nothing\n"), std::string::npos) << list;
  // The closing count line contains "behind" too, so this also shows that it is left out when no
  // module is.
  EXPECT_EQ(list.find("behind"), std::string::npos) << list;
  // Names and registration values joined in name order: an equal string afterwards means no row
  // was added, dropped or registered anew.
  auto before = db->exec("select string_agg(name || registered::text, ',' order by name) from module").text(0, 0);
  ASSERT_TRUE(registerProvided(Context::background(), inv, provided));
  EXPECT_EQ(db->exec("select string_agg(name || registered::text, ',' order by name) from module").text(0, 0), before);
}

TEST_F(CommandsTest, ModuleForgetSaysWhatWentAlongWithIt) {
  node("web1");
  ok({"module", "add", file("shop.json", R"({"module":"shop"})")});
  ok({"module", "add", file("idle.json", R"({"module":"idle"})")});
  ok({"settings", "set", "shop", file("s.json", R"({"colour":"red"})")});
  ok({"settings", "set", "shop", file("p.json", R"({"ports":{"80":8080}})"), "--node", "web1"});
  // Put in by SQL, as no command in this test assigns a port. There is one node, so this makes one
  // row.
  db->exec("insert into port_assignment (node, module, wanted, machine) select id, 'shop', 443, 20000 from node");

  // The refusal must leave everything in place: the next command still finds the same three things
  // to discard.
  auto refused = run({"module", "forget", "shop"});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(
      refused.err,
      "the vesk still holds things for that module:\n"
      "  settings, for the whole vesk\n"
      "  settings, on web1\n"
      "  the port 443 on web1\n"
      "\n"
      "All of it goes when the module does. Run `module forget shop --and-what-it-holds` if that is what you mean");
  // The flag is accepted before the name here and after it for idle below. The discarded things
  // are listed in the order the refusal gave them.
  EXPECT_EQ(ok({"module", "forget", "--and-what-it-holds", "shop"}),
            "shop forgotten\n"
            "  discarded settings, for the whole vesk\n"
            "  discarded settings, on web1\n"
            "  discarded the port 443 on web1\n");
  // With nothing held, the flag changes nothing and only the first line is printed.
  EXPECT_EQ(ok({"module", "forget", "idle", "--and-what-it-holds"}), "idle forgotten\n");
  EXPECT_EQ(count("select count(*) from module"), 0);
}

TEST_F(CommandsTest, SettingsSayWhatTheyCover) {
  node("web1");
  ok({"module", "add", file("shop.json", R"({"module":"shop"})")});
  // The keys are out of order on purpose of the check: they are printed sorted, and only the top
  // level is named, so the `b` inside alpha does not appear.
  std::string layer = file("layer.json", R"({"zeta":1,"alpha":{"b":2},"mid":[1]})");
  EXPECT_EQ(ok({"settings", "set", "shop", layer}),
            "shop on the whole vesk: alpha, mid, zeta\n  run `push` to send it\n");
  // `--node` may come even before `set`, so options are taken out before the subcommand is read.
  EXPECT_EQ(ok({"settings", "--node", "web1", "set", "shop", layer}),
            "shop on web1: alpha, mid, zeta\n  run `push` to send it\n");
  // The layer for the whole vesk and the one for web1 are separate rows; setting one does not
  // replace the other.
  EXPECT_EQ(count("select count(*) from settings"), 2);
  EXPECT_EQ(ok({"settings", "clear", "shop", "--node=web1"}), "shop on web1 is back to what the module says\n");
  EXPECT_EQ(ok({"settings", "clear", "shop"}), "shop on the whole vesk is back to what the module says\n");
  EXPECT_EQ(count("select count(*) from settings"), 0);

  // The first parses but is not an object; the second is not JSON at all.
  std::string list = file("list.json", "[1, 2]"), broken = file("broken.json", "{");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } refusals[] = {
      {{"settings"}, "settings set <module> <file> [--node <node>], or settings clear <module> [--node <node>]"},
      {{"settings", "show"}, R"(settings has no "show"; it has set and clear)"},
      {{"settings", "set", "shop"}, "settings set <module> <settings.json> [--node <node>]"},
      {{"settings", "clear"}, "settings clear <module> [--node <node>]"},
      {{"settings", "set", "shop", list},
       list + " is not a settings file: it holds a list, and settings are one JSON object"},
      {{"settings", "set", "nope", layer}, "no module of that name: nope"},
      {{"settings", "set", "shop", layer, "--node", "db9"}, "no node of that name: db9"},
  };
  for (const auto& c : refusals) {
    auto o = run(c.args);
    EXPECT_FALSE(o.ok) << c.want;
    EXPECT_EQ(o.err, c.want);
  }
  auto o = run({"settings", "set", "shop", broken});
  EXPECT_FALSE(o.ok);
  // Only the start is compared, since the rest of the message describes the parse failure.
  EXPECT_TRUE(o.err.starts_with(broken + " is not a settings file: ")) << o.err;
}

TEST_F(CommandsTest, PinsSayWhereAMachineGetsAProvision) {
  node("web1");
  node("db1");
  auto self = run({"pin", "web1", "postgres", "web1"});
  EXPECT_FALSE(self.ok);
  EXPECT_EQ(
      self.err,
      "web1 cannot get postgres from itself; that would be a provision this machine provides, which does not need "
      "saying");
  // The refused pin must not have been stored.
  EXPECT_EQ(count("select count(*) from provision_pin"), 0);

  // The push it suggests is for web1, the node that was told, not for db1, which provides.
  EXPECT_EQ(ok({"pin", "web1", "postgres", "db1"}), "web1 gets postgres from db1\n  run `push web1` to send it\n");
  EXPECT_EQ(ok({"unpin", "web1", "postgres"}), "web1 is no longer told where to get postgres from\n");
  // A successful run has an empty `err`, so matching a non-empty text also proves that the command
  // was refused.
  EXPECT_EQ(run({"unpin", "web1", "postgres"}).err, R"(web1 was not told where to get "postgres" from)");
  EXPECT_EQ(run({"pin", "web1", "postgres"}).err, "pin <node> <provision> <from-node>");
  EXPECT_EQ(run({"unpin", "web1"}).err, "unpin <node> <provision>");
  // The providing node is looked up as well: web1 exists, and the error names db9.
  EXPECT_EQ(run({"pin", "web1", "postgres", "db9"}).err, "no node of that name: db9");
}

}  // namespace
}  // namespace vesk::controller
