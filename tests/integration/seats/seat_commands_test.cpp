// seats | seat rename | seat <name> --to, driven as an operator drives them against a real
// inventory: who holds what, renaming without breaking a claim, and hand-overs that leave a seat
// with exactly one holder.
#include <atomic>
#include <thread>

#include "catalogue/seats.h"
#include "integration/controller/commands.h"

namespace vesk::controller {
namespace {

// Modules as the catalogue holds them; each node runs the ones named in SetUp.
constexpr std::pair<const char*, const char*> kModules[] = {
    {"bus-a", R"({"module": "bus-a", "provides": [{"name": "vesk-bus", "scope": "vesk"}],
                  "claims": [{"name": "vesk-broker", "scope": "vesk"}]})"},
    {"bus-b", R"({"module": "bus-b", "provides": [{"name": "vesk-bus", "scope": "vesk"}],
                  "claims": [{"name": "vesk-broker", "scope": "vesk"}]})"},
    {"dns", R"({"module": "dns", "claims": [{"name": "node-dns-resolver"}]})"},
    {"legacy", R"({"module": "legacy", "claims": [{"name": "the-old-relay", "scope": "vesk"}]})"},
    {"plain", R"({"module": "plain"})"},
};

// Gives each test three seats, five modules and three nodes, written straight into the inventory
// with SQL, so the seat commands are the first thing to act on them. Two modules claim the broker
// seat, one claims the resolver, and none claims git.
class SeatCommands : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the inserts below would run with no database to write to.
    if (IsSkipped() || HasFatalFailure()) return;
    // A small set of seats, so the tables below are whole.
    inv->exec(
        "insert into seat (name, scope, delivers, decided) values "
        "('vesk-broker', 'vesk', 'vesk-bus', 'ulvert/hq ADR 0079'), ('node-dns-resolver', 'node', '', 'ulvert/hq ADR "
        "0121'), ('git', 'vesk', 'git', 'ulvert/hq ADR 0111')");
    for (auto [name, manifest] : kModules) {
      inv->exec("insert into module (name, manifest) values ($1, $2::jsonb)", {name, manifest});
    }
    // Nodes must exist before assign is called, because it looks them up by name.
    inv->exec("insert into node (name) values ('n1'), ('n2'), ('n3')");
    assign("n1", "bus-a");
    assign("n1", "plain");
    assign("n2", "dns");
    assign("n3", "bus-b");
  }
  void TearDown() override {
    // The seat registry belongs to the process, not to a database, so the set loaded by one test
    // would otherwise still be in force in the next.
    catalogue::ResetSeats();
    CommandTest::TearDown();
  }
  // Writes the row directly, without the checks the assign command makes. An unknown node matches
  // nothing in the select, so a misspelt name inserts no row and raises no error.
  void assign(const std::string& node, const std::string& module) {
    inv->exec("insert into assignment (node, module) select id, $2 from node where name = $1", {node, module});
  }
  // Renders the holdings as seat=node/module@scope, ordered by seat and separated by blanks, such
  // as vesk-broker=n1/bus-a@vesk, so a test can compare the whole table with one string.
  std::string holdings() {
    auto r = inv->exec(
        "select string_agg(h.seat || '=' || n.name || '/' || h.module || '@' || h.scope, ' ' order by h.seat) "
        "from seat_holding h join node n on n.id = h.node");
    // An aggregate without grouping returns one row even when there are no holdings, its value
    // then being null; the tests expect that to read as empty text.
    return r.empty() ? "" : r.text(0, 0);
  }
};

// Covers the three ways a seat can be listed: by a recorded holding, by a sole claim with nothing
// recorded, and unheld.
TEST_F(SeatCommands, SeatsListsHoldersUnheldSeatsAndClaimsOutsideTheSet) {
  // Three modules claim the broker seat and nothing is on record: first hand it to one.
  EXPECT_EQ(ok({"seat", "vesk-broker", "--to", "n1/bus-a"}),
            "nothing was on record for vesk-broker; recording bus-a on n1 as its standing holder\n"
            "vesk-broker is held by bus-a on n1\n"
            "  `push n1` sends the machine what changed; every other machine that reads the seat is re-declared by "
            "`push --behind`\n");
  EXPECT_EQ(holdings(), "vesk-broker=n1/bus-a@vesk");
  assign("n3", "legacy");

  // Two assigned modules claim vesk-broker, and the recorded holding decides between them. The
  // resolver has no holding on record, but dns on n2 is its one claimant and so counts as its
  // holder. The claim on the-old-relay matches no seat and goes to the list below the table.
  EXPECT_EQ(ok({"seats"}),
            "SEAT               SCOPE  DELIVERS  HELD BY\n"
            "git                vesk   git       unheld\n"
            "node-dns-resolver  node   —         dns on n2\n"
            "vesk-broker        vesk   vesk-bus  bus-a on n1\n"
            "\n"
            "held, and not a seat this vesk defines (registered before the set closed — ulvert/hq ADR 0110):\n"
            "  the-old-relay  legacy on n3\n");
  // A seat without holders keeps an empty list, while a seat that delivers nothing has no delivers
  // key at all, as node-dns-resolver shows.
  EXPECT_EQ(ok({"seats", "--json"}), R"({
  "outside": [
    {
      "Claim": "the-old-relay",
      "Module": "legacy",
      "Node": "n3",
      "Scope": "vesk",
      "Site": ""
    }
  ],
  "seats": [
    {
      "decision": "ulvert/hq ADR 0111",
      "delivers": "git",
      "holders": [],
      "scope": "vesk",
      "seat": "git"
    },
    {
      "decision": "ulvert/hq ADR 0121",
      "holders": [
        {
          "module": "dns",
          "node": "n2"
        }
      ],
      "scope": "node",
      "seat": "node-dns-resolver"
    },
    {
      "decision": "ulvert/hq ADR 0079",
      "delivers": "vesk-bus",
      "holders": [
        {
          "module": "bus-a",
          "node": "n1"
        }
      ],
      "scope": "vesk",
      "seat": "vesk-broker"
    }
  ]
}
)");
  // Once the last claim outside the set is gone, the key disappears from the document instead of
  // staying as an empty list.
  inv->exec("delete from assignment where module = 'legacy'");
  std::string json = ok({"seats", "--json"});
  EXPECT_EQ(json.find("\"outside\""), std::string::npos) << json;
  EXPECT_EQ(run({"seats", "extra"}).error(), "seats [--json]");
}

