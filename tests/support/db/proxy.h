// A TCP relay on the loopback in front of a test server (PostgreSQL, or the broker), which a test
// can cut (every connection through it is closed and new ones are closed as they arrive), stall
// (connections stay open and nothing is passed on, in one direction or both, until it is
// restored) and restore, so one test's server goes away without disturbing the others sharing
// it.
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
  // Holds what the clients send (upstream) and what the server answers (downstream) until
  // Restore; nothing is lost, and new connections are taken and held as well.
  void Stall(bool upstream = true, bool downstream = true);
  void Restore();
  // Stalls what the server answers from the moment a client sends bytes holding marker (before
  // they are passed on): a request gets through and its answer never comes back.
  void StallAnswersFrom(std::string marker);
  // Whether the marker has been seen.
  bool Marked() const { return marked_; }

 private:
  void acceptLoop();
  void pump(int from, int to, bool upstream);
  int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> cut_{false};
  std::atomic<bool> stallUp_{false}, stallDown_{false};
  std::string marker_;
  std::atomic<bool> marked_{false};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::set<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace vesk::testsupport
