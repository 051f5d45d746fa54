// serve's receiving side on the current bus: one thread consuming what nodes say from "control",
// one message at a time, and the store window that keeps a message unacknowledged while the
// inventory is away instead of losing it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "link/amqp.h"
#include "link/messages.h"
#include "link/metrics.h"

namespace vesk::link {

// A temporary refusal: the request may be asked again shortly.
inline const Error ErrTryAgain = Error::fixed("not now, try again");

// Unacknowledged messages the broker may hand over.
inline constexpr uint16_t kPrefetch = 64;
// Prefetch slots never used for holding.
inline constexpr uint16_t kPrefetchHeadroom = 8;
// At most this many messages are held for retry at once.
inline constexpr size_t kHeldMaximum = kPrefetch - kPrefetchHeadroom;
// The retry tick.
inline constexpr std::chrono::seconds kTryAgainAfter{2};
// How long a message is held for the store before it is given up.
inline constexpr std::chrono::seconds kGiveUpAfter{120};
// How long the store calls made for one message may take together; a store that has not
// answered by then counts as away, and the message is held.
inline constexpr std::chrono::seconds kStoreDeadline{5};
// How far ahead of serve's clock a publisher's timestamp is believed.
inline constexpr std::chrono::minutes kClockLead{10};
// The largest message body read; a larger one is refused unread.
inline constexpr size_t kLargestMessage = 1 << 20;

// The store window's verdict on a message whose recording was tried.
enum class Verdict {
  Take = 0,    // process normally
  Hold = 1,    // keep it unacknowledged and try again
  Stale = 2,   // the vesk moved past it
  GiveUp = 3,  // held too long
};

// The store window's rule, pure: a report about a declaration other than the outstanding one is
// Stale; no error is Take; ErrTryAgain or an unreachable store is Hold while heldFor is below
// bound, else GiveUp; any other error is Take (the handler reports it).
Verdict Decide(Duration bound, const std::optional<Error>& err, std::string_view declaredIn,
               std::string_view outstanding, Duration heldFor);

// How long to wait before trying a held message again: 1 s below 5 s of holding, 5 s below 30 s,
// 15 s after.
Duration RedeliverAfter(Duration heldFor);

// Answers enrolments.
class Enroller {
 public:
  virtual ~Enroller() = default;
  virtual Result<EnrolReply> Enrol(const Context& ctx, const EnrolRequest& request) = 0;
};

// Records reports and heartbeats.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual Status Heard(const Context& ctx, const Report& report) = 0;
  // The digest last sent to the node; empty when none was.
  virtual Result<std::string> Outstanding(const Context& ctx, const std::string& node) = 0;
};

// Keeps build results.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual Status Built(const Context& ctx, const BuildResult& result) = 0;
};

// Acts on a module's move: a catalogue's word that its current version is now commit.
class Upgrader {
 public:
  virtual ~Upgrader() = default;
  // An error that is (or wraps) ErrTryAgain asks serve to hold the announcement.
  virtual Status Upgraded(const Context& ctx, const std::string& module, const std::string& commit,
                          const std::string& previous) = 0;
};

// Lists the recorded builds to re-announce when a catalogue asks to catch up.
class Replayer {
 public:
  virtual ~Replayer() = default;
  virtual Result<std::vector<Announcement>> Announceable(const Context& ctx) = 0;
};

// When a report was made, for telling the newer of two reports of one node: the AMQP timestamp
// the publisher set (seconds of its own clock), but never later than kClockLead after received,
// else received, the time serve first received it.
TimePoint ReportedAt(const Properties& p, TimePoint received);

// The setting that makes serve refuse a report, heartbeat or build result that names no sender.
inline constexpr const char* kRequireSenderVariable = "VESK_REQUIRE_SENDER";

// Who may speak for what. A message's user_id is the broker account it was published under: the
// broker refuses one that is not the publishing connection's login.
class Senders {
 public:
  virtual ~Senders() = default;
  // Whether the broker account is a build machine's; a store that is away is an error.
  virtual Result<bool> BuildMachine(const Context& ctx, const std::string& account) = 0;
};

// The message kind a routing key of "control" stands for; empty for a key the vesk has no name for.
std::string KindOf(std::string_view routingKey);

// Writes one log line: the local date and time ("2006/01/02 15:04:05"), a space, the text.
void LogLine(std::ostream& log, const std::string& text);

// Declares the durable queue that collects a catalogue's messages of the kind ("module-moved":
// "control.upgrades"; "catch-up": "control.catchup") and binds it to "vesk.events", so the broker
// keeps them for the control plane that acts on them.
Status Also(const Context& ctx, Amqp& bus, const std::string& kind);

