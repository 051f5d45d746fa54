// What the everyday commands say, driven as an operator drives the built program: help that
// runs nothing, stores that cannot be used, one bus, one document on standard output.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "db/process.h"

namespace vesk::controller {
namespace {

using testsupport::Outcome;
using testsupport::shellQuote;

class Everyday : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (std::string v : {"VESK_BROKER_AMQP", "VESK_BUS_NATS"}) {
      for (std::string suffix : {"", "_FILE", "_PORT"}) env.unset(v + suffix);
    }
    dir = std::filesystem::temp_directory_path() / ("vesk-everyday-" + inv->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  }
  // The program with nothing in its environment but the stores given (and what is added).
  Outcome program(const std::vector<std::string>& args, const std::string& inventory, const std::string& more = "") {
    std::string line =
        "env -i VESK_STORE_INVENTORY=" + shellQuote(inventory) + " VESK_STORE_IDENTITY=" + shellQuote(id->conninfo()) +
        " VESK_STORE_LICENCES=" + shellQuote(lic->conninfo()) + " " + more + " " + VESK_CONTROLLER_BINARY;
    for (const auto& a : args) line += " " + shellQuote(a);
    return testsupport::runShell(line);
  }
  Outcome program(const std::vector<std::string>& args) { return program(args, inv->conninfo()); }

