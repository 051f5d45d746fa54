// What serve counts while it consumes, for `serve --metrics`: messages by kind and by how serve
// finished with them, what is held for the store now and how long the store has been away,
// enrolments by their answer, and when a report was last recorded. Written by serve's loop,
// read by the metrics page; every counter only grows.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vesk::link {

class ServeMetrics {
 public:
  enum class Outcome { Taken, Dropped, SetAside, Lost };
  enum class Enrolled { Accepted, Refused, TryAgain };

  ServeMetrics();

  void finished(const std::string& kind, Outcome outcome);
  void enrolled(Enrolled answer);
  // The number of messages held for the store now (in the table and waiting behind it).
  void holding(std::size_t n);
  // The store failed to record something (it is away from now on, if it was not already), or
  // recorded something (it is back).
  void storeAway(std::chrono::steady_clock::time_point since);
  void storeBack();
  void reportRecorded(std::chrono::system_clock::time_point at);

  // The Prometheus text exposition of everything counted, as of now.
  std::string exposition() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<Outcome, uint64_t>> messages_;
  std::map<Enrolled, uint64_t> enrolments_;
  std::size_t held_ = 0;
  std::optional<std::chrono::steady_clock::time_point> awaySince_;
  std::optional<std::chrono::system_clock::time_point> lastReport_;
};

}  // namespace vesk::link
