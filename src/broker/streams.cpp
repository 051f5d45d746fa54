/*
 * Describes the JetStream streams and durable consumers the vesk needs and asserts them through a
 * Raiser. The describing functions only build values; the asserting ones pass them on one at a
 * time and stop at the first failure, leaving what was already asserted in place. Streams go
 * before the consumers that read them. Subjects and durable names here have to agree with the
 * permissions PermissionsFor grants, or a principal could not hear or acknowledge its messages.
 */
#include "broker/streams.h"

#include <algorithm>
#include <cctype>

namespace vesk::broker {

// "vesk-build-machine" becomes "VESK_BUILD_MACHINE". A dot is not allowed in a stream name, so it
// has to be replaced too. The cast to unsigned char is needed because toupper is undefined for
// negative values.
std::string upperSnake(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c == '-' || c == '.') c = '_';
    else c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// The subjects of the three streams must not overlap, since JetStream refuses a stream whose
// subjects overlap another's. "vesk.mod.m.event.x" lands in EVENTS, while "vesk.mod.m.tool.x"
// matches none of them. The 604800 seconds of EVENTS are seven days.
std::vector<Stream> VeskStreams() {
  return {
      Stream{"CONTROL",
             {"vesk.control.*.report", "vesk.control.enrol"},
             "workqueue",
             0,
             0,
             "the store-window guarantee (ADR 0083): the controller naks with a delay while its store is away and "
             "the message is redelivered; nothing is dropped"},
      Stream{"NODES",
             {"vesk.node.*.declare"},
             "last_per_subject",
             0,
             1,
             "one declaration per node, always the newest; a node that sees sequence n refuses n-1 by "
             "construction (issue 107)"},
      Stream{"EVENTS",
             {"vesk.mod.*.event.>", "vesk.seat.*.event.>"},
             "limits",
             604800,
             10000,
             "a subscriber that was down catches up; tool traffic under the same prefix is excluded by the event "
             "token; per-subject caps keep a noisy emitter from evicting a quiet one without splitting the stream"},
  };
}

// Both consumers may be called "controller" because a durable name is unique only within its
// stream. The controller's acknowledgement subjects, "$JS.ACK.CONTROL.controller.>" and
// "$JS.ACK.EVENTS.controller.>", contain these names, so a rename has to be made in PermissionsFor
// as well.
std::vector<Consumer> VeskConsumers() {
  return {
      Consumer{"controller",
               "CONTROL",
               {},
               "",
               true,
               30,
               0,
               "the controller is the single consumer of what nodes say; explicit ack and no max-deliver, because "
               "the store window's bound is the controller's own"},
      Consumer{"controller", "EVENTS", ControllerFollows(), "", true, 30, 5,
               "the two events the vesk's own controller reacts to; after max-deliver it dead-letters, because an "
               "announcement it cannot act on will not become actionable"},
  };
}

// The durable is named after the node itself, which is what the node's permission
// "$JS.ACK.NODES.<node>.>" expects, and the filter is the one declare subject that node may
// subscribe to.
Consumer NodeConsumer(const std::string& node) {
  return Consumer{node,
                  "NODES",
                  {"vesk.node." + node + ".declare"},
                  "",
                  true,
                  300,
                  0,
                  "how " + node +
                      " hears what it should be; last-per-subject, so a node that was away gets exactly the "
                      "current declaration and nothing older"};
}

// A seat that accepts nothing gets no stream, as there is no work to queue. The list is taken by
// value, so sorting it leaves the caller's order alone.
std::vector<Stream> SeatStreams(std::vector<DeclaredSeat> seats) {
  std::sort(seats.begin(), seats.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  std::vector<Stream> out;
  for (const auto& s : seats) {
    if (s.Accepts.empty()) continue;
    out.push_back(Stream{"SEAT_" + upperSnake(s.Name),
                         {"vesk.seat." + s.Name + ".accept.>"},
                         "workqueue",
                         s.RetainSeconds > 0 ? s.RetainSeconds : 604800,
                         0,
                         fmt::format("work submitted to the {} seat; one holder consumes it, and it queues while "
                                     "nobody does",
                                     s.Name)});
  }
  return out;
}

// The stream name must be built just as SeatStreams builds it. The consumer's name comes from the
// seat and not the holder, so it stays the same when the seat passes to another machine:
// "vesk-build-machine" gives "SEAT_VESK_BUILD_MACHINE_worker".
Consumer HolderConsumerFor(const DeclaredSeat& seat, const Holder& holder) {
  std::string stream = "SEAT_" + upperSnake(seat.Name);
  return Consumer{stream + "_worker",
                  stream,
                  {"vesk.seat." + seat.Name + ".accept.>"},
                  "holders",
                  false,
                  60,
                  5,
                  fmt::format("{} on {} holds {}; it acknowledges after the work is done, so a crash mid-work "
                              "redelivers rather than loses",
                              holder.Module, holder.Node, seat.Name)};
}

// An empty optional means there is nothing to hear, as for a principal that is not a module, or
// one whose consumed and watched events come to no filter; a bad pattern is an error instead.
// Module m on node n1 consuming "a.b" gets durable "n1_m" with the filter "vesk.mod.a.event.b".
Result<std::optional<Consumer>> ConsumerFor(const Principal& p) {
  VESK_ASSIGN_OR_RETURN(std::vector<std::string> filters, EventFilters(p));
  if (filters.empty()) return std::optional<Consumer>{};
  return std::optional<Consumer>(
      Consumer{ModuleDurable(p.Node, p.Module), "EVENTS", std::move(filters), "", false, 30, 5,
               "what " + p.Module + " declared it consumes; after max-deliver it dead-letters"});
}

Status AssertVeskStreams(const Context& ctx, Raiser& r) {
  for (const Stream& s : VeskStreams()) {
    if (auto st = r.EnsureStream(ctx, s); !st) return fail(wrap(st.error(), "asserting stream {}", s.Name));
  }
  return {};
}

Status AssertVeskConsumers(const Context& ctx, Raiser& r) {
  for (const Consumer& c : VeskConsumers()) {
    if (auto st = r.EnsureConsumer(ctx, c); !st) {
      return fail(wrap(st.error(), "asserting consumer {} on {}", c.Name, c.Stream));
    }
  }
  return {};
}

Status AssertNodeConsumers(const Context& ctx, Raiser& r, const std::vector<std::string>& nodes) {
  for (const auto& node : nodes) {
    if (auto st = r.EnsureConsumer(ctx, NodeConsumer(node)); !st) {
      return fail(wrap(st.error(), "asserting how {} hears its declaration", node));
    }
  }
  return {};
}

// The order matters: a consumer can only be created on a stream that exists, so the streams come
// first.
Status Raise(const Context& ctx, Raiser& r, const std::vector<std::string>& nodes) {
  VESK_TRY(AssertVeskStreams(ctx, r));
  VESK_TRY(AssertVeskConsumers(ctx, r));
  return AssertNodeConsumers(ctx, r, nodes);
}

Status RaiseSeats(const Context& ctx, Raiser& r, const std::vector<DeclaredSeat>& seats,
                  const std::map<std::string, Holder>& holders) {
  std::vector<DeclaredSeat> sorted = seats;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  for (const auto& seat : sorted) {
    // Passing one seat at a time yields no stream or one, which lets the error name the seat it
    // belongs to.
    for (const Stream& s : SeatStreams({seat})) {
      if (auto st = r.EnsureStream(ctx, s); !st) {
        return fail(wrap(st.error(), "asserting the work queue for {}", seat.Name));
      }
    }
  }
  for (const auto& seat : sorted) {
    auto h = holders.find(seat.Name);
    // A seat without a holder keeps its queue, and work waits there. The test for empty Accepts
    // mirrors the one in SeatStreams; without it a consumer would be asked for on a stream the
    // first loop did not assert.
    if (h == holders.end() || seat.Accepts.empty()) continue;
    if (auto st = r.EnsureConsumer(ctx, HolderConsumerFor(seat, h->second)); !st) {
      return fail(wrap(st.error(), "asserting how {} on {} works {}", h->second.Module, h->second.Node, seat.Name));
    }
  }
  return {};
}

}  // namespace vesk::broker
