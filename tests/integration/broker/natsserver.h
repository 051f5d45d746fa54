// A nats-server of the test's own, with JetStream, running a configuration the test writes and
// reloads; and a plain NATS client that notices what the server refuses.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace vesk::testsupport {

class NatsServer {
 public:
  // Starts nats-server on a free loopback port with JetStream and the accounts text; nullptr
  // when it does not come up.
  static std::unique_ptr<NatsServer> Start(const std::string& accounts);
  ~NatsServer();
  // Writes a new accounts text and tells the server to read it again.
  bool Reload(const std::string& accounts);
  // "nats://user:password@127.0.0.1:port", or without a credential when user is empty.
  std::string url(const std::string& user = "", const std::string& password = "") const;

 private:
  void write(const std::string& accounts) const;
  std::string dir_;
  int port_ = 0;
  int pid_ = -1;
};

// One connection as some user; counts the permission violations the server reports.
class NatsClient {
 public:
  static std::unique_ptr<NatsClient> Connect(const std::string& url, const std::string& inboxPrefix,
                                             natsStatus* failed = nullptr);
  ~NatsClient();
  // Whether a publish to subject is refused by the server.
  bool publishRefused(const std::string& subject);
  // Whether subscribing to subject is refused by the server.
  bool subscribeRefused(const std::string& subject);
  // Subscribes, then waits for one message after calling publish(). The subscription lives as
  // long as the client.
  natsSubscription* subscribe(const std::string& subject);
  bool publish(const std::string& subject, const std::string& data);
  natsConnection* conn() { return nc_; }

  std::atomic<int> violations{0};

 private:
  bool waitForViolation(int before);
  natsConnection* nc_ = nullptr;
  std::vector<natsSubscription*> subs_;
};

// Whether sub receives a message within two seconds.
bool receives(natsSubscription* sub);

}  // namespace vesk::testsupport
