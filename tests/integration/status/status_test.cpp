// status as an operator runs it, against a real inventory.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "controller/status.h"
#include "fixture.h"
#include "store/pg.h"

namespace vesk::controller {
namespace {

using json = nlohmann::json;

// Drives the status command through the fixture's ok and run, and checks both its text and its
// --json document against a vesk whose contents are known. Some tests also go a level down and
// call theThreeQuestions on opened stores, so that they can record with sent the very digest
// wouldSend computes and then ask again. The inventory is the shared state: the fixture writes to
// it, and status has to read the same facts back.
TEST_F(StatusTest, AnEmptyVeskIsWell) {
  EXPECT_EQ(ok({"status"}),
            "0 machine(s), all doing what they were told, all heard from, running what the vesk would send them, "
            "and every module current with its source\n");
  // Both sides are parsed, so spacing and key order do not count. With no adopted node the adopted
  // key is absent altogether, while the other lists stay present as [].
  EXPECT_EQ(json::parse(ok({"status", "--json"})),
            json::parse(R"({"wrong": [], "quiet": [], "behind": [], "waiting": [], "reported": [],
                            "unresolved": [], "machines": 0})"));
  EXPECT_EQ(run({"status", "now"}).error(), "status [--json]");
}

TEST_F(StatusTest, TheThreeQuestionsOfAVesk) {
  fill();
  const std::string text = ok({"status"});
  // Kept in one place because the text and the problem field of the JSON must carry the same
  // sentence, word for word.
  const std::string c3 =
      "app on c-3 needs lib-socket from c-3 and no credential could be made for it: c-3 has no keys yet, so nothing "
      "can be sealed to it — `token issue --node c-3`, then its agent joins";
  // A fragment ends where the output goes on to something that varies between runs, such as the
  // time after "since". Only the first line of web-1's two-line failure is shown, and commits are
  // cut to eight characters, so 1111111111aaaa prints as 11111111. web-1, seen 59 minutes ago,
  // does not count as quiet. db-1 does, as never spoken, because recording its two reports leaves
  // last_seen unset.
  for (const std::string& want : std::vector<std::string>{
           "1 machine(s) cannot be worked out at all, so nothing can be sent to them:\n\n  c-3\n    " + c3 + "\n\n",
           "2 machine(s) are not doing what they were told:\n\n  db-1               refused   ",
           "\n                     not signed by a key I trust\n  web-1              failed    ",
           "\n                     lib-conf: permission denied\n                     stuck: the same failure 3 times "
           "since ",
           "1 machine(s) not heard from lately:\n  db-1 (never spoken)\n\n",
           "2 module(s) behind their source:\n\n  lib                holds 11111111, source has 22222222\n"
           "                     running on c-3, web-1\n"
           "  tool               holds 33333333, source has 44444444\n                     assigned to nothing\n\n"
           "  `build --behind` builds them; `push --behind` sends them on\n\n",
           "1 machine(s) are not running what the vesk would send them:\n  web-1\n"
           "2 machine(s) have never been sent anything:\n  db-1, edge\n\n  `push --behind` sends them\n\n",
           "1 machine(s) adopted: edge\n\n  `converge <node>` previews the flip\n\n",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n--- in ---\n" << text;
  }
  // Sections in their order; no all-well line.
  EXPECT_LT(text.find("cannot be worked out"), text.find("are not doing"));
  // find returns npos, the largest size, for a missing phrase, so a missing right-hand heading
  // would pass here. The loop above is what proves that the headings are there.
  EXPECT_LT(text.find("are not doing"), text.find("not heard from"));
  EXPECT_LT(text.find("not heard from"), text.find("behind their source"));
  EXPECT_LT(text.find("behind their source"), text.find("not running what"));
  EXPECT_LT(text.find("not running what"), text.find("adopted:"));
  EXPECT_EQ(text.find("all doing what they were told"), std::string::npos);
  // The refused report seen twice is not stuck.
  EXPECT_EQ(text.find("stuck"), text.rfind("stuck"));

  const json doc = json::parse(ok({"status", "--json"}));
  // web-1, db-1, c-3 and edge: the adopted node and the one that cannot be worked out are counted
  // too.
  EXPECT_EQ(doc["machines"], 4);
  EXPECT_EQ(doc["adopted"], json::array({"edge"}));
  EXPECT_FALSE(doc.contains("network"));
  EXPECT_EQ(doc["unresolved"], json::array({{{"node", "c-3"}, {"problem", c3}}}));
  ASSERT_EQ(doc["wrong"].size(), 2u);
  // Machines come out by name, not in the order they reported: fill records web-1's failures
  // before db-1's refusals.
  EXPECT_EQ(doc["wrong"][0]["node"], "db-1");
  EXPECT_EQ(doc["wrong"][0]["stuck"], false);
  EXPECT_EQ(doc["wrong"][1]["node"], "web-1");
  EXPECT_EQ(doc["wrong"][1]["stuck"], true);
  EXPECT_EQ(doc["wrong"][1]["times"], 3);
  EXPECT_EQ(doc["wrong"][1]["applied"], 2);
  // Compared whole, so a node that never spoke must carry its name and no other field.
  EXPECT_EQ(doc["quiet"], json::array({{{"node", "db-1"}}}));
  ASSERT_EQ(doc["behind"].size(), 2u);
  for (const auto& b : doc["behind"]) {
    if (b["module"] == "lib") {
      EXPECT_EQ(b["on"], json::array({"c-3", "web-1"}));
      // The JSON keeps the full commit that the text shortens.
      EXPECT_EQ(b["builtFrom"], "1111111111aaaa");
      EXPECT_EQ(b["head"], "2222222222bbbb");
    } else {
      // b is const, and operator[] on a const json requires the key to exist, so an unassigned
      // module must still carry on, as null and not as an empty list.
      EXPECT_TRUE(b["on"].is_null());
    }
  }
  // c-3 could not be planned, so it waits for nothing.
  ASSERT_EQ(doc["waiting"].size(), 3u);
  EXPECT_EQ(doc["waiting"][0], json::parse(R"({"node": "db-1", "never": true})"));
  EXPECT_EQ(doc["waiting"][1]["node"], "edge");
  EXPECT_EQ(doc["waiting"][2]["node"], "web-1");
  // web-1 has been sent something, the digest "old", but that is not what it would be sent now, so
  // it waits without being a never.
  EXPECT_EQ(doc["waiting"][2]["never"], false);
  EXPECT_TRUE(doc["waiting"][2].contains("sent"));
  ASSERT_EQ(doc["reported"].size(), 4u);
  EXPECT_EQ(doc["reported"][0]["node"], "c-3");
  // c-3 has made no report, yet it is listed, with an empty outcome.
  EXPECT_EQ(doc["reported"][0]["outcome"], "");
  EXPECT_EQ(doc["reported"][3]["node"], "web-1");
  EXPECT_EQ(doc["reported"][3]["outcome"], "failed");
  // web-1 reported on "old", the same digest that was last sent to it, so its report is current
  // even though a newer declaration is waiting.
  EXPECT_EQ(doc["reported"][3]["current"], true);
}

TEST_F(StatusTest, ANodeSentWhatItWouldBeSentIsNotWaiting) {
  node("web-1", true, "1 minute");
  Context ctx = Context::background();
  auto stores = testsupport::must(openStores(ctx));
  Answers before = testsupport::must(theThreeQuestions(ctx, *stores));
  // Nothing is assigned to this node, but having never been sent anything is enough to make it
  // wait.
  ASSERT_EQ(before.Waiting.size(), 1u);
  EXPECT_TRUE(before.Waiting[0].Never);
  // Record exactly what would be sent now.
  auto planner = testsupport::must(plannerFor(ctx, *stores));
  auto nodes = testsupport::must(inventory::Nodes(ctx, stores->Inventory()));
  auto would = testsupport::must(wouldSend(ctx, *planner, nodes, {}));
  // The digest has to come from the planner: waiting ends only when the recorded digest equals the
  // one computed afresh by the next call.
  sent("web-1", would.at("web-1").Digest);
  Answers after = testsupport::must(theThreeQuestions(ctx, *stores));
  EXPECT_TRUE(after.Waiting.empty());
  EXPECT_TRUE(after.AllWell());
  // rfind with position 0 can match only at the start, so this checks that the text begins with
  // the all-well sentence.
  EXPECT_EQ(statusText(after).rfind("1 machine(s), all doing what they were told", 0), 0u);
}

// status composes without choosing: what only a push would make (a machine port, a module's own
// secret, a pair credential) is not made, and the node is waiting for it.
TEST_F(StatusTest, ANodeWhoseNextPushMakesSomethingIsWaitingForItAndNothingIsMade) {
  ok({"module", "add", file("lib.json", R"({"module":"lib","version":"1","provides":["lib-socket"],
      "serves":{"lib-socket":{"path":"/run/lib.sock"}},
      "resources":[{"id":"lib-conf","type":"file","path":"/etc/lib.conf","content":"lib\n"}]})")});
  // notes needs one of each thing a push makes: a machine port for 8080, its own session secret,
  // and a credential for the lib-socket that lib provides.
  ok({"module", "add",
      file("notes.json", R"({"module":"notes","version":"1","requires":["lib-socket"],
      "own-secrets":{"session":"/run/notes/session"},"listens":[{"port":8080,"from":"vesk","why":"its page"}],
      "resources":[{"id":"notes","type":"container","image":"notes@sha256:)" +
                             std::string(64, '1') + R"(",
                    "ports":["8080"]}]})")});
  node("web-1", true, "1 minute");
  ok({"assign", "web-1", "lib"});
  ok({"assign", "web-1", "notes"});
  // The credential assign made is gone again, as after a rotation.
  inv->exec("delete from secret");
  // Counts the rows of the three tables in one string, so "0 0 0" means that no port, credential
  // or module secret is stored.
  auto counts = [&] {
    return inv
        ->exec(
            "select (select count(*) from port_assignment) || ' ' || (select count(*) from secret) || ' ' || "
            "(select count(*) from module_secret)")
        .text(0, 0);
  };
  ASSERT_EQ(counts(), "0 0 0");

  // The JSON below lists the same three sentences, without the indent and the node's name.
  const std::string missing =
      "  web-1: a machine port for port 8080 of notes is chosen at its next push\n"
      "  web-1: a secret for notes is made at its next push\n"
      "  web-1: the lib-socket credential of notes from web-1 is made at its next push\n";
  std::string text = ok({"status"});
  EXPECT_NE(text.find("1 machine(s) have never been sent anything:\n  web-1\n" + missing +
                      "\n  `push --behind` sends them\n"),
            std::string::npos)
      << text;
  json doc = json::parse(ok({"status", "--json"}));
  ASSERT_EQ(doc["waiting"].size(), 1u);
  EXPECT_EQ(doc["waiting"][0]["missing"],
            json::array({"a machine port for port 8080 of notes is chosen at its next push",
                         "a secret for notes is made at its next push",
                         "the lib-socket credential of notes from web-1 is made at its next push"}));
  // Both forms of the command have run by now, and neither has stored anything.
  EXPECT_EQ(counts(), "0 0 0");

  // Sent exactly what it would be sent without them, it is still waiting for them.
  Context ctx = Context::background();
  auto stores = testsupport::must(openStores(ctx));
  auto planner = testsupport::must(readingPlanner(ctx, *stores));
  auto nodes = testsupport::must(inventory::Nodes(ctx, stores->Inventory()));
  sent("web-1", testsupport::must(wouldSend(ctx, *planner, nodes, {})).at("web-1").Digest);
  Answers a = testsupport::must(theThreeQuestions(ctx, *stores));
  // The digest matches this time, so the three missing things alone keep web-1 in Waiting.
  ASSERT_EQ(a.Waiting.size(), 1u);
  EXPECT_EQ(a.Missing.at("web-1").size(), 3u);
  EXPECT_EQ(counts(), "0 0 0");
}

TEST_F(StatusTest, AStoreErrorEndsTheCommandBeforeAnythingIsPrinted) {
  fill();
  // Takes away a table status reads, after fill has given it plenty to print. Empty output then
  // shows that printing starts only once the reads have succeeded.
  inv->exec("alter table node_report rename to node_report_gone");
  Ran r = run({"status"});
  EXPECT_FALSE(r.status);
  EXPECT_EQ(r.out, "");
  inv->exec("alter table node_report_gone rename to node_report");
}

TEST_F(StatusTest, ReadsTheVeskWithAFixedNumberOfStatements) {
  fill();
  auto before = store::statementsSent();
  ok({"status"});
  auto few = store::statementsSent() - before;
  for (int i = 0; i < 20; ++i) node("more-" + std::to_string(i), true, "1 minute");
  // Read again after the nodes are added, so that statements sent while adding them are left out
  // of the comparison. One extra statement per node would make the second count 20 higher.
  before = store::statementsSent();
  ok({"status"});
  EXPECT_EQ(store::statementsSent() - before, few);
}

}  // namespace
}  // namespace vesk::controller
