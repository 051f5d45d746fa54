// The new bus's JetStream, through one NATS connection: raising streams and durable consumers
// so that they hold exactly the settings asked for.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "broker/streams.h"

namespace vesk::broker {

struct DialOptions {
  // The inbox prefix of the connection; a user allowed only "_INBOX.<part>.>" must use
  // "_INBOX.<part>". The controller's own connection uses "_INBOX.controller".
  std::string InboxPrefix = "_INBOX.controller";
};

// What the bus holds for one consumer, as read back.
struct ConsumerState {
  std::string Name;
  std::vector<std::string> Filters;  // sorted
  std::string DeliverSubject;
  std::string DeliverGroup;
  int64_t AckWaitSeconds = 0;
  int64_t MaxDeliver = 0;
  std::string Description;
};

struct StreamState {
  std::vector<std::string> Subjects;
  std::string Retention;  // "workqueue", "limits" or "interest"
  int64_t MaxAgeSeconds = 0;
  int64_t MaxMsgsPerSubject = 0;
  std::string Description;
  uint64_t Messages = 0;
};

// A synchronous subscription on a JetStream's connection; unsubscribed when it goes.
class Listening {
 public:
  virtual ~Listening() = default;
  // The next message's body within wait, or nothing when none came. A cancelled context fails
  // with its error.
  virtual Result<std::optional<std::string>> Next(const Context& ctx, Duration wait) = 0;
};

class JetStream : public Raiser {
 public:
  ~JetStream() override;
  JetStream(const JetStream&) = delete;
  JetStream& operator=(const JetStream&) = delete;

  // Connects to url (its user and password, when present, are the credential) with the client
  // name "vesk-controller" and a 10-second time-out, and checks that it offers JetStream.
  static Result<std::unique_ptr<JetStream>> Dial(const std::string& url, const DialOptions& options = {});

  Status EnsureStream(const Context& ctx, const Stream& s) override;
  // One filter is the consumer's filter subject. Several are its filter-subject list on a server
  // that keeps one; a server that keeps one filter per consumer is given one durable per filter,
  // named the durable, "_" and the filter's position in sorted order from 1. Every consumer is
  // read back after it is raised, and one whose filters differ is removed and refused.
  Status EnsureConsumer(const Context& ctx, const Consumer& c) override;

  Result<StreamState> StreamInfo(const std::string& name);
  // The consumer, or ErrNoSuchConsumer.
  Result<ConsumerState> ConsumerInfo(const std::string& stream, const std::string& durable);
  Status DeleteConsumer(const std::string& stream, const std::string& durable);
  // Whether the server keeps several filter subjects on one consumer (learnt once).
  Result<bool> HoldsSeveralFilters(const std::string& stream, const std::vector<std::string>& filters);

  // Subscribes to the subject and flushes the connection within 10 seconds.
  Result<std::unique_ptr<Listening>> Listen(const std::string& subject);
  // Publishes the body to the subject through JetStream, waiting up to wait for the stream's
  // acknowledgement.
  Status Publish(const std::string& subject, const std::string& body, Duration wait);

  void Close();

 private:
  struct Impl;
  explicit JetStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Connects to url with the client name "vesk-controller" within timeout and closes the connection
// at once: whether a server answers there.
Status Answers(const std::string& url, Duration timeout);

inline const Error ErrNoSuchConsumer = Error::fixed("the bus has no such consumer");

}  // namespace vesk::broker
