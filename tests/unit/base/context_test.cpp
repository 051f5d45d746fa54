/*
 * Tests how a context is cancelled, by hand, by deadline or by a signal, and how far that reaches.
 * Contexts form a tree in which cancellation and values pass from parent to child and not back up,
 * and a detached context is left out of the cancellation. Several tests cancel from a second
 * thread, so what the threads share is atomic and waits are bounded where they can be.
 */
#include "base/context.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

namespace vesk {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancellationReachesChildrenAndWatchersButNotDetached) {
  Context root = Context::background();
  Context kid = root.withCancel();
  Context grandkid = kid.withTimeout(1h);
  Context detached = grandkid.detached();
  std::atomic<int> calls{0};
  auto watch = grandkid.onCancel([&] { ++calls; });
  {
    // Adds 100 where the live watcher adds 1, so a callback that outlived its handle would show in
    // the count as 101.
    auto gone = grandkid.onCancel([&] { calls += 100; });
  }  // unregistered when its handle goes
  EXPECT_FALSE(grandkid.done());
  root.cancel();
  EXPECT_TRUE(kid.done());
  EXPECT_TRUE(grandkid.done());
  EXPECT_TRUE(is(grandkid.err(), ErrCanceled));
  EXPECT_FALSE(detached.done());
  EXPECT_EQ(calls.load(), 1);
  // A second cancel must not run the callbacks again.
  root.cancel();
  EXPECT_EQ(calls.load(), 1);

  int late = 0;
  auto w = kid.onCancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "a watch on a cancelled context runs at once";
  Context born = kid.withCancel();
  EXPECT_TRUE(born.done()) << "a child of a cancelled context starts cancelled";
}

TEST(Context, AWatchEndsOnlyAfterItsRunningCallbackAndAssigningOverUnregisters) {
  Context ctx = Context::background();
  std::atomic<bool> started{false}, finished{false};
  auto watch = std::make_unique<Context::Watch>(ctx.onCancel([&] {
    started = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  }));
  std::thread canceller([&] { ctx.cancel(); });
  while (!started) std::this_thread::yield();
  // The loop above has seen started, so the callback is inside its 200 ms sleep. A reset that did
  // not wait would return with finished still false.
  watch.reset();  // the callback is running on the other thread
  EXPECT_TRUE(finished.load()) << "ending a Watch waits for its callback";
  canceller.join();

  Context other = Context::background();
  int first = 0, second = 0;
  Context::Watch w = other.onCancel([&] { ++first; });
  w = other.onCancel([&] { ++second; });
  other.cancel();
  EXPECT_EQ(first, 0) << "the watcher assigned over is unregistered";
  EXPECT_EQ(second, 1);

  Context self = Context::background();
  // Declared apart from the watch so that the callback can refer to it and empty it while it runs.
  std::optional<Context::Watch> own;
  own = self.onCancel([&] { own.reset(); });
  self.cancel();  // a callback that ends its own Watch does not wait for itself
  EXPECT_FALSE(own.has_value());
}

TEST(Context, DeadlinesAndSleeping) {
  Context root = Context::background();
  Context soon = root.withTimeout(30ms);
  Context later = soon.withTimeout(1h);
  EXPECT_EQ(later.deadline(), soon.deadline()) << "the earlier deadline wins";
  // sleepFor gives false when the context ends before the sleep does, here after 30 ms of the 1 s
  // asked for.
  EXPECT_FALSE(soon.sleepFor(1s));
  EXPECT_TRUE(soon.done());
  EXPECT_TRUE(is(soon.err(), ErrDeadlineExceeded));
  EXPECT_FALSE(root.done());

  Context c = Context::background();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    c.cancel();
  });
  auto start = Context::Clock::now();
  EXPECT_FALSE(c.sleepFor(10s));
  // The cancel comes after about 20 ms. The limit of 5 s leaves room for a slow machine and still
  // shows that the 10 s were cut short.
  EXPECT_LT(Context::Clock::now() - start, 5s);
  t.join();
  EXPECT_TRUE(Context::background().sleepFor(1ms));
}

TEST(Context, ValuesReachChildrenOnly) {
  // Values are looked up by the address of the key. Both hold 0, but they are separate objects, so
  // they are separate keys.
  static const char key = 0, other = 0;
  Context root = Context::background();
  Context carrying = root.withValue(&key, std::make_shared<const int>(7));
  Context kid = carrying.withTimeout(1h).withCancel();
  EXPECT_EQ(root.value(&key), nullptr);
  ASSERT_NE(kid.value(&key), nullptr);
  EXPECT_EQ(*std::static_pointer_cast<const int>(kid.value(&key)), 7);
  EXPECT_EQ(kid.value(&other), nullptr);
  // The new value hides the inherited 7 from this child only; kid itself still gives 7.
  Context replaced = kid.withValue(&key, std::make_shared<const int>(8));
  EXPECT_EQ(*std::static_pointer_cast<const int>(replaced.value(&key)), 8);
  EXPECT_EQ(*std::static_pointer_cast<const int>(kid.value(&key)), 7);
  root.cancel();
  EXPECT_TRUE(replaced.done()) << "cancelling reaches it through the temporaries between";
}

TEST(SignalScope, TermCancelsTheContextAndHandlingIsUndoneAfter) {
  Context ctx = Context::background();
  {
    SignalScope scope(ctx);
    kill(getpid(), SIGTERM);
    // The signal may be handled on another thread, so the test polls for up to 200 times 10 ms,
    // about 2 s.
    for (int i = 0; i < 200 && !ctx.done(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ctx.done());
  }
  sigset_t blocked;
  // With a null set nothing is changed, and the call only reads the current mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &blocked);
  EXPECT_FALSE(sigismember(&blocked, SIGTERM)) << "the signal mask is restored";
  EXPECT_FALSE(sigismember(&blocked, SIGINT));
}

}  // namespace
}  // namespace vesk