// serve's receiving loop on one connection. Log lines go to log, each prefixed with the local date
// and time.
class Server {
 public:
  Server(Amqp& bus, Enroller* enroller, Listener* listener, std::ostream& log);

  // The store window's bound (zero: kGiveUpAfter) and the retry tick (zero: kTryAgainAfter).
  void SetGiveUp(Duration d) { giveUp_ = d; }
  void SetAgain(Duration d) { again_ = d; }
  // Where what serve does is counted; none by default. It must outlive Serve.
  void SetMetrics(ServeMetrics* m) { metrics_ = m; }
  // Who keeps build results; without one they are dropped.
  void SetRecorder(Recorder* r) { recorder_ = r; }
  // Who acts on upgrade announcements and who lists the builds to re-announce. Each is followed
  // only once its queue is bound (Also).
  void SetUpgrader(Upgrader* u) { upgrader_ = u; }
  void SetReplayer(Replayer* r) { replayer_ = r; }
  // Who tells build machines' accounts apart, and whether a report, heartbeat or build result
  // without a user_id is refused. Without one, a build result published under an account is
  // refused.
  void SetSenders(Senders* s, bool required) {
    senders_ = s;
    requireSender_ = required;
  }
  // Binds the queue of the kind (the free Also) and consumes it from then on.
  Status Also(const Context& ctx, const std::string& kind);

  // Handles what arrives for d while an act that waits on it (a roll-out waiting for reports)
  // is in progress: reports, heartbeats, enrolments and build results as usual, upgrade
  // announcements and catch-up requests left unacknowledged until that act is done. Returns
  // false when ctx is done or the bus failed (the failure is kept and ends Serve).
  bool Meanwhile(const Context& ctx, Duration d);

  // Consumes "control" until ctx is cancelled (no error) or the bus fails. Held messages are left
  // unacknowledged on the way out, so the broker hands them to the next consumer.
  Status Serve(const Context& ctx);

  // How many messages are held for the store now, and how many wait behind them.
  size_t Held() const { return held_.size(); }
  size_t Waiting() const { return waiting_.size(); }

 private:
  struct Message {
    std::string kind;
    Delivery delivery;
    std::string about;
    std::optional<Context::Clock::time_point> firstHeld;
    // How serve finished with it, when that is not simply "taken".
    std::optional<ServeMetrics::Outcome> outcome;
    TimePoint received = std::chrono::system_clock::now();
  };
  struct Holding {
    Message message;
    Context::Clock::time_point due;
  };

  void act(const Context& ctx, Message& m);
  bool fromItsSender(const Context& ctx, Message& m);
  void report(const Context& ctx, Message& m);
  void heartbeat(Message& m);
  void enrolment(const Context& ctx, Message& m);
  void built(const Context& ctx, Message& m);
  void upgrade(const Context& ctx, Message& m);
  void catchUp(const Context& ctx, Message& m);

  // Receives and handles at most one message within wait; an error ends serving.
  Status receiveOne(const Context& ctx, Duration wait);
  bool deferred(const Message& m) const { return acting_ && (m.kind == "module-moved" || m.kind == "catch-up"); }

  Verdict decide(const Context& ctx, Message& m, const std::string& what, const std::string& declaredIn,
                 const std::string& outstanding, const std::optional<Error>& err);
  void took(Message& m);
  void drop(Message& m);
  void about(Message& m, const std::string& text);
  void hold(Message& m, Duration after);
  void forget(uint64_t tag);
  void counted(const Message& m, ServeMetrics::Outcome outcome);
  void retry(const Context& ctx);
  Duration heldFor(const Message& m) const;
  Status answer(const Context& ctx, const Message& m, const std::string& body);

  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... args) {
    line(fmt::format(f, std::forward<A>(args)...));
  }
  void line(const std::string& text);

  Amqp& bus_;
  Enroller* enroller_;
  Listener* listener_;
  Recorder* recorder_ = nullptr;
  Upgrader* upgrader_ = nullptr;
  Replayer* replayer_ = nullptr;
  Senders* senders_ = nullptr;
  bool requireSender_ = false;
  bool upgrades_ = false, catchups_ = false;
  bool acting_ = false;                // an announcement or catch-up request is being acted on
  std::deque<Message> later_;          // what arrived for after it, unacknowledged, in order
  std::optional<Error> failed_;        // the bus failure met while waiting inside an act
  Context::Clock::time_point next_{};  // the next retry tick
  std::ostream& log_;
  ServeMetrics* metrics_ = nullptr;
  Duration giveUp_{};
  Duration again_{};
  std::map<uint64_t, Holding> held_;
  std::deque<Message> waiting_;  // held beyond the table, in arrival order, still unacknowledged
};

}  // namespace vesk::link
