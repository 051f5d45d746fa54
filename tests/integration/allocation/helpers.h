// What the allocation tests share: the inventory fixture, error texts and row counts.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "integration/inventory/fixture.h"

namespace vesk::inventory {

// The error's text, or "ok" when there is none.
template <class T>
std::string errText(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}

// Runs fn(i) on n threads at once, each released by the same start signal.
inline void together(int n, const std::function<void(int)>& fn) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      fn(i);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
}

class Allocation : public InventoryTest {
 protected:
  // The first column of the first row, as text.
  std::string one(const std::string& sql, const std::vector<store::Param>& params = {}) {
    auto r = db->exec(sql, params);
    return r.empty() ? "" : r.text(0, 0);
  }
  // Another inventory on the same database, as another process would have.
  std::unique_ptr<Inventory> another() { return std::make_unique<Inventory>(db->open("inventory")); }
};

}  // namespace vesk::inventory
