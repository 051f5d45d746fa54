/*
 * Checks that forEachIndex calls its function once for each index below the count, none for zero,
 * and that an exception from one call reaches the caller only when no call is running any more.
 */
#include "base/parallel.h"

#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(ForEachIndex, CallsEveryIndexOnceWhateverTheCount) {
  for (std::size_t n : {0U, 1U, 2U, 3U, 1000U}) {
    std::vector<std::atomic<int>> calls(n);
    forEachIndex(n, [&](std::size_t i) { calls[i].fetch_add(1); });
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(calls[i].load(), 1) << "index " << i << " of " << n;
  }
}

TEST(ForEachIndex, AThrownErrorReachesTheCallerAfterEveryCallHasStopped) {
  std::atomic<int> running{0};
  EXPECT_THROW(forEachIndex(200,
                            [&](std::size_t i) {
                              ++running;
                              if (i == 7) {
                                // The throwing path must count down too, or the final check would
                                // take this ended call for one still running.
                                --running;
                                throw std::runtime_error("seven");
                              }
                              --running;
                            }),
               std::runtime_error);
  // Nothing is still running once it has returned.
  EXPECT_EQ(running.load(), 0);
}

}  // namespace
}  // namespace vesk
