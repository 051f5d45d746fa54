// The example agent on the bus: joining with a token, then taking declarations and reporting.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "agent.h"
#include "base/text.h"
#include "secrets/codec.h"
#include "secrets/signing.h"
#include "token/token.h"

namespace vesk::agent {

using namespace std::chrono_literals;

namespace {

// The pseudo-queue of the broker's direct replies: a machine needs no queue of its own, and
// no permission to make one, to be answered.
constexpr const char* kDirectReply = "amq.rabbitmq.reply-to";

// What a machine says about itself when it joins: the capabilities it reports.
constexpr const char* kProfile =
    R"({"capabilities":[{"name":"container-runtime","present":true,"detail":"the example agent records containers instead of running them"}],"agent":"vesk-example-agent"})";

// A message as this machine publishes it: its account as the user id (the broker checks it), a
// fresh message id and a timestamp later than any before.
Result<link::Outgoing> publication(const std::string& dir, const std::string& account, std::string key,
                                   std::string body) {
  // Each call takes a new stamp and stores it in the state directory, so a message that is sent
  // again gets a new id and a later timestamp. If the stamp cannot be kept, nothing is published.
  VESK_ASSIGN_OR_RETURN(Stamp st, NextStamp(dir));
  link::Outgoing m;
  m.Exchange = "vesk";
  m.RoutingKey = std::move(key);
  m.Body = std::move(body);
  m.Properties.ContentType = "application/json";
  m.Properties.UserID = account;
  m.Properties.MessageID = st.MessageID;
  m.Properties.Timestamp = st.Timestamp;
  return m;
}

Result<link::EnrolRequest> requestFor(const token::Token& t, const State& s) {
  link::EnrolRequest r;
  r.Node = t.Node;
  r.Secret = t.Secret;
  r.PublicKey = s.IdentityPublic;
  r.OverlayKey = s.OverlayPublic;
  r.SealingKey = s.SealingPublic;
  r.Profile = kProfile;
  // The proof is computed from the request itself, so it has to come after the fields above are
  // set; a field changed later would not be reflected in it.
  VESK_ASSIGN_OR_RETURN(r.Proof, secrets::SignMessage(s.IdentityPrivate, link::EnrolProof(r)));
  return r;
}

// One attempt: publishes the request and waits for its answer.
Result<std::optional<link::EnrolReply>> askOnce(const Context& ctx, link::Amqp& bus, const State& s,
                                                const token::Token& t, const std::string& body, Duration wait) {
  // There are three outcomes: an error when publishing, receiving or reading fails, an empty
  // optional when the time runs out, and otherwise the reply. Enrol redials after the first but
  // keeps the connection after the second.
  VESK_ASSIGN_OR_RETURN(link::Outgoing m, publication(s.Dir, t.Node, "enrol", body));
  // RabbitMQ accepts this reply address only on a channel that is already consuming from it, which
  // is why Enrol starts the consumer before it asks.
  m.Properties.ReplyTo = kDirectReply;
  // The fresh message id doubles as the correlation id, which ties an answer to this very attempt.
  m.Properties.CorrelationID = m.Properties.MessageID;
  VESK_TRY(bus.Publish(ctx, m));
  auto until = Context::Clock::now() + wait;
  while (Context::Clock::now() < until) {
    // Waits only for what is left of the period, so skipped messages do not extend it.
    VESK_ASSIGN_OR_RETURN(auto d, bus.Receive(ctx, until - Context::Clock::now()));
    if (!d) break;
    // A late answer to an earlier attempt can still arrive on the same connection; it carries that
    // attempt's id and is passed over.
    if (d->Properties.CorrelationID != m.Properties.CorrelationID) continue;
    auto reply = link::ReadEnrolReply(d->Body);
    if (!reply) return fail(wrap(reply.error(), "the vesk's answer cannot be read"));
    return std::optional<link::EnrolReply>(std::move(*reply));
  }
  return std::optional<link::EnrolReply>();
}

}  // namespace

// Joins once. The token, the state and the broker address are checked before the loop, because
// asking again cannot mend them; inside the loop, failures to connect or to get an answer are kept
// in last and tried again until wait is over.
Status Enrol(const Context& ctx, std::string_view text, const std::string& dir, Duration wait, std::ostream& log) {
  auto decoded = token::Decode(text);
  if (!decoded) return fail(wrap(decoded.error(), "that is not an enrolment token"));
  const token::Token& t = *decoded;
  if (!t.Complete()) {
    return fail(errorf("this token cannot be used to join: it lacks {}", joinWords(t.Missing(), "; ")));
  }
  // Makes the machine's keys if they do not exist yet. They stay on disk when joining fails, so a
  // later try with the same directory presents the same keys.
  VESK_ASSIGN_OR_RETURN(State s, Open(dir));
  // Keeps a second token from overwriting the account and signing key this machine already lives
  // by.
  if (s.joined()) return fail(errorf("this machine already joined the vesk as {}; its state is in {}", s.Node, dir));
  // Until it has joined, the machine logs in with the token's own node name and secret.
  VESK_ASSIGN_OR_RETURN(std::string url, BrokerURL(t.Broker, t.Node, t.Secret));
  VESK_ASSIGN_OR_RETURN(link::EnrolRequest request, requestFor(t, s));
  // Written once and sent unchanged on each attempt; only the message's stamp and ids differ.
  VESK_ASSIGN_OR_RETURN(std::string body, link::Write(request));

  auto until = Context::Clock::now() + wait;
  std::unique_ptr<link::Amqp> bus;
  std::string last = "no answer came";
  while (!ctx.done() && Context::Clock::now() < until) {
    // A working connection is reused between attempts and dialled again only after an error has
    // reset it.
    if (!bus) {
      auto dialled = link::Amqp::Dial(ctx, url);
      if (dialled) {
        bus = std::move(*dialled);
        // If consuming fails, the connection is let go, so that no request is sent whose answer
        // could not be received.
        if (auto tag = bus->ConsumeAcked(ctx, kDirectReply); !tag) {
          last = tag.error().text();
          bus.reset();
        }
      } else {
        last = "the broker cannot be reached: " + dialled.error().text();
      }
    }
    if (bus) {
      // One attempt waits at most 20 seconds, and less near the end: with 7 seconds left it waits
      // 7.
      auto answer = askOnce(ctx, *bus, s, t, body, std::min<Duration>(20s, until - Context::Clock::now()));
      if (!answer) {
        last = answer.error().text();
        bus.reset();  // a channel the broker closed (no "vesk" exchange yet, say) is dialled again
      } else if (!*answer) {
        last = "no answer came";
      } else {
        const link::EnrolReply& reply = **answer;
        if (reply.Accepted) {
          // Being accepted is not enough: the answer must name the same signing key as the token.
          // The comparison comes before Keep, so on a mismatch nothing is stored, and no further
          // attempt is made.
          if (!secrets::sameBytes(reply.Signer, t.Signer)) {
            return fail(
                "the vesk answered with a signing key other than the one in the token; this machine trusts the "
                "token, and does not join");
          }
          // The vesk may assign other values; each one it leaves empty falls back to the token's,
          // or for the queue to the name derived from the node. Node has to be settled first,
          // since that derivation uses it.
          s.Node = reply.Node.empty() ? t.Node : reply.Node;
          s.Queue = reply.Queue.empty() ? link::QueueFor(s.Node) : reply.Queue;
          // Taken from the token even when the reply gives the node another name, so the login
          // account and the node name can differ.
          s.Account = t.Node;
          s.Password = reply.Password.empty() ? t.Secret : reply.Password;
          s.Broker = reply.Broker.empty() ? t.Broker : reply.Broker;
          s.Fingerprint = t.Fingerprint;
          s.Signer = t.Signer;
          // Success is reported only once the state is on disk; if keeping it fails, Enrol fails
          // too.
          VESK_TRY(Keep(s));
          Log(log, fmt::format("joined the vesk as {}: declarations come on {}, signed by the key the token named",
                               s.Node, s.Queue));
          return {};
        }
        // A refusal without TryAgain is final and ends the loop at once, however much of wait is
        // left.
        if (!reply.TryAgain) return fail(errorf("the vesk refused this machine: {}", reply.Refusal));
        last = "the vesk asked this machine to ask again: " + reply.Refusal;
      }
    }
    Log(log, last + "; asking again shortly");
    if (!ctx.sleepFor(2s)) break;
  }
  // The loop ends the same way when cancelled and when time runs out, so cancellation is told
  // apart here; otherwise the last reason seen goes into the message.
  if (ctx.done()) return fail(ctx.err());
  return fail(errorf("this machine did not join within {}: {}", formatDuration(wait), last));
}

namespace {

// One connection's worth of running: declares the queue, consumes it, and handles what comes
// until the connection fails or ctx is cancelled.
Status runOnce(const Context& ctx, const State& s, const std::string& root, Duration beat, std::ostream& log) {
  // Uses the account and password kept when joining, which may differ from the token's.
  VESK_ASSIGN_OR_RETURN(std::string url, BrokerURL(s.Broker, s.Account, s.Password));
  VESK_ASSIGN_OR_RETURN(auto bus, link::Amqp::Dial(ctx, url));
  VESK_TRY(bus->DeclareQueue(ctx, s.Queue, true, false, false));
  VESK_TRY(bus->Consume(ctx, s.Queue, 16));
  Log(log, fmt::format("{} takes its declarations from {}", s.Node, s.Queue));

  auto publish = [&](const std::string& key, const std::string& body) -> Status {
    VESK_ASSIGN_OR_RETURN(link::Outgoing m, publication(s.Dir, s.Account, key, body));
    return bus->Publish(ctx, m);
  };
  auto report = [&](const link::Report& r) -> Status {
    VESK_ASSIGN_OR_RETURN(std::string body, link::Write(r));
    return publish("report", body);
  };

  // Already due, so the first "alive" goes out as soon as the connection is up, before any
  // declaration is taken.
  auto nextBeat = Context::Clock::now();
  while (!ctx.done()) {
    if (Context::Clock::now() >= nextBeat) {
      VESK_TRY(publish("alive", link::Write(link::Alive{s.Node})));
      // Counted from after the publish, so a beat that was held up by a long apply is sent once
      // and not made up for several times.
      nextBeat = Context::Clock::now() + beat;
    }
    // Waits no longer than a second, or until the next beat if that is sooner, so that both the
    // beat and a cancelled ctx are noticed while the queue is quiet.
    auto first = bus->Receive(ctx, std::min<Duration>(1s, nextBeat - Context::Clock::now()));
    if (!first) {
      // An error that comes with cancellation is an ordinary stop, not a lost connection.
      if (ctx.done()) return {};
      return fail(first.error());
    }
    if (!*first) continue;
    // Everything already waiting is taken together: only the newest is applied, and the ones
    // before it are reported as set aside for it.
    std::vector<link::Delivery> batch{std::move(**first)};
    // Goes on as long as another delivery arrives within 100 ms. An error also ends the gathering,
    // and what was received so far is still handled.
    for (;;) {
      auto more = bus->Receive(ctx, 100ms);
      if (!more || !*more) break;
      batch.push_back(std::move(**more));
    }
    std::vector<Checked> checked;
    for (const auto& d : batch) checked.push_back(Check(d.Body, s.Signer));
    // Newest means last to arrive among those that passed Check. If A and B pass and a later C is
    // refused, B is applied, A is set aside for B, and C is reported as refused. When none passed,
    // newest is the end of the range, but then each entry takes the refused branch and it is never
    // read. Entries are compared by address, so of two copies of one declaration exactly one is
    // applied.
    auto newest = std::find_if(checked.rbegin(), checked.rend(), [](const Checked& c) { return c.Refused.empty(); });
    for (auto& c : checked) {
      link::Report r;
      r.Node = s.Node;
      r.Declared = c.Digest;
      if (!c.Refused.empty()) {
        r.Refused = c.Refused;
        Log(log, fmt::format("refused a declaration ({}): {}", c.Digest.empty() ? "unreadable" : c.Digest.substr(0, 12),
                             c.Refused));
      } else if (&c != &*newest) {
        r.Superseded = newest->Digest;
        Log(log, fmt::format("set declaration {} aside for the newer {}", c.Digest.substr(0, 12),
                             newest->Digest.substr(0, 12)));
      } else {
        // A failure here becomes a refusal in the report and does not end the connection.
        auto applied = Apply(c.Document, s, root);
        if (!applied) {
          r.Refused = applied.error().text();
          Log(log, fmt::format("refused declaration {}: {}", c.Digest.substr(0, 12), r.Refused));
        } else {
          r.Applied = std::move(applied->Applied);
          r.Failed = std::move(applied->Failed);
          Log(log, fmt::format("applied declaration {}: {} resource(s) applied, {} failed", c.Digest.substr(0, 12),
                               r.Applied.size(), r.Failed.size()));
          for (const auto& [id, why] : r.Failed) Log(log, fmt::format("  {} failed: {}", id, why));
        }
      }
      // A report that cannot be published ends runOnce before the acknowledgements, so the batch
      // may come again. Apply has to bear a repeat: it rewrites files whole and replaces blocks in
      // place.
      VESK_TRY(report(r));
    }
    // Acknowledged only once reported: a machine stopped halfway is handed them again.
    for (const auto& d : batch) VESK_TRY(bus->Ack(d.Tag));
  }
  return {};
}

}  // namespace

Status Run(const Context& ctx, const std::string& dir, const std::string& root, Duration beat, std::ostream& log) {
  // The state is read once and serves all later connections; joining anew while this runs has no
  // effect on it.
  VESK_ASSIGN_OR_RETURN(State s, Open(dir));
  if (!s.joined())
    return fail(errorf("this machine has not joined the vesk: run enrol with its token first ({})", dir));
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return fail(errorf("cannot make the root {}: {}", root, ec.message()));
  while (!ctx.done()) {
    Status s1 = runOnce(ctx, s, root, beat, log);
    // Being cancelled is the normal way to end, so it is not logged as a lost broker and Run
    // returns success.
    if (ctx.done()) break;
    Log(log, "lost the broker (" + (s1 ? std::string("the connection ended") : s1.error().text()) +
                 "); connecting again shortly");
    // The pause keeps an unreachable broker from being dialled in a tight loop.
    if (!ctx.sleepFor(2s)) break;
  }
  Log(log, "stopped");
  return {};
}

}  // namespace vesk::agent
