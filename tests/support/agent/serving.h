// `serve` run as an operator runs it, in the test's process on a thread of its own, until it is
// stopped; its log lines are kept for the test to read.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/sink.h"
#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "controller/cli.h"

namespace vesk::testsupport {

class RunningServe {
 public:
  RunningServe() = default;
  RunningServe(const RunningServe&) = delete;
  RunningServe& operator=(const RunningServe&) = delete;
  ~RunningServe() { Stop(); }

  // Starts `serve` with the flags; true once it logs that it consumes, within 10 s.
  bool Start(std::vector<std::string> flags = {}) {
    Stop();
    returned_ = false;
    ctx_.emplace(Context::background().withCancel());
    thread_ = std::thread([this, flags] {
      std::ostringstream err;
      std::vector<std::string> args{"serve"};
      args.insert(args.end(), flags.begin(), flags.end());
      Result = controller::dispatch(*ctx_, args, out_, err);
      returned_ = true;
    });
    return WaitLog("consuming what nodes say");
  }
  // Stops serve and returns how long that took.
  Duration Stop() {
    if (!thread_.joinable()) return {};
    auto t0 = Context::Clock::now();
    ctx_->cancel();
    thread_.join();
    return Context::Clock::now() - t0;
  }
  // Whether the log holds the text within the time given.
  bool WaitLog(const std::string& text, Duration within = std::chrono::seconds(10)) {
    auto until = Context::Clock::now() + within;
    while (Context::Clock::now() < until) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string Log() { return sink_.text(); }
  // Where serve writes its log, for whatever else the test wants in the same log.
  std::ostream& Out() { return out_; }
  // Whether serve is still running (it has not returned by itself).
  bool Running() const { return thread_.joinable() && !returned_; }

  Status Result;

 private:
  std::atomic<bool> returned_{false};
  Sink sink_;
  std::ostream out_{&sink_};
  std::optional<Context> ctx_;
  std::thread thread_;
};

}  // namespace vesk::testsupport
