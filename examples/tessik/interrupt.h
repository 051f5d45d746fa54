#pragma once

#include <atomic>
#include <chrono>

namespace tessik {

// A one-way switch that ends the work in progress. Once triggered it stays
// triggered, and fd() stays readable, so any poll() that includes it returns.
class Interrupt {
 public:
  Interrupt();
  ~Interrupt();
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // Safe to call from any thread, and from a signal handler.
  void trigger() noexcept;
  bool triggered() const noexcept;
  int fd() const noexcept;

  // Waits for the period to pass; returns true, early, when triggered.
  bool sleepFor(std::chrono::milliseconds period) const;

 private:
  std::atomic<bool> triggered_{false};
  int read_ = -1;
  int write_ = -1;
};

}  // namespace tessik
