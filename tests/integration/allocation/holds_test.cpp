// Declaration holds: one act at a time per node across pools (as across processes), waiting,
// giving up with the busy message, cancellation, and a command holding inside a hold.
#include <atomic>
#include <chrono>
#include <thread>

#include "controller/holds.h"
#include "helpers.h"
#include "inventory/holds.h"

namespace vesk::inventory {
namespace {

using namespace std::chrono_literals;

// Runs competing acts through inventories of their own, since a hold has to be seen by other
// processes and not just by the inventory that took it.
class Holds : public Allocation {
 protected:
  // Whether another process could take the node's hold right now.
  bool isFree(const std::string& name) {
    // Probes through a separate inventory with no waiting time, and gives the hold straight back
    // if it was taken, so asking does not change the answer for the next caller.
    auto other = another();
    auto r = HoldNodes(ctx, *other, {name}, HoldTiming{0ms, 10ms});
    bool taken = r.has_value();
    if (r) (*r)();
    other->Close();
    return taken;
  }
};

// The first act names web2 twice, and one release must still free it. The second act can have db1
// but not web2, so it has to give up db1 as well when its 600ms run out.
TEST_F(Holds, ASecondActWaitsThenGivesUpNamingTheNode) {
  Release mine = must(HoldNodes(ctx, *inv, {"web2", "web1", "web2"}));
  auto other = another();
  auto start = std::chrono::steady_clock::now();
  auto r = HoldNodes(ctx, *other, {"db1", "web2"}, HoldTiming{600ms, 50ms});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrNodeBusy));
  EXPECT_EQ(r.error().text(),
            "another act is composing or sending that node's declaration: web2 has been held for over 600ms — try "
            "again once it is done");
  EXPECT_TRUE(isFree("db1")) << "nothing of a failed attempt stays held";

  mine();
  mine();  // a second release changes nothing
  // With no time to wait, this succeeds only if the release above freed web2 at once.
  Release theirs = must(HoldNodes(ctx, *other, {"db1", "web2"}, HoldTiming{0ms, 10ms}));
  EXPECT_FALSE(isFree("db1"));
  theirs();
  other->Close();
  EXPECT_TRUE(isFree("web1") && isFree("web2") && isFree("db1"));
  EXPECT_EQ(formatDuration(HoldWaitFor), "2m0s");
}

TEST_F(Holds, AWaitingActProceedsOnceTheHolderIsDone) {
  Release first = must(HoldNodes(ctx, *inv, {"web1"}));
  std::atomic<bool> released{false};
  std::thread holder([&] {
    std::this_thread::sleep_for(400ms);
    // Set before the release, not after: otherwise the waiting act could get the hold and read the
    // flag while it was still false.
    released = true;
    first();
  });
  auto other = another();
  auto second = HoldNodes(ctx, *other, {"web1"}, HoldTiming{10s, 20ms});
  EXPECT_TRUE(released.load());
  // Joined before the fatal check, because returning from the test with a joinable thread would
  // terminate the program.
  holder.join();
  ASSERT_TRUE(second) << second.error().text();
  (*second)();
  other->Close();
}

TEST_F(Holds, CancellingEndsTheWait) {
  Release first = must(HoldNodes(ctx, *inv, {"web1"}));
  Context cancellable = ctx.withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancellable.cancel();
  });
  auto other = another();
  auto r = HoldNodes(cancellable, *other, {"web1"});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled));
  first();
  other->Close();
}

// Leaving the scope without calling the release must free the node, so an early return cannot keep
// it held.
TEST_F(Holds, DroppingTheReleaseGivesTheHoldsBack) {
  { Release forgotten = must(HoldNodes(ctx, *inv, {"web1"})); }
  EXPECT_TRUE(isFree("web1"));
}

// Two acts on overlapping nodes, each in a loop, from pools of their own: neither deadlocks and
// never are both inside at once.
TEST_F(Holds, OverlappingActsSerialise) {
  // Counts the acts inside a hold right now, the highest such count seen, and the rounds finished.
  // The two acts share only "b", and that alone must keep them apart.
  std::atomic<int> inside{0}, most{0}, done{0};
  std::vector<std::string> errors;
  std::mutex mu;
  together(2, [&](int i) {
    auto mine = another();
    std::vector<std::string> names = i == 0 ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{"c", "b"};
    for (int k = 0; k < 15; ++k) {
      auto r = HoldNodes(ctx, *mine, names, HoldTiming{20s, 5ms});
      if (!r) {
        std::lock_guard lock(mu);
        errors.push_back(r.error().text());
        continue;
      }
      int now = ++inside;
      most = std::max(most.load(), now);
      std::this_thread::sleep_for(5ms);
      // Lowered while the hold is still in place. After the release, the other act could enter
      // first and be counted as a second one inside.
      --inside;
      ++done;
      (*r)();
    }
    mine->Close();
  });
  EXPECT_TRUE(errors.empty()) << errors.front();
  // Two threads of 15 rounds each; a round that failed to get its holds would be missing here.
  EXPECT_EQ(done.load(), 30);
  EXPECT_EQ(most.load(), 1);
}

// The context carries the names already held, which is how an inner act knows what to leave out.
// Each act must be passed the context of the one around it.
TEST_F(Holds, AnActInsideAnActTakesOnlyWhatItLacks) {
  controller::Stores stores(another());
  auto outer = must(controller::holdNodes(ctx, stores, {"web1"}));
  EXPECT_EQ(controller::heldNodes(outer.ctx), (std::set<std::string>{"web1"}));

  // Nothing new: the same context back, and a release that gives nothing back.
  auto same = must(controller::holdNodes(outer.ctx, stores, {"web1"}, HoldTiming{0ms, 10ms}));
  same.release();
  EXPECT_FALSE(isFree("web1"));

  auto inner = must(controller::holdNodes(outer.ctx, stores, {"web1", "web2"}, HoldTiming{0ms, 10ms}));
  EXPECT_EQ(controller::heldNodes(inner.ctx), (std::set<std::string>{"web1", "web2"}));
  // The inner act got a context of its own; the outer one is unchanged, so it does not claim web2
  // after the inner release.
  EXPECT_EQ(controller::heldNodes(outer.ctx), (std::set<std::string>{"web1"}));
  EXPECT_FALSE(isFree("web2"));
  inner.release();
  EXPECT_TRUE(isFree("web2"));
  EXPECT_FALSE(isFree("web1")) << "the outer act still holds its node";
  outer.release();
  EXPECT_TRUE(isFree("web1"));
  EXPECT_TRUE(controller::heldNodes(ctx).empty());
}

}  // namespace
}  // namespace vesk::inventory
