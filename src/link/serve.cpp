/*
 * Runs the control plane's consuming loop: one message at a time is received, checked against the
 * account that published it, handled by kind, and then acknowledged, rejected or held. Handlers
 * that need the store pass its outcome to decide, which says whether to finish, wait or give up.
 * Held messages stay unacknowledged in held_, or in waiting_ when that is full, and retry sends
 * them through act again. Messages that may not run during another act wait in later_, which Serve
 * empties first. Server::Also has to succeed before Serve for the upgrade and catch-up queues to
 * be consumed.
 */
#include "link/serve.h"

#include <time.h>

#include <algorithm>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "link/tools.h"
#include "store/pg.h"

namespace vesk::link {

namespace {

// The consumers of the queues a catalogue's messages wait in.
constexpr const char* kUpgradesConsumer = "control-plane-upgrades";
// receiveOne tells the messages of these two queues by consumer tag and not by routing key, so
// Consume and that comparison must use the same constants.
constexpr const char* kCatchUpConsumer = "control-plane-catchup";

// How long answering an enrolment may take.
constexpr auto kAnswerWait = std::chrono::seconds(10);

// What failed, each resource id and the machine's words for it quoted.
std::string failures(const std::map<std::string, std::string>& failed) {
  std::string out;
  for (const auto& [id, err] : failed) {
    if (!out.empty()) out += "; ";
    out += quote(id) + ": " + quote(err);
  }
  return out;
}

// Whether an answer may go to the queue a request names as its reply-to: one the broker named
// for its declarer ("amq.gen-…"), or the direct reply-to pseudo-queue. Any other name could be
// another machine's queue.
bool answerable(std::string_view replyTo) {
  // RabbitMQ reserves names starting with "amq." and does not let clients declare them, so the
  // prefix shows the broker chose the name. The caller lets an empty reply-to past this test.
  return replyTo.starts_with("amq.gen-") || replyTo.starts_with("amq.rabbitmq.reply-to");
}

// Marks the server as acting on an announcement or a catch-up request for as long as it lives.
struct Acting {
  // The destructor clears the flag however the block is left. It sets false and does not restore
  // an earlier value, so two of these must not be nested on one flag.
  bool& flag;
  explicit Acting(bool& f) : flag(f) { flag = true; }
  ~Acting() { flag = false; }
};

}  // namespace

// Staleness is judged first, so a report on an old declaration is stale whether or not the store
// failed. Only a store that is away leads to Hold or GiveUp; any other error is Take, and the
// handler deals with it. With a bound of 60 s, a message held for 59 s is held again and one held
// for 60 s is given up.
Verdict Decide(Duration bound, const std::optional<Error>& err, std::string_view declaredIn,
               std::string_view outstanding, Duration heldFor) {
  // An empty name on either side means there is nothing to compare, so the message goes on to the
  // error checks.
  if (!declaredIn.empty() && !outstanding.empty() && declaredIn != outstanding) return Verdict::Stale;
  if (!err) return Verdict::Take;
  if (is(*err, ErrTryAgain) || store::Unreachable(*err)) return heldFor < bound ? Verdict::Hold : Verdict::GiveUp;
  return Verdict::Take;
}

// The wait grows with the time already held: a first failure (0 s) is due again in 1 s, one held
// for 5 s in another 5 s, and one held for 30 s or more in 15 s.
Duration RedeliverAfter(Duration heldFor) {
  if (heldFor < std::chrono::seconds(5)) return std::chrono::seconds(1);
  if (heldFor < std::chrono::seconds(30)) return std::chrono::seconds(5);
  return std::chrono::seconds(15);
}

// The sender's stamp is kept between the epoch and the receiving time plus kClockLead, rounded
// down to a second. If that limit is 1000.7 s, a stamp of 5000 becomes 1000 and a negative one
// becomes 0. Without a stamp the receiving time stands, fraction included.
TimePoint ReportedAt(const Properties& p, TimePoint received) {
  if (!p.Timestamp) return received;
  const auto latest = std::chrono::floor<std::chrono::seconds>(received + kClockLead).time_since_epoch().count();
  return TimePoint(std::chrono::seconds(std::clamp<int64_t>(*p.Timestamp, 0, latest)));
}

// The names returned here are also the metric labels and what act dispatches on. An empty result
// makes receiveOne drop the message.
std::string KindOf(std::string_view key) {
  if (key == "enrol") return "enrolment";
  if (key == "report") return "report";
  if (key == "alive") return "heartbeat";
  if (key == "built") return "built";
  return "";
}

// Either pointer may be null: without an enroller every readable enrolment is refused, and without
// a listener reports are only logged and heartbeats only acknowledged.
Server::Server(Amqp& bus, Enroller* enroller, Listener* listener, std::ostream& log)
    : bus_(bus), enroller_(enroller), listener_(listener), log_(log) {
  // A body larger than serve reads is refused by the size the broker announces, unread.
  bus_.SetLargestBody(kLargestMessage);
}

void Server::line(const std::string& text) { LogLine(log_, text); }

void LogLine(std::ostream& log, const std::string& text) {
  // One event, one line: a line break or other control character that reached the text (in a
  // machine's words inside an error) is written escaped, so no line can be forged.
  std::string line;
  line.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for values
    // below 0x20. The cast keeps UTF-8 text from being escaped byte by byte.
    auto b = static_cast<unsigned char>(c);
    if (b == '\n') {
      line += "\\n";
    } else if (b == '\r') {
      line += "\\r";
    } else if ((b < 0x20 && b != '\t') || b == 0x7f) {
      line += fmt::format("\\x{:02x}", b);
    } else {
      line += c;
    }
  }
  log << formatLocal(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S") << " " << line << "\n";
  log.flush();
}

// An unknown kind fails before the bus is touched. The queue is declared before it is bound,
// because a binding can only name a queue that exists.
Status Also(const Context& ctx, Amqp& bus, const std::string& kind) {
  std::string queue, key;
  if (kind == "module-moved") {
    queue = "control.upgrades";
    key = "module.vesk-catalog.upgraded";
  } else if (kind == "catch-up") {
    queue = "control.catchup";
    key = "module.vesk-catalog.catching-up";
  } else {
    return fail(errorf("nothing binds a queue for {} on this bus", kind));
  }
  if (auto q = bus.DeclareQueue(ctx, queue, true, false, false); !q)
    return fail(wrap(q.error(), "cannot declare the {} queue", queue));
  if (Status s = bus.Bind(ctx, queue, "vesk.events", key); !s)
    return fail(wrap(s.error(), "cannot bind {} to {}/{}", queue, "vesk.events", key));
  return {};
}

Status Server::Also(const Context& ctx, const std::string& kind) {
  VESK_TRY(link::Also(ctx, bus_, kind));
  // The flags are set only once the queue is declared and bound; Serve consumes a queue only when
  // its flag is set and its handler is present.
  if (kind == "module-moved") upgrades_ = true;
  if (kind == "catch-up") catchups_ = true;
  return {};
}

// Returns success when the context ends and an error when the bus fails. Each pass does one thing,
// in this order: a failure left by Meanwhile, cancellation, a deferred message, a due retry, then
// a new message.
Status Server::Serve(const Context& ctx) {
  logf("consuming what nodes say: {}, {}, {}, {}", "enrolment", "report", "heartbeat", "built");
  if (upgrader_ != nullptr) logf("following {}", "module-moved");
  if (replayer_ != nullptr) logf("answering {}", "catch-up");
  VESK_TRY(bus_.Consume(ctx, "control", kPrefetch, "control-plane"));
  if (upgrades_ && upgrader_ != nullptr) VESK_TRY(bus_.Consume(ctx, "control.upgrades", kPrefetch, kUpgradesConsumer));
  if (catchups_ && replayer_ != nullptr) VESK_TRY(bus_.Consume(ctx, "control.catchup", kPrefetch, kCatchUpConsumer));
  const Duration tick = again_ > Duration::zero() ? again_ : Duration(kTryAgainAfter);
  next_ = Context::Clock::now() + tick;
  while (true) {
    // Meanwhile can only tell its caller true or false, so it leaves a bus error in failed_ and
    // the error comes out of Serve here.
    if (failed_) return fail(*failed_);
    if (ctx.done()) return {};
    // What arrived while an act was waiting comes first, in arrival order.
    if (!later_.empty()) {
      Message m = std::move(later_.front());
      later_.pop_front();
      act(ctx, m);
      continue;
    }
    auto now = Context::Clock::now();
    if (now >= next_) {
      retry(ctx);
      // Counted from the end of the retry, so a slow one is followed by a full tick in which new
      // messages are received.
      next_ = Context::Clock::now() + tick;
      continue;
    }
    // The wait ends when the next retry is due, so a quiet bus does not delay held messages.
    VESK_TRY(receiveOne(ctx, next_ - now));
  }
}

// Keeps receiving and retrying for the given time while an act waits. True means the whole time
// passed; false means the context ended or the bus failed, and the act should not go on. It leaves
// later_ alone: those messages run when control is back in Serve's loop.
bool Server::Meanwhile(const Context& ctx, Duration d) {
  const Duration tick = again_ > Duration::zero() ? again_ : Duration(kTryAgainAfter);
  const auto until = Context::Clock::now() + d;
  while (!ctx.done() && !failed_) {
    auto now = Context::Clock::now();
    if (now >= until) return true;
    if (now >= next_) {
      retry(ctx);
      next_ = Context::Clock::now() + tick;
      continue;
    }
    // Sleeps no longer than the nearer of the two moments: with 10 s left to wait and a retry due
    // in 3 s, it receives for at most 3 s.
    if (Status s = receiveOne(ctx, std::min(until, next_) - now); !s) failed_ = s.error();
  }
  return false;
}

Status Server::receiveOne(const Context& ctx, Duration wait) {
  auto got = bus_.Receive(ctx, wait);
  // Tested before the result, so an error caused by stopping is not reported as a lost connection.
  if (ctx.done()) return {};
  if (!got) {
    if (is(got.error(), ErrConsumerEnded)) return fail(got.error());
    return fail(wrap(got.error(), "the bus connection closed"));
  }
  // The wait ran out with no message, which is not an error.
  if (!*got) return {};
  std::string kind;
  if ((*got)->ConsumerTag == kUpgradesConsumer) {
    kind = "module-moved";
  } else if ((*got)->ConsumerTag == kCatchUpConsumer) {
    kind = "catch-up";
  } else {
    kind = KindOf((*got)->RoutingKey);
  }
  Message m{kind, std::move(**got), "", std::nullopt, std::nullopt};
  // Unread marks a body that was never read in, so the logged size comes from the delivery and not
  // from the body. This check comes before anything parses the body.
  if (m.delivery.Unread || m.delivery.Body.size() > kLargestMessage) {
    logf("refusing a {}-byte message on {}: the largest read is {} bytes", m.delivery.Size,
         quote(m.delivery.RoutingKey), kLargestMessage);
    drop(m);
    return {};
  }
  if (m.kind.empty()) {
    logf("refusing a message the vesk has no name for: {}", quote(m.delivery.RoutingKey));
    drop(m);
    return {};
  }
  // A deferred message is neither settled nor run: it stays unacknowledged in later_ and its
  // sender is checked only when act gets it.
  if (deferred(m)) {
    later_.push_back(std::move(m));
    return {};
  }
  act(ctx, m);
  return {};
}

// False from fromItsSender means the message has already been rejected or held, so it must not be
// touched again. Each handler below likewise settles the message or leaves it held before it
// returns.
void Server::act(const Context& ctx, Message& m) {
  if (!fromItsSender(ctx, m)) return;
  if (m.kind == "report") return report(ctx, m);
  if (m.kind == "heartbeat") return heartbeat(m);
  if (m.kind == "enrolment") return enrolment(ctx, m);
  if (m.kind == "built") return built(ctx, m);
  if (m.kind == "module-moved") return upgrade(ctx, m);
  if (m.kind == "catch-up") return catchUp(ctx, m);
  logf("refusing a message the vesk has no name for: {}", quote(m.kind));
  drop(m);
}

// A report, a heartbeat and the rekey a report carries come from the account of the node they
// name; a build result from a build machine's account. A message without a user_id passes unless
// a sender is required. A refused message is logged and dropped: nothing of it is recorded. One
// whose check meets a store that is away is held like any other.
bool Server::fromItsSender(const Context& ctx, Message& m) {
  std::string claimed, what;
  if (m.kind == "report") {
    auto r = ReadReport(m.delivery.Body);
    if (!r) return true;  // dropped as unreadable by its handler
    claimed = r->Node;
    what = "a report";
  } else if (m.kind == "heartbeat") {
    auto a = ReadAlive(m.delivery.Body);
    if (!a) return true;
    claimed = a->Node;
    what = "a heartbeat";
  } else if (m.kind == "built") {
    auto b = ReadBuildResult(m.delivery.Body);
    if (!b) return true;
    claimed = b->On;
    what = "a build result";
  } else {
    // Enrolments, upgrade announcements and catch-up requests are not tied to an account here.
    return true;
  }
  // RabbitMQ refuses a publish whose user_id differs from the connection's own account, so a value
  // that is present names the real publisher.
  const std::string& account = m.delivery.Properties.UserID;
  if (account.empty()) {
    if (!requireSender_) return true;
    logf(
        "refusing {} for {} that names no broker account: {} is set, so whatever speaks for a machine says who "
        "published it (user_id)",
        what, quote(claimed), kRequireSenderVariable);
    drop(m);
    return false;
  }
  if (m.kind != "built") {
    if (account == claimed) return true;
    logf("refusing {} for {} published by the broker account {}: a machine speaks only for itself", what,
         quote(claimed), quote(account));
    drop(m);
    return false;
  }
  // Starts as false, so with no sender lookup configured a build result that names an account is
  // refused.
  Result<bool> builder = false;
  if (senders_ != nullptr) builder = senders_->BuildMachine(ctx.detached(), account);
  if (!builder) {
    const std::string about = fmt::format("a build result from {} published by {}", quote(claimed), quote(account));
    switch (decide(ctx, m, about, "", "", builder.error())) {
      case Verdict::Hold: return false;
      case Verdict::Take:
        logf("cannot tell whether {} is a build machine's account, so its build result for {} is refused: {}",
             quote(account), quote(claimed), builder.error().text());
        break;
      default: break;
    }
    // Reached after GiveUp as well as after a lasting error. In the first case decide has already
    // marked the outcome as lost, and drop counts it under that.
    drop(m);
    return false;
  }
  if (*builder) return true;
  logf("refusing {} for {} published by the broker account {}: only a build machine's account reports builds", what,
       quote(claimed), quote(account));
  drop(m);
  return false;
}

void Server::report(const Context& ctx, Message& m) {
  auto parsed = ReadReport(m.delivery.Body);
  if (!parsed) {
    logf("a report could not be read: {}", parsed.error().text());
    return drop(m);
  }
  Report& r = *parsed;
  r.MessageID = m.delivery.Properties.MessageID;
  r.At = ReportedAt(m.delivery.Properties, m.received);
  // Done before the store is asked, so an older report from this node that is still held is
  // dismissed and cannot be recorded after this one.
  about(m, "report " + r.Node);
  const std::string what = fmt::format("{}'s report of declaration {}", quote(r.Node), quote(r.Declared));
  if (listener_ != nullptr) {
    std::string outstanding;
    // Store calls on a report's behalf run to their end even when serve is stopping, within
    // the store's deadline.
    Context record = ctx.detached().withTimeout(kStoreDeadline);
    if (!r.Node.empty()) {
      // A failed lookup leaves the name empty, which switches off the staleness test; Heard is
      // still tried, and its own result decides what happens.
      if (auto o = listener_->Outstanding(record, r.Node)) outstanding = *o;
    }
    // These contents stay true whatever declaration is current, so such a report is never set
    // aside. A report naming "a1" while "b2" is outstanding is set aside, but the same report with
    // Firewall filled in has its declaration blanked for the tests and is recorded.
    bool timeless =
        r.Rekey || r.Tunnel || !r.Held.empty() || !r.Firewall.empty() || !r.Reachable.empty() || !r.Carried.empty();
    std::string declaredIn = timeless ? "" : r.Declared;
    // The test comes before Heard so that a stale report is not recorded at all. decide is not
    // reached on this path, so the outcome is set by hand for took to count.
    if (!declaredIn.empty() && !outstanding.empty() && declaredIn != outstanding) {
      logf("set aside {}: the vesk has moved past that declaration", what);
      m.outcome = ServeMetrics::Outcome::SetAside;
      return took(m);
    }
    Status heard = listener_->Heard(record, r);
    std::optional<Error> err;
    if (!heard) err = heard.error();
    switch (decide(ctx, m, what, declaredIn, outstanding, err)) {
      case Verdict::Hold: return;
      case Verdict::Stale:
      case Verdict::GiveUp: return took(m);
      case Verdict::Take:
        // An error that gets here is not an absent store, so trying again is not expected to help:
        // it is logged and the report acknowledged.
        if (err) {
          logf("could not record {}'s report: {}", quote(r.Node), err->text());
          return took(m);
        }
        if (metrics_) {
          metrics_->storeBack();
          metrics_->reportRecorded(std::chrono::system_clock::now());
        }
    }
  }
  if (!r.Refused.empty()) {
    logf("{} refused a declaration: {}", quote(r.Node), quote(r.Refused));
  } else if (SetAside(r)) {
    // Nothing was applied: the listener said what was set aside for what.
  } else if (r.Failed.empty()) {
    logf("{} applied {} resource(s)", quote(r.Node), r.Applied.size());
  } else {
    logf("{} applied {} and failed: {}", quote(r.Node), r.Applied.size(), failures(r.Failed));
  }
  took(m);
}

void Server::built(const Context& ctx, Message& m) {
  auto parsed = ReadBuildResult(m.delivery.Body);
  if (!parsed) {
    logf("a build result could not be read: {}", parsed.error().text());
    return drop(m);
  }
  if (recorder_ == nullptr) {
    logf("a build result arrived and this control plane keeps none");
    return drop(m);
  }
  const BuildResult& r = *parsed;
  // The digest covers the whole body, so only an identical copy of a held result replaces it. Two
  // different results from one machine are both kept.
  about(m, "build " + DigestOf(m.delivery.Body));
  const std::string what = fmt::format("a build result from {}", quote(r.On));
  // Keeping a result runs to its end even when serve is stopping, within the store's deadline.
  Status kept = recorder_->Built(ctx.detached().withTimeout(kStoreDeadline), r);
  std::optional<Error> err;
  if (!kept) err = kept.error();
  switch (decide(ctx, m, what, "", "", err)) {
    case Verdict::Hold: return;
    case Verdict::Stale:
    // decide has already logged the loss and set the outcome, so the reject is counted as lost and
    // not as dropped.
    case Verdict::GiveUp: return drop(m);
    case Verdict::Take:
      if (err) {
        logf("cannot keep a build result from {}: {}", quote(r.On), err->text());
        return drop(m);
      }
  }
  if (!r.Failed.empty()) {
    logf("{} could not build {}", quote(r.On), quote(r.Repository));
  } else {
    logf("{} built {} from {}", quote(r.On), quote(r.Repository), quote(r.Commit));
  }
  took(m);
}

void Server::upgrade(const Context& ctx, Message& m) {
  auto parsed = ReadUpgraded(m.delivery.Body);
  if (!parsed) {
    logf("an upgrade announcement could not be read: {}", parsed.error().text());
    return took(m);
  }
  const Upgraded& u = *parsed;
  // A newer move of the same module replaces a held older one; moves of different modules wait
  // side by side.
  about(m, "upgrade " + u.Module);
  if (u.Module.empty()) {
    logf("an upgrade announcement named no module; ignored");
    return took(m);
  }
  // Commits are cut to eight characters for the log alone, and a shorter one is shown whole; the
  // upgrader gets the full value.
  const std::string module = quote(u.Module), commit = quote(u.Commit.substr(0, 8));
  if (upgrader_ == nullptr) {
    logf("{} moved to {} and this control plane follows no upgrades", module, commit);
    return took(m);
  }
  Status acted;
  {
    // The block ends the mark before decide runs, so only the upgrader's own work counts as the
    // act in progress. The context is passed undetached, so stopping serve reaches the upgrader
    // too.
    Acting acting(acting_);
    acted = upgrader_->Upgraded(ctx, u.Module, u.Commit, u.Previous);
  }
  // Only a store that cannot be reached holds the announcement.
  std::optional<Error> err;
  if (!acted && is(acted.error(), ErrTryAgain)) err = acted.error();
  Verdict v = decide(ctx, m, fmt::format("{}'s move to {}", module, commit), "", "", err);
  if (v == Verdict::Hold) return;
  // Only for Take, since GiveUp has already been logged by decide.
  if (v == Verdict::Take && !acted)
    logf("{} moved to {} and the vesk could not act on it: {}", module, commit, acted.error().text());
  took(m);
}

void Server::catchUp(const Context& ctx, Message& m) {
  // The text is the same for each request, so a new one replaces any that is held and one replay
  // answers them all.
  about(m, "catch-up");
  if (replayer_ == nullptr) {
    logf("a catalogue asked to catch up and this control plane has nothing to replay");
    return took(m);
  }
  Result<std::vector<Announcement>> listed = std::vector<Announcement>{};
  {
    Acting acting(acting_);
    listed = replayer_->Announceable(ctx.detached().withTimeout(kStoreDeadline));
  }
  std::optional<Error> err;
  if (!listed) err = listed.error();
  switch (decide(ctx, m, "a catalogue's request to catch up", "", "", err)) {
    case Verdict::Hold: return;
    case Verdict::Stale:
    case Verdict::GiveUp: return took(m);
    case Verdict::Take:
      if (err) {
        logf("a catalogue asked to catch up and the vesk could not read its builds: {}", err->text());
        return took(m);
      }
  }
  for (Announcement a : *listed) {
    a.Replay = true;
    // The lambda gives the early return inside VESK_ASSIGN_OR_RETURN somewhere to go, so a failed
    // write and a failed publish end in the same check below.
    Status s = [&]() -> Status {
      VESK_ASSIGN_OR_RETURN(std::string body, Write(a));
      return PublishEvent(ctx, bus_, "module.builder.built", "control-plane", "", body);
    }();
    if (!s) {
      logf("replaying {} at {} failed, and the rest is abandoned: {}", quote(a.Module), quote(a.Commit.substr(0, 8)),
           s.error().text());
      // Acknowledged despite the failure: holding it would replay from the first build again,
      // including those already sent.
      return took(m);
    }
  }
  logf("a catalogue asked to catch up; re-announced {} build(s)", listed->size());
  took(m);
}

void Server::heartbeat(Message& m) {
  auto a = ReadAlive(m.delivery.Body);
  // An unreadable or nameless heartbeat is rejected without a log line; only the dropped counter
  // shows it.
  if (!a || a->Node.empty()) return drop(m);
  if (listener_ != nullptr) {
    // A report with just the node's name tells the listener that the node is here and claims
    // nothing about any declaration.
    Report r;
    r.Node = a->Node;
    // A failure is logged and the heartbeat still acknowledged: heartbeats are not held, as the
    // next one says the same thing.
    if (Status s = listener_->Heard(Context::background().withTimeout(kStoreDeadline), r); !s) {
      logf("could not record that {} is here: {}", quote(a->Node), s.error().text());
    } else if (metrics_) {
      metrics_->storeBack();
    }
  }
  took(m);
}

void Server::enrolment(const Context& ctx, Message& m) {
  // An answer carries a password: it goes only where the asking machine alone can read it, and
  // a request naming any other queue is not acted on at all.
  if (const std::string& to = m.delivery.Properties.ReplyTo; !to.empty() && !answerable(to)) {
    logf(
        "refusing an enrolment that asks to be answered at {}: answers go only to a queue the broker named for the "
        "asking machine",
        quote(to));
    return drop(m);
  }
  EnrolReply reply;
  // The asker gets these same words for an unreadable request, a missing enroller and a refused
  // token; the actual reason goes only to the log.
  reply.Refusal = "that token cannot be used";
  auto req = ReadEnrolRequest(m.delivery.Body);
  if (!req) {
    logf("an enrolment request could not be read: {}", req.error().text());
  } else if (enroller_ != nullptr) {
    req->Redelivered = m.delivery.Redelivered;
    auto got = enroller_->Enrol(ctx.withTimeout(kStoreDeadline), *req);
    // An enrolment is not held when the store is away. The machine is told to ask again, and the
    // message is settled now.
    if (!got && is(got.error(), ErrTryAgain)) {
      reply.TryAgain = true;
      if (metrics_) metrics_->enrolled(ServeMetrics::Enrolled::TryAgain);
      reply.Refusal = "the vesk cannot answer right now; ask again";
      logf("asked {} to enrol again shortly: {}", quote(req->Node), got.error().text());
    } else if (got) {
      reply = *got;
      logf("enrolled {}", reply.Node);
      if (metrics_) metrics_->enrolled(ServeMetrics::Enrolled::Accepted);
    } else if (req->Redelivered) {
      logf(
          "refusing a redelivered enrolment for {} — it may have finished before the control plane stopped, and if "
          "the node did not get its answer it needs a new token: {}",
          quote(req->Node), got.error().text());
    } else {
      logf("refusing enrolment for {}: {}", quote(req->Node), got.error().text());
    }
  }
  // Counts whatever is left without a node name: refusals, unreadable requests and requests that
  // met no enroller.
  if (metrics_ && !reply.TryAgain && reply.Node.empty()) metrics_->enrolled(ServeMetrics::Enrolled::Refused);
  // The answer goes out before the acknowledgement. If serve stops in between, the broker delivers
  // the request again with its redelivery mark, which is passed to Enrol.
  if (Status s = answer(ctx, m, Write(reply)); !s) logf("cannot answer an enrolment: {}", s.error().text());
  took(m);
}

Status Server::answer(const Context& ctx, const Message& m, const std::string& body) {
  const Properties& p = m.delivery.Properties;
  if (p.ReplyTo.empty()) return fail("that request named no reply queue, so nothing can be told the answer");
  Outgoing out;
  // AMQP's default exchange routes by queue name, so the reply queue's name serves as the key. The
  // correlation id is echoed to let the asker match the answer to its request.
  out.RoutingKey = p.ReplyTo;
  out.Body = body;
  out.Properties.ContentType = "application/json";
  out.Properties.CorrelationID = p.CorrelationID;
  // Detached, so an answer already decided is still sent while serve is stopping, for at most
  // kAnswerWait.
  return bus_.Publish(ctx.detached().withTimeout(kAnswerWait), out);
}

Verdict Server::decide(const Context& ctx, Message& m, const std::string& what, const std::string& declaredIn,
                       const std::string& outstanding, const std::optional<Error>& err) {
  // While stopping, nothing is settled: an error may only be the cancellation itself. The message
  // is not put in the table either; being unacknowledged, it returns to its queue when the
  // connection closes. Work that did succeed can therefore be delivered a second time.
  if (ctx.done()) return Verdict::Hold;
  const Duration bound = giveUp_ > Duration::zero() ? giveUp_ : Duration(kGiveUpAfter);
  Verdict v = Decide(bound, err, declaredIn, outstanding, heldFor(m));
  switch (v) {
    case Verdict::Stale:
      logf("set aside {}: the vesk has moved past that declaration", what);
      m.outcome = ServeMetrics::Outcome::SetAside;
      break;
    case Verdict::GiveUp:
      logf("LOST {}: the store has not come back in {}: {}", what, formatDuration(bound), err ? err->text() : "");
      m.outcome = ServeMetrics::Outcome::Lost;
      break;
    case Verdict::Hold: {
      // Read before hold, which sets firstHeld. That order limits the log to one line per held
      // message, and it is why firstHeld can be dereferenced just below.
      bool first = !m.firstHeld.has_value();
      hold(m, RedeliverAfter(heldFor(m)));
      if (metrics_) metrics_->storeAway(*m.firstHeld);
      if (first) logf("could not keep {} yet; holding it to try again: {}", what, err ? err->text() : "");
      break;
    }
    case Verdict::Take: break;
  }
  return v;
}

Duration Server::heldFor(const Message& m) const {
  if (!m.firstHeld) return Duration::zero();
  return Context::Clock::now() - *m.firstHeld;
}

// A tag may be in the table, behind it or in neither, and all three are fine. The loop must stop
// after erasing, since the iterator is no longer valid.
void Server::forget(uint64_t tag) {
  held_.erase(tag);
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->delivery.Tag == tag) {
      waiting_.erase(it);
      break;
    }
  }
}