  std::filesystem::path dir;
};

// -h anywhere after a command word runs nothing: it lists what the command takes, on standard
// error, and ends with the flag library's help error.
TEST_F(Everyday, HelpAnywhereRunsNothing) {
  ok({"node", "add", "web1"});
  auto empty = testsupport::TestDatabase::empty();
  const std::string help = "vesk-controller: flag: help requested\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;  // what standard error starts with
  } cases[] = {
      {{"migrate", "-h"},
       "Usage of migrate:\n  migrate                        bring each context's schema up to date\n" + help},
      {{"node", "-h"}, "Usage of node:\n  node add <name> [--adopted]    create a node record"},
      {{"module", "--help"},
       "Usage of module:\n  module add <file>              register a module from its manifest\n"},
      {{"node", "add", "web2", "-h"}, "Usage of node add:\n  -adopted\n"},
      {{"node", "account", "web1", "-h"}, "Usage of node:\n"},
      {{"node", "remove", "web1", "-h"}, "Usage of node remove:\n  -and-what-it-holds\n"},
      {{"push", "web1", "--wait", "1s", "-h"}, "Usage of push:\n  -behind\n"},
  };
  for (const auto& c : cases) {
    // migrate is pointed at a database that has nothing: a migration run would leave its record.
    Outcome r = c.args[0] == "migrate" ? program(c.args, empty->conninfo()) : program(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_TRUE(r.err.ends_with(help)) << r.err;
  }
  EXPECT_EQ(empty->exec("select count(*) from pg_tables where tablename = 'migration'").text(0, 0), "0");
  EXPECT_EQ(inv->exec("select string_agg(name || ':' || coalesce(account, ''), ',') from node").text(0, 0), "web1:");
  EXPECT_NE(program({"node", "-h"}).err.find("  node remove <name> [--and-what-it-holds]\n"), std::string::npos);
}

// A store that refuses in a way waiting cannot mend is said at once, with what fixes it; one
// that does not answer is waited for, and said so once, without its connection string.
TEST_F(Everyday, StoresThatCannotBeUsedAndStoresThatDoNotAnswer) {
  auto server = [](const std::string& words) {
    std::string base = testsupport::serverConninfo();
    return base + " " + words;
  };
  inv->exec(
      "do $$ begin create role vesk_password_check login password 'the-right-one'; "
      "exception when duplicate_object then null; end $$");
  struct Case {
    std::string conninfo, error;
  } cases[] = {
      {server("dbname=vesk_no_such_database"),
       "vesk-controller: the inventory store's database does not exist, and waiting will not make one: create it "
       "(createdb, as the operator's guide says), then run `migrate`: "},
      {server("user=vesk_no_such_role dbname=" + inv->name()),
       "vesk-controller: the inventory store has no role of the name VESK_STORE_INVENTORY gives, and waiting will "
       "not make one: create it (createuser), or name one that exists: "},
      {server("user=vesk_password_check password=the-wrong-one dbname=" + inv->name()),
       "vesk-controller: the inventory store refuses the user and password VESK_STORE_INVENTORY gives, and waiting "
       "will not change that: correct them there, or let that user in (pg_hba.conf): "},
  };
  for (const auto& c : cases) {
    // Refused at once: the interrupt after 20 s is never reached.
    Outcome r = testsupport::runShell("env -i VESK_STORE_INVENTORY=" + shellQuote(c.conninfo) +
                                      " timeout --preserve-status -s INT 20 " VESK_CONTROLLER_BINARY " node list");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
    EXPECT_EQ(r.err.find("waiting for"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("the-wrong-one"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
  }

  // Nothing answers: the wait is said once, and the server's words in the error that ends it
  // (here an interrupt, said beside it) come without their line feed and tab, and without the
  // connection string.
  Outcome away = testsupport::runShell(
      "env -i VESK_STORE_INVENTORY='host=127.0.0.1 port=1 dbname=x user=u password=sekrit' "
      "timeout --preserve-status -s INT 3 " VESK_CONTROLLER_BINARY " node list");
  EXPECT_EQ(away.status, 1);
  EXPECT_TRUE(away.err.starts_with("waiting for the inventory store…\nvesk-controller: ")) << away.err;
  EXPECT_EQ(away.err.find("waiting for", 1), std::string::npos) << away.err;
  EXPECT_NE(away.err.find("port 1 failed: Connection refused Is the server running"), std::string::npos) << away.err;
  EXPECT_EQ(away.err.find('\t'), std::string::npos) << away.err;
  EXPECT_EQ(away.err.find("sekrit"), std::string::npos) << away.err;
}

// The one-bus check reads the current bus's setting as every setting is read, its file too.
TEST_F(Everyday, BothBusesNamedThroughAFileAreRefused) {
  env.set("VESK_BROKER_AMQP_FILE", write("amqp", "amqp://guest:guest@127.0.0.1:1/\n"));
  env.set("VESK_BUS_NATS", "nats://127.0.0.1:1");
  Ran r = run({"serve"});
  EXPECT_TRUE(
      r.error().starts_with("this control plane is told about both buses (VESK_BROKER_AMQP and "
                            "VESK_BUS_NATS) and can only be on one."))
      << r.error();
}

// With --json, standard output is exactly one document: notices go to standard error.
TEST_F(Everyday, JSONIsTheWholeOfStandardOutput) {
  // The bus's holder, whose composed user list leaves out every user without a credential.
  ok({"module", "add", write("bus.json", R"({"module": "bus", "claims": [{"name": "vesk-broker", "scope": "vesk"}],
      "bus-users": "/etc/nats/users.conf"})")});
  ok({"node", "add", "web1"});
  ok({"assign", "web1", "bus"});
  ok({"operator", "issue", "ada", "--invokes", "*"});
  const std::string notice = "the bus's user list leaves out ";
  for (const auto& args : std::vector<std::vector<std::string>>{{"plan", "web1", "--json"}, {"status", "--json"}}) {
    Outcome r = program(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(nlohmann::json::accept(r.out)) << args[0] << ":\n" << r.out;
    EXPECT_NE(r.err.find(notice), std::string::npos) << args[0] << ": " << r.err;
  }
  // For a person the notice stays with the plan.
  Outcome plain = program({"plan", "web1"});
  EXPECT_NE(plain.out.find(notice), std::string::npos) << plain.out;
}

// The issuer's unreachability is said whole.
TEST_F(Everyday, AnUnreachableIssuerIsSaidWhole) {
  Outcome r = testsupport::runShell("env -i timeout --preserve-status -s INT 3 " VESK_CONTROLLER_BINARY
                                    " api --issuer https://127.0.0.1:1 --audience vesk-api --listen 127.0.0.1:0");
  EXPECT_NE(r.err.find("cannot reach https://127.0.0.1:1/.well-known/openid-configuration: no connection could be "
                       "made to it: Connection refused"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace vesk::controller
