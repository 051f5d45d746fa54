// What nodes report: the same failure said again and again becomes stuck, and the overview of
// who was sent what and said what.
#include "inventory/reports.h"
#include "fixture.h"
#include "inventory/nodes.h"

namespace vesk::inventory {
namespace {

using Reports = InventoryTest;

// Records what nodes report and reads it back as one node's state, as a list of nodes, and as
// those still waiting for a declaration. RecordDoing compares a new report with the one stored
// before it to count repeats, so the order of calls in a test is part of what is tested. The
// helper here builds a failed report with fixed defaults, leaving the failed resources and the
// declaration to vary.
Doing failed(std::vector<FailedResource> f, std::string declared = "d1") {
  Doing d;
  d.Outcome = "failed";
  d.Failed = std::move(f);
  d.Applied = 4;
  d.Declared = std::move(declared);
  return d;
}

TEST_F(Reports, TheSameFailureThreeTimesIsStuckAndACleanApplyClearsIt) {
  Node web = must(AddNode(ctx, *inv, "web1"));
  // A known node that has not reported gives an empty optional; an unknown one gives an error.
  EXPECT_FALSE(must(DoingOf(ctx, *inv, "web1")).has_value());
  EXPECT_TRUE(is(DoingOf(ctx, *inv, "web9").error(), ErrNoSuchNode));

  must(RecordDoing(ctx, *inv, web.ID, failed({{"a", "exit 1 after 3s"}, {"b", "x"}})));
  Doing one = must(DoingOf(ctx, *inv, "web1")).value();
  EXPECT_EQ(one.Node, "web1");
  EXPECT_EQ(one.Times, 1);
  ASSERT_TRUE(one.Since);
  EXPECT_FALSE(one.Stuck());

  // The same ids in another order, with other words: the same failure.
  must(RecordDoing(ctx, *inv, web.ID, failed({{"b", "y"}, {"a", "exit 1 after 4s"}})));
  // Names another declaration, d2, yet still counts as the third time: the ids of the failed
  // resources decide, not the declaration or the error texts.
  must(RecordDoing(ctx, *inv, web.ID, failed({{"a", "z"}, {"b", "z"}}, "d2")));
  Doing three = must(DoingOf(ctx, *inv, "web1")).value();
  EXPECT_EQ(three.Times, 3);
  EXPECT_EQ(three.Since, one.Since) << "it started with the first";
  EXPECT_TRUE(three.Stuck());
  EXPECT_EQ(three.Declared, "d2");
  EXPECT_EQ(three.Applied, 4);
  ASSERT_EQ(three.Failed.size(), 2u);
  // The stored list is the latest report's, in its order and with its words. Only the count and
  // the start time carry over from earlier ones.
  EXPECT_EQ(three.Failed[0].ID, "a");
  EXPECT_EQ(three.Failed[0].Error, "z");

  // A refusal in between restarts the count; another failed set restarts it too.
  Doing refused;
  refused.Outcome = "refused";
  refused.Refused = "bad signature";
  must(RecordDoing(ctx, *inv, web.ID, refused));
  Doing r = must(DoingOf(ctx, *inv, "web1")).value();
  // A refusal is counted too, but as something new after the failures, so it starts at 1 and not
  // at 4.
  EXPECT_EQ(r.Times, 1);
  EXPECT_FALSE(r.Stuck());
  EXPECT_EQ(r.Refused, "bad signature");
  must(RecordDoing(ctx, *inv, web.ID, failed({{"a", ""}})));
  // {a, a} differs from the {a} before it, so the count starts over. Compared as sets they would
  // be equal and Times would be 2.
  must(RecordDoing(ctx, *inv, web.ID, failed({{"a", ""}, {"a", ""}})));
  EXPECT_EQ(must(DoingOf(ctx, *inv, "web1"))->Times, 1) << "duplicates count";

  Doing applied;
  applied.Outcome = "applied";
  applied.Applied = 9;
  must(RecordDoing(ctx, *inv, web.ID, applied));
  Doing clean = must(DoingOf(ctx, *inv, "web1")).value();
  // A clean apply takes the count to 0 and clears Since, where a different failure would have
  // restarted it at 1.
  EXPECT_EQ(clean.Times, 0);
  EXPECT_FALSE(clean.Since);
  EXPECT_FALSE(clean.Wrong());
  must(RecordDoing(ctx, *inv, web.ID, failed({{"a", ""}})));
  EXPECT_EQ(must(DoingOf(ctx, *inv, "web1"))->Times, 1);
}

TEST_F(Reports, AStoredFailureThatCannotBeReadStopsTheRecording) {
  Node web = must(AddNode(ctx, *inv, "web1"));
  must(RecordDoing(ctx, *inv, web.ID, failed({{"a", ""}})));
  // Valid JSON, but an object where a list of failures belongs. RecordDoing has to read this
  // column to know whether the failure is a repeat.
  db->exec(R"(update node_report set failed = '{"a": 1}')");
  // Carries d9 so that the query below can tell whether it was written. Failing leaves the old row
  // whole, where overwriting it would lose the count without a word.
  EXPECT_FALSE(RecordDoing(ctx, *inv, web.ID, failed({{"a", ""}}, "d9")));
  EXPECT_EQ(db->exec("select declared from node_report").text(0, 0), "d1") << "nothing recorded";
}

TEST_F(Reports, WhoWasSentWhatAndWhoSaidWhat) {
  Node a = must(AddNode(ctx, *inv, "a"));
  Node b = must(AddNode(ctx, *inv, "b"));
  Node c = must(AddNode(ctx, *inv, "c"));
  must(RecordSent(ctx, *inv, a.ID, "d1"));
  must(RecordSent(ctx, *inv, b.ID, "d2"));
  Doing ok;
  ok.Outcome = "applied";
  ok.Declared = "d1";
  must(RecordDoing(ctx, *inv, a.ID, ok));
  // b was sent d2 but reports on d1, so its report is not current. The failure list may be empty;
  // the outcome alone makes it a failure.
  must(RecordDoing(ctx, *inv, b.ID, failed({}, "d1")));
  Doing silent;
  silent.Outcome = "refused";
  must(RecordDoing(ctx, *inv, c.ID, silent));  // names no declaration: never current
  must(AddNode(ctx, *inv, "d"));

  // Nodes that have said nothing are listed too: d appears with an empty outcome and no time.
  auto last = must(LastReports(ctx, *inv));
  ASSERT_EQ(last.size(), 4u);
  EXPECT_EQ(last[0].Node, "a");
  EXPECT_EQ(last[0].Outcome, "applied");
  EXPECT_TRUE(last[0].Current);
  EXPECT_TRUE(last[0].Sent && last[0].At);
  EXPECT_EQ(last[1].Outcome, "failed");
  EXPECT_FALSE(last[1].Current) << "its report is about an older declaration";
  EXPECT_FALSE(last[2].Current);
  EXPECT_FALSE(last[2].Sent);
  EXPECT_EQ(last[3].Node, "d");
  EXPECT_EQ(last[3].Outcome, "");
  EXPECT_FALSE(last[3].At);

  // Newest first.
  db->exec("update node_report set at = now() - interval '1 hour' where node = $1", {b.ID});
  // Takes failed and refused reports. a applied cleanly and d has not reported, so neither is
  // listed. b's report was put back an hour, which places c first.
  auto wrong = must(NotDoingWhatTheyWereTold(ctx, *inv));
  ASSERT_EQ(wrong.size(), 2u);
  EXPECT_EQ(wrong[0].Node, "c");
  EXPECT_EQ(wrong[1].Node, "b");

  // The declaration last sent, whatever the node has since said. A node that was sent nothing and
  // a name nobody has both give an empty string.
  EXPECT_EQ(must(Outstanding(ctx, *inv, "b")), "d2");
  EXPECT_EQ(must(Outstanding(ctx, *inv, "d")), "");
  EXPECT_EQ(must(Outstanding(ctx, *inv, "nobody")), "");

  auto unknown = RecordSent(ctx, *inv, "00000000-0000-0000-0000-000000000000", "d9");
  ASSERT_FALSE(unknown) << "recording what was sent to no node is not a success";
  EXPECT_TRUE(is(unknown.error(), ErrNoSuchNode));

  // Compares the wanted declaration with the one last sent. a wants d1 and was sent d1, so it is
  // not waiting; b was sent d2 but should have d3; d was never sent anything; a name without a
  // node is passed over.
  auto waiting = must(Waiting(ctx, *inv, {{"a", "d1"}, {"b", "d3"}, {"d", "d4"}, {"nobody", "d5"}}));
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[0].Node, "b");
  EXPECT_EQ(waiting[0].Sent, "d2");
  EXPECT_TRUE(waiting[0].SentAt);
  EXPECT_FALSE(waiting[0].Never);
  EXPECT_EQ(waiting[1].Node, "d");
  EXPECT_TRUE(waiting[1].Never);
}

TEST_F(Reports, NodesAreListedInTheOrderOfTheirBytes) {
  for (const char* n : {"beta", "alpha", "Zed"}) must(AddNode(ctx, *inv, n));
  std::vector<std::string> last, waiting;
  for (const Reported& r : must(LastReports(ctx, *inv))) last.push_back(r.Node);
  // Nothing was sent to these nodes, so all three are waiting and the order can be seen in full.
  // The capital "Z" sorts before lower-case letters by byte value.
  for (const Machine& m : must(Waiting(ctx, *inv, {{"alpha", "d"}, {"beta", "d"}, {"Zed", "d"}}))) {
    waiting.push_back(m.Node);
  }
  EXPECT_EQ(last, (std::vector<std::string>{"Zed", "alpha", "beta"}));
  EXPECT_EQ(waiting, (std::vector<std::string>{"Zed", "alpha", "beta"}));
}

}  // namespace
}  // namespace vesk::inventory
