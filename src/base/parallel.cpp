/*
 * Hands out indices from a shared atomic counter, so a thread that finishes early takes the next
 * one instead of keeping to a fixed share. The calling thread works beside width - 1 helpers,
 * which must be joined before the stored exception is read.
 */
#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk {

void forEachIndex(std::size_t n, const std::function<void(std::size_t)>& work) {
  // hardware_concurrency may report 0, which counts as 1. With 8 cores and n = 3, width is 3.
  const std::size_t width = std::min<std::size_t>(n, std::max(1U, std::thread::hardware_concurrency()));
  if (width <= 1) {
    for (std::size_t i = 0; i < n; ++i) work(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first;
  std::mutex firstMutex;
  auto run = [&] {
    while (!failed.load(std::memory_order_relaxed)) {
      std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      try {
        work(i);
      } catch (...) {
        std::lock_guard lock(firstMutex);
        if (!first) first = std::current_exception();
        failed = true;
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(width - 1);
    for (std::size_t t = 1; t < width; ++t) helpers.emplace_back(run);
    run();
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace vesk
