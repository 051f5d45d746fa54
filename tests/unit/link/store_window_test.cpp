// The store window's rule and its retry delays, and the kinds of "control".
#include <gtest/gtest.h>

#include "link/serve.h"
#include "store/pg.h"

namespace vesk::link {
namespace {

using namespace std::chrono_literals;

TEST(StoreWindow, Decides) {
  const Error away = Error::make("no connection to the server").withAttr("unreachable", "1");
  const Error tryAgain = wrapAfter(ErrTryAgain, "the store is away");
  const Error other = Error::make("no node of that name");
  ASSERT_TRUE(store::Unreachable(away)) << "the fixture's error must read as an unreachable store";
  struct Case {
    const char* name;
    std::optional<Error> err;
    const char *declaredIn, *outstanding;
    Duration heldFor;
    Verdict want;
  };
  const Case cases[] = {
      {"recorded", std::nullopt, "d1", "d1", 0s, Verdict::Take},
      {"about an older declaration", std::nullopt, "d1", "d2", 0s, Verdict::Stale},
      {"older, even while the store is away", tryAgain, "d1", "d2", 0s, Verdict::Stale},
      {"nothing sent yet", tryAgain, "d1", "", 0s, Verdict::Hold},
      {"no declaration named", std::nullopt, "", "d2", 0s, Verdict::Take},
      {"store away", away, "", "", 119s, Verdict::Hold},
      {"try again", tryAgain, "", "", 0s, Verdict::Hold},
      {"away for the whole bound", away, "", "", 120s, Verdict::GiveUp},
      {"another error is the handler's", other, "", "", 0s, Verdict::Take},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decide(kGiveUpAfter, c.err, c.declaredIn, c.outstanding, c.heldFor), c.want) << c.name;
  }
}

TEST(StoreWindow, RetriesSoonerWhileTheOutageIsYoung) {
  EXPECT_EQ(RedeliverAfter(0s), Duration(1s));
  EXPECT_EQ(RedeliverAfter(4999ms), Duration(1s));
  EXPECT_EQ(RedeliverAfter(5s), Duration(5s));
  EXPECT_EQ(RedeliverAfter(29s), Duration(5s));
  EXPECT_EQ(RedeliverAfter(30s), Duration(15s));
  EXPECT_EQ(kHeldMaximum, 56u);
}

TEST(StoreWindow, ControlKeysNameTheirKinds) {
  EXPECT_EQ(KindOf("enrol"), "enrolment");
  EXPECT_EQ(KindOf("report"), "report");
  EXPECT_EQ(KindOf("alive"), "heartbeat");
  EXPECT_EQ(KindOf("built"), "built");
  EXPECT_EQ(KindOf("module.vesk-catalog.upgraded"), "");
  EXPECT_EQ(KindOf("Report"), "");
}

}  // namespace
}  // namespace vesk::link