// took and drop call this after forget, so the held gauge no longer includes the message being
// settled.
void Server::counted(const Message& m, ServeMetrics::Outcome outcome) {
  if (!metrics_) return;
  metrics_->finished(m.kind, outcome);
  metrics_->holding(held_.size() + waiting_.size());
}

void Server::took(Message& m) {
  forget(m.delivery.Tag);
  // An outcome set earlier, such as lost or set aside, wins over the plain one.
  counted(m, m.outcome.value_or(ServeMetrics::Outcome::Taken));
  if (Status s = bus_.Ack(m.delivery.Tag); !s) logf("cannot acknowledge a message: {}", s.error().text());
}

void Server::drop(Message& m) {
  forget(m.delivery.Tag);
  counted(m, m.outcome.value_or(ServeMetrics::Outcome::Dropped));
  if (Status s = bus_.Reject(m.delivery.Tag); !s) logf("cannot reject a message: {}", s.error().text());
}

// Leaves at most this one message held for the given text. Its own tag is skipped, because a
// message being retried still has its copy in the table.
void Server::about(Message& m, const std::string& text) {
  m.about = text;
  if (text.empty()) return;
  std::vector<uint64_t> older;
  for (const auto& [tag, h] : held_)
    if (tag != m.delivery.Tag && h.message.about == text) older.push_back(tag);
  for (const Message& w : waiting_)
    if (w.delivery.Tag != m.delivery.Tag && w.about == text) older.push_back(w.delivery.Tag);
  // The tags were gathered first because forget erases from the containers walked above. Counting
  // under m's kind fits the older ones, as each handler's text starts with a word of its own.
  for (uint64_t tag : older) {
    forget(tag);
    counted(m, ServeMetrics::Outcome::SetAside);  // a newer message about the same thing replaces it
    if (Status s = bus_.Ack(tag); !s) logf("cannot acknowledge a message: {}", s.error().text());
  }
}