// Renames one seat twice and checks after each step that the holding, the claim in the manifest
// and the former names still lead to it.
TEST_F(SeatCommands, RenameKeepsTheOldNameResolvingAndCarriesTheHolding) {
  ok({"seat", "node-dns-resolver", "--to", "n2/dns"});
  EXPECT_EQ(ok({"seat", "rename", "node-dns-resolver", "node-resolver"}),
            "node-dns-resolver is now node-resolver — its former name still resolves, so nothing is rebuilt, "
            "re-registered or frozen (ulvert/hq ADR 0122)\n");
  EXPECT_EQ(holdings(), "node-resolver=n2/dns@node") << "the holding followed the seat";
  // dns still claims the seat by its former name, and planning resolves it.
  std::string table = ok({"seats"});
  // The name column is as wide as the longest seat, now 13 characters instead of 17, so just two
  // blanks follow node-resolver.
  EXPECT_NE(table.find("node-resolver  node   —         dns on n2\n"), std::string::npos) << table;
  // A claim made by a former name must not be taken for a claim outside the set.
  EXPECT_EQ(table.find("held, and not a seat"), std::string::npos) << table;
  EXPECT_TRUE(ok({"seat", "node-dns-resolver", "--to", "n2/dns"}).starts_with("node-resolver is held by dns on n2\n"));

  // A second rename: both former names now resolve to the newest.
  ok({"seat", "rename", "node-resolver", "the-resolver"});
  // Both aliases point straight at the newest name. The first is moved on from node-resolver
  // instead of being left to form a chain of two steps.
  EXPECT_EQ(inv->exec("select string_agg(alias || '>' || seat, ' ' order by alias) from seat_alias").text(0, 0),
            "node-dns-resolver>the-resolver node-resolver>the-resolver");

  // A former name still resolves for a hand-over, but a rename accepts it on neither side: not as
  // the seat to rename, since it is no longer the seat's name, nor as the new name, since it would
  // then answer for two seats.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"the-resolver", "the-resolver"}, "a seat is renamed to a different name; \"the-resolver\" is already its name"},
      {{"no-such-seat", "other"}, "no seat named \"no-such-seat\" to rename"},
      {{"node-resolver", "other"}, "no seat named \"node-resolver\" to rename"},
      {{"the-resolver", "Bad Name"},
       "\"Bad Name\" is not a name a seat can go by: lower-case letters, digits, dashes and dots"},
      {{"the-resolver", "git"}, "there is already a seat named \"git\"; pick a name no seat answers to"},
      {{"git", "node-resolver"},
       "\"node-resolver\" is a former name of the-resolver and still resolves to it; pick a name no seat answers "
       "to"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"seat", "rename"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run(args).error(), c.error);
  }
  // Still three seats after two renames, so a rename changes the row in place and leaves no second
  // one behind.
  EXPECT_EQ(inv->exec("select string_agg(name, ' ' order by name) from seat").text(0, 0),
            "git the-resolver vesk-broker")
      << "refusals renamed nothing";
  EXPECT_EQ(holdings(), "the-resolver=n2/dns@node");
}

