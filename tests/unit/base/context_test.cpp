#include "base/context.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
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
    auto gone = grandkid.onCancel([&] { calls += 100; });
  }  // unregistered when its handle goes
  EXPECT_FALSE(grandkid.done());
  root.cancel();
  EXPECT_TRUE(kid.done());
  EXPECT_TRUE(grandkid.done());
  EXPECT_TRUE(is(grandkid.err(), ErrCanceled));
  EXPECT_FALSE(detached.done());
  EXPECT_EQ(calls.load(), 1);
  root.cancel();
  EXPECT_EQ(calls.load(), 1);

  int late = 0;
  auto w = kid.onCancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "a watch on a cancelled context runs at once";
  Context born = kid.withCancel();
  EXPECT_TRUE(born.done()) << "a child of a cancelled context starts cancelled";
}

TEST(Context, DeadlinesAndSleeping) {
  Context root = Context::background();
  Context soon = root.withTimeout(30ms);
  Context later = soon.withTimeout(1h);
  EXPECT_EQ(later.deadline(), soon.deadline()) << "the earlier deadline wins";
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
  EXPECT_LT(Context::Clock::now() - start, 5s);
  t.join();
  EXPECT_TRUE(Context::background().sleepFor(1ms));
}

TEST(Context, ValuesReachChildrenOnly) {
  static const char key = 0, other = 0;
  Context root = Context::background();
  Context carrying = root.withValue(&key, std::make_shared<const int>(7));
  Context kid = carrying.withTimeout(1h).withCancel();
  EXPECT_EQ(root.value(&key), nullptr);
  ASSERT_NE(kid.value(&key), nullptr);
  EXPECT_EQ(*std::static_pointer_cast<const int>(kid.value(&key)), 7);
  EXPECT_EQ(kid.value(&other), nullptr);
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
    for (int i = 0; i < 200 && !ctx.done(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ctx.done());
  }
  sigset_t blocked;
  pthread_sigmask(SIG_SETMASK, nullptr, &blocked);
  EXPECT_FALSE(sigismember(&blocked, SIGTERM)) << "the signal mask is restored";
  EXPECT_FALSE(sigismember(&blocked, SIGINT));
}

}  // namespace
}  // namespace vesk
