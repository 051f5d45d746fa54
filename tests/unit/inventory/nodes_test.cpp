// What a node record says without asking the store: how long since it was heard from, and
// where its operator account lives.
#include <gtest/gtest.h>

#include "inventory/nodes.h"

namespace vesk::inventory {
namespace {

using namespace std::chrono_literals;

TEST(HeardFrom, RoundsTheAgeDownToWhatAPersonNeeds) {
  const TimePoint now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + 12h;
  struct Case {
    std::optional<Duration> age;
    std::string want;
  } cases[] = {
      {std::nullopt, "never spoken"},
      {0s, "here"},
      {-5s, "here"},  // a clock a little ahead is not a node out of touch
      {180s, "here"},
      {180s + 999ms, "here"},
      {181s, "out of touch 3m"},
      {59min + 59s, "out of touch 59m"},
      {1h, "out of touch 1h"},
      {47h + 59min, "out of touch 47h"},
      {48h, "out of touch 2d"},
      {71h + 59min, "out of touch 2d"},
      {24h * 400, "out of touch 400d"},
  };
  for (const auto& c : cases) {
    std::optional<TimePoint> last;
    if (c.age) last = now - *c.age;
    EXPECT_EQ(HeardFrom(last, now), c.want) << (c.age ? formatDuration(*c.age) : "never");
  }
}

TEST(NodeRecord, HomeFollowsTheAccountUnlessOneIsGiven) {
  struct Case {
    std::string account, home, want;
  } cases[] = {
      {"", "", ""},
      {"", "/srv/x", "/srv/x"},
      {"root", "", "/root"},
      {"ada", "", "/home/ada"},
      {"ada", "/var/lib/ada", "/var/lib/ada"},
  };
  for (const auto& c : cases) {
    Node n;
    n.Account = c.account;
    n.AccountHome = c.home;
    EXPECT_EQ(n.Home(), c.want) << c.account << " " << c.home;
  }
  Node silent;
  EXPECT_FALSE(silent.Silent(TimePoint{}).has_value());
  silent.LastSeen = TimePoint{} + 10s;
  EXPECT_EQ(silent.Silent(TimePoint{} + 70s), Duration(60s));
}

}  // namespace
}  // namespace vesk::inventory
