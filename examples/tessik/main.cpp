// tessik: provisions PostgreSQL roles and databases for the consumers the
// vesk granted this machine to. `tessik` runs once; `tessik --watch` runs
// whenever the grants change, until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <string_view>
#include <thread>

#include "provision.h"

namespace {

// Turns SIGINT and SIGTERM into the interrupt, from a thread that waits for
// them, for as long as it lives.
class SignalWatch {
 public:
  explicit SignalWatch(tessik::Interrupt& interrupt) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    thread_ = std::thread([this, &interrupt] {
      for (;;) {
        int received = 0;
        if (sigwait(&signals_, &received) != 0) continue;
        if (done_.load()) return;
        interrupt.trigger();
      }
    });
  }
  ~SignalWatch() {
    done_.store(true);
    // Wakes the thread's sigwait (the signal is blocked there, so it ends nothing).
    pthread_kill(thread_.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
    thread_.join();
  }

 private:
  sigset_t signals_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  bool watching = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--watch" || arg == "-watch") {
      watching = true;
    } else {
      std::cerr << "vesk-provision-postgres: " << arg << " is not something tessik understands\n"
                << "usage: tessik [--watch]\n";
      return 2;
    }
  }

  tessik::Interrupt interrupt;
  SignalWatch signals(interrupt);
  tessik::Settings settings = tessik::settingsFromEnvironment();
  if (watching) {
    tessik::watch(settings, interrupt, std::cout, std::cerr);
    return 0;
  }
  if (auto done = tessik::run(settings, interrupt, std::cout); !done) {
    std::cerr << "vesk-provision-postgres: " << done.error().text << "\n";
    return 1;
  }
  return 0;
}