TEST_F(SeatCommands, AHandOverMovesTheHoldingOnlyToAnAssignmentThatCanHoldIt) {
  ok({"seat", "vesk-broker", "--to", "n1/bus-a"});
  // The first hand-over had no earlier holder and named one machine to push; this one takes the
  // seat from n1, so both machines have something new to be sent.
  EXPECT_EQ(ok({"seat", "vesk-broker", "--to", "n3/bus-b"}),
            "vesk-broker is held by bus-b on n3\n"
            "  `push n1` and `push n3` send both machines what changed\n");
  EXPECT_EQ(holdings(), "vesk-broker=n3/bus-b@vesk");

  // A module offering the bus at node scope only (the catalogue cannot be planned with it, but a
  // hand-over to it is refused before anything is planned).
  inv->exec(R"(insert into module (name, manifest) values ('bus-local', '{"module": "bus-local", "provides":
                ["vesk-bus"], "claims": [{"name": "vesk-broker", "scope": "vesk"}]}'::jsonb))");
  assign("n2", "bus-local");
  const std::string synopsis = "seat rename <from> <to>  |  seat <name> --to <node>/<module>";
  // The refusals fall into three groups: a module that cannot hold the seat there, a holder or
  // seat that is malformed or unknown, and wrong arguments. bus-local claims the broker but lists
  // vesk-bus without a scope, so it fails on what the seat delivers and not on the claim.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"vesk-broker", "--to", "n2/bus-local"},
       "bus-local cannot hold vesk-broker: bus-local claims vesk-broker, whose holder answers for \"vesk-bus\", and "
       "bus-local does not provide \"vesk-bus\" at vesk scope"},
      {{"vesk-broker", "--to", "n1/plain"}, "plain cannot hold vesk-broker: plain does not claim vesk-broker"},
      {{"node-dns-resolver", "--to", "n3/bus-b"},
       "bus-b cannot hold node-dns-resolver: bus-b does not claim "
       "node-dns-resolver"},
      {{"vesk-broker", "--to", "n1/dns"},
       "dns is not assigned to n1, so it cannot hold anything there — `assign n1 dns` first"},
      {{"vesk-broker", "--to", "ghost/bus-a"}, "no node of that name: ghost"},
      {{"vesk-broker", "--to", "n1/ghost"},
       "ghost is not assigned to n1, so it cannot hold anything there — `assign n1 ghost` first"},
      {{"vesk-broker", "--to", "n1"}, "the new holder is named <node>/<module>, not \"n1\""},
      {{"vesk-broker", "--to", "n1/"}, "the new holder is named <node>/<module>, not \"n1/\""},
      {{"vesk-broker", "--to", "/bus-a"}, "the new holder is named <node>/<module>, not \"/bus-a\""},
      {{"vesk-broker", "--to", "n1/bus-a/x"}, "the new holder is named <node>/<module>, not \"n1/bus-a/x\""},
      {{"Vesk Broker!", "--to", "n1/bus-a"}, "\"Vesk Broker!\" is not a seat this vesk defines — `seats` lists them"},
      {{"vesk-brokers", "--to", "n1/bus-a"}, "\"vesk-brokers\" is not a seat this vesk defines — `seats` lists them"},
      {{"vesk-broker"}, synopsis},
      {{"vesk-broker", "--to", "n1/bus-a", "extra"}, synopsis},
      {{"rename", "vesk-broker"}, synopsis},
      {{}, synopsis},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"seat"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = run(args);
    EXPECT_EQ(r.error(), c.error);
    // A refusal must print nothing, so that no output suggests the seat has moved.
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(holdings(), "vesk-broker=n3/bus-b@vesk") << "refusals wrote nothing";

  // Unassigning the holder removes the holding; the seat falls back to the sole eligible claim.
  inv->exec("delete from assignment where module in ('bus-b', 'bus-local')");
  // The module goes as well as its assignment, because the seats command below reads the catalogue
  // and bus-local does not fit in it.
  inv->exec("delete from module where name = 'bus-local'");
  // The test deletes assignments, not holdings, so it is the database that drops the holding
  // together with the assignment it rests on.
  EXPECT_EQ(holdings(), "");
  EXPECT_NE(ok({"seats"}).find("vesk-broker        vesk   vesk-bus  bus-a on n1\n"), std::string::npos);
}

// Starts hand-overs in opposite directions together and checks that they take their turns: all
// succeed and one row is left.
TEST_F(SeatCommands, HandOversAtOnceLeaveExactlyOneHolder) {
  ok({"seat", "vesk-broker", "--to", "n1/bus-a"});
  constexpr int kHandOvers = 6;
  // Sized before the threads start, so each writes an element of its own and needs no lock;
  // growing the vector from the threads would be a race.
  std::vector<Ran> ran(kHandOvers);
  // Holds the threads back until all have been created, so that the hand-overs really overlap
  // instead of running one after another as threads start.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kHandOvers; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // Even numbers hand the seat to n3 and odd ones to n1, three each, so some may name the node
      // that already holds it; that must succeed too.
      ran[i] = run({"seat", "vesk-broker", "--to", i % 2 == 0 ? "n3/bus-b" : "n1/bus-a"});
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (const Ran& r : ran) EXPECT_TRUE(r.status) << r.error();
  EXPECT_EQ(inv->exec("select count(*) from seat_holding where seat = 'vesk-broker'").text(0, 0), "1");
  std::string h = holdings();
  // Which hand-over finishes last is up to the scheduler, so either holder is right, as long as
  // node and module belong together.
  EXPECT_TRUE(h == "vesk-broker=n1/bus-a@vesk" || h == "vesk-broker=n3/bus-b@vesk") << h;
}

}  // namespace
}  // namespace vesk::controller
