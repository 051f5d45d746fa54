// The streams and durable consumers of the new bus, as plain values, and the order they are
// raised in. Pure: raising runs against any Raiser (the JetStream client, or a test's record).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "broker/principals.h"

namespace vesk::broker {

struct Stream {
  std::string Name;
  std::vector<std::string> Subjects;
  std::string Retention;  // "workqueue", "limits" or "last_per_subject"
  int64_t MaxAge = 0;     // seconds, 0 = none
  int64_t MaxMsgsPerSubject = 0;
  std::string Why;

  bool operator==(const Stream&) const = default;
};

struct Consumer {
  std::string Name;  // durable name
  std::string Stream;
  std::vector<std::string> Filters;
  std::string Queue;  // deliver group
  bool Push = false;
  int64_t AckWaitSeconds = 0;
  int64_t MaxDeliver = 0;  // 0 = unlimited
  std::string Why;

  bool operator==(const Consumer&) const = default;
};

// A seat as declared for the bus, with how long its work queue keeps work.
struct DeclaredSeat {
  std::string Name;
  std::vector<std::string> Accepts;
  std::vector<std::string> Emits;
  std::vector<std::string> Serves;
  int64_t RetainSeconds = 0;
};

struct Holder {
  std::string Node;
  std::string Module;
};

// Ensures one stream, or one consumer, exists with exactly these settings.
class Raiser {
 public:
  virtual ~Raiser() = default;
  virtual Status EnsureStream(const Context& ctx, const Stream& s) = 0;
  virtual Status EnsureConsumer(const Context& ctx, const Consumer& c) = 0;
};

// The seat name upper-cased, with "-" and "." turned into "_".
std::string upperSnake(const std::string& name);

std::vector<Stream> VeskStreams();
std::vector<Consumer> VeskConsumers();
Consumer NodeConsumer(const std::string& node);
// The work queue of every seat that accepts work, seats sorted by name.
std::vector<Stream> SeatStreams(std::vector<DeclaredSeat> seats);
Consumer HolderConsumerFor(const DeclaredSeat& seat, const Holder& holder);
// The durable consumer of a module principal that consumes or watches events; none otherwise.
Result<std::optional<Consumer>> ConsumerFor(const Principal& p);

Status AssertVeskStreams(const Context& ctx, Raiser& r);
Status AssertVeskConsumers(const Context& ctx, Raiser& r);
Status AssertNodeConsumers(const Context& ctx, Raiser& r, const std::vector<std::string>& nodes);
// The fixed streams, the fixed consumers, then one consumer per node; stops at the first error.
Status Raise(const Context& ctx, Raiser& r, const std::vector<std::string>& nodes);
// Every seat stream, then the holder consumer of every seat with an entry in holders.
Status RaiseSeats(const Context& ctx, Raiser& r, const std::vector<DeclaredSeat>& seats,
                  const std::map<std::string, Holder>& holders);

}  // namespace vesk::broker
