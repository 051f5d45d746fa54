// A TCP relay on the loopback in front of the test PostgreSQL server, which a test can cut (every
// connection through it is closed and new ones are closed as they arrive) and restore, so one
// test's store goes away without disturbing the others sharing the server.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vesk::testsupport {

class Relay {
 public:
  // Listens on a free loopback port and relays to 127.0.0.1:target.
  explicit Relay(int target);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  int port() const { return port_; }
  // Closes every relayed connection and refuses new ones until Restore.
  void Cut();
  void Restore();

 private:
  void acceptLoop();
  void pump(int from, int to);
  int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> cut_{false};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::set<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace vesk::testsupport