void Server::hold(Message& m, Duration after) {
  auto now = Context::Clock::now();
  // Set once and carried along in each copy, so heldFor runs from the first failure over all later
  // tries and the give-up bound can be reached.
  if (!m.firstHeld) m.firstHeld = now;
  auto it = held_.find(m.delivery.Tag);
  // A message already in the table may always refresh its entry, even when the table is full; only
  // a new one needs room.
  if (it != held_.end() || held_.size() < kHeldMaximum) {
    held_[m.delivery.Tag] = Holding{m, now + after};
    if (metrics_) metrics_->holding(held_.size() + waiting_.size());
    return;
  }
  // The table is full: the message stays unacknowledged behind it, taking one of the prefetch
  // slots, so the broker stops handing over more once they are all taken and keeps the rest in
  // its queue.
  for (Message& w : waiting_) {
    if (w.delivery.Tag == m.delivery.Tag) {
      // Replaces the waiting copy, so one delivery is never queued twice.
      w = m;
      return;
    }
  }
  waiting_.push_back(m);
  if (metrics_) metrics_->holding(held_.size() + waiting_.size());
}

void Server::retry(const Context& ctx) {
  auto now = Context::Clock::now();
  // Due tags are listed before any is run, because act can add, replace or erase entries in held_.
  std::vector<uint64_t> due;
  for (const auto& [tag, h] : held_)
    if (h.due <= now) due.push_back(tag);
  for (uint64_t tag : due) {
    if (ctx.done()) return;
    auto it = held_.find(tag);
    if (it == held_.end()) continue;             // superseded meanwhile
    if (deferred(it->second.message)) continue;  // tried again once the act in progress is done
    // A copy, since took and drop erase the table entry while the handler is still using the
    // message.
    Message m = it->second.message;
    act(ctx, m);
    // Held again: the store is still away, and the rest would only wait on it in turn. They
    // stay due and are tried at the next tick.
    if (auto again = held_.find(tag); again != held_.end() && again->second.due > now) return;
  }
  // Room in the table: what waited behind it is tried next, oldest first.
  while (!ctx.done() && held_.size() < kHeldMaximum && !waiting_.empty()) {
    // Each round takes one message out. If it is held again it fills a place in the table, so the
    // loop ends when the table is full or nothing waits.
    Message m = std::move(waiting_.front());
    waiting_.pop_front();
    if (deferred(m)) {
      // Goes to later_ and not back to waiting_, where this loop would pick it up again at once.
      later_.push_back(std::move(m));
      continue;
    }
    act(ctx, m);
  }
}

}  // namespace vesk::link
