// One AMQP 0-9-1 connection to the current bus, with its one channel. It owns the socket; every
// library status and every refusal of the broker becomes an Error carrying the broker's own
// words; a cancelled context breaks off whatever the connection is waiting for. The only place
// that speaks to the client library.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"

namespace vesk::link {

// A consumer the broker ended (its queue was deleted, for one).
inline const Error ErrConsumerEnded = Error::fixed("the bus stopped delivering");
// Nothing answered at the broker's address, or the connection to it ended: the broker is away
// (restarting, for one), which may pass.
inline const Error ErrBrokerAway = Error::fixed("the broker is away");

// The properties of a message that this system sets or reads.
struct Properties {
  std::string ContentType;
  std::string CorrelationID;
  std::string ReplyTo;
  std::string MessageID;
  // The broker account the message was published under. The broker refuses a message whose
  // user_id is not the login of the connection that publishes it, so a received one names its
  // sender.
  std::string UserID;
  bool Persistent = false;  // delivery mode 2
  std::optional<int64_t> Timestamp;
  std::map<std::string, std::string> Headers;
};

// A message to publish.
struct Outgoing {
  std::string Exchange;  // empty: the default exchange
  std::string RoutingKey;
  std::string Body;
  link::Properties Properties;
  bool Mandatory = false;
};

// What became of one published message once the broker has answered for it.
enum class Fate {
  Confirmed,  // the broker took it and routed it
  Returned,   // published as mandatory, and no queue took it
  Refused,    // the broker refused it (a negative confirm)
};

// A message received from a queue.
struct Delivery {
  std::string ConsumerTag;
  uint64_t Tag = 0;
  bool Redelivered = false;
  bool Returned = false;  // a mandatory message no queue took, handed back (see KeepReturns)
  std::string Exchange, RoutingKey, Body;
  link::Properties Properties;
  uint64_t Size = 0;    // the body's size as the broker announced it, before any of it was read
  bool Unread = false;  // larger than the connection reads (SetLargestBody): Body is left empty
};

class Amqp {
 public:
  // Opens a connection to the broker at url (amqp://user:password@host:port/vhost), logs in and
  // opens channel 1, all within timeout. The error never repeats the URL, which may hold a
  // password; it names the broker by host and port. One that found nothing answering, or lost
  // the connection before the login was answered, wraps ErrBrokerAway.
  static Result<std::unique_ptr<Amqp>> Dial(const Context& ctx, const std::string& url,
                                            Duration timeout = std::chrono::seconds(15));
  ~Amqp();
  Amqp(const Amqp&) = delete;
  Amqp& operator=(const Amqp&) = delete;

  // kind: "direct", "topic", "fanout".
  Status DeclareExchange(const Context& ctx, const std::string& name, const std::string& kind, bool durable);
  // Declares a queue (an empty name asks the broker to name it) and returns its name.
  Result<std::string> DeclareQueue(const Context& ctx, const std::string& name, bool durable, bool exclusive,
                                   bool autoDelete);
  Status Bind(const Context& ctx, const std::string& queue, const std::string& exchange, const std::string& key);
  Status DeleteQueue(const Context& ctx, const std::string& name);

  // Publishes the messages in one go and waits, until deadline, for the broker to answer for
  // every one of them: confirms are pipelined, not awaited one by one. The fates come back in
  // the order of the messages. A broker that closes the channel or connection, a deadline that
  // passes or a cancelled context fails the whole call; messages already confirmed by then were
  // delivered all the same.
  Result<std::vector<Fate>> PublishConfirmed(const Context& ctx, const std::vector<Outgoing>& messages,
                                             Context::Clock::time_point deadline);
  // Publishes without waiting for the broker (no confirms unless PublishConfirmed was used).
  Status Publish(const Context& ctx, const Outgoing& message);

  // Starts consuming from the queue, with manual acknowledgement, under the consumer tag given
  // (empty: the broker names it); returns the consumer tag.
  Result<std::string> Consume(const Context& ctx, const std::string& queue, uint16_t prefetch = 64,
                              const std::string& tag = "");
  // Starts consuming with automatic acknowledgement; returns the consumer tag.
  Result<std::string> ConsumeAcked(const Context& ctx, const std::string& queue);
  // A message whose body the broker announces as larger than this many bytes is handed over
  // with its body unread (Unread set, Body empty): the frames are taken off the socket one at a
  // time and discarded, so it never occupies more than a frame of memory. Zero: no bound.
  void SetLargestBody(uint64_t bytes);
  // When on, Receive hands back returned messages as deliveries marked Returned instead of
  // dropping them.
  void KeepReturns(bool on);
  // The next delivery, or nothing when none arrives within wait. A consumer the broker ends
  // fails with ErrConsumerEnded. A connection that ends, here and in every other call, fails
  // naming the broker's host and port.
  Result<std::optional<Delivery>> Receive(const Context& ctx, Duration wait);
  Status Ack(uint64_t tag);
  // Rejects a delivery without putting it back on its queue.
  Status Reject(uint64_t tag);

  // Closes the channel and the connection; safe to call more than once.
  void Close();
  // The broker's host and port, as the URL named them ("[::1]:5672" for IPv6).
  const std::string& Where() const;

 private:
  struct Impl;
  explicit Amqp(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::link
