/*
 * Builds outgoing bus messages and, for tool calls, waits on the same connection for the matching
 * reply. EmitEvent turns JSON into text and hands it to PublishEvent, which stamps it with an id
 * from EventID and publishes without waiting for a consumer. Ask sets up its reply queue before it
 * publishes, so a quick answer has somewhere to land, then reads deliveries until one matches its
 * correlation id or time runs out.
 */
#include "link/tools.h"

#include <sodium.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "link/messages.h"

namespace vesk::link {

namespace {

std::string nowNanos() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

Result<std::string> EventID() {
  // sodium_init returns 1 when the library is already initialised, so repeated calls pass and only
  // a negative result fails.
  if (sodium_init() < 0) return fail("the random source is not available");
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    // High half first, so the text reads in byte order: 0xa7 gives hex[10] then hex[7], "a7".
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

Status PublishEvent(const Context& ctx, Amqp& bus, const std::string& key, const std::string& source,
                    const std::string& node, const std::string& body) {
  auto id = EventID();
  if (!id) return fail(wrap(id.error(), "cannot make an event id"));
  auto now = std::chrono::system_clock::now();
  Outgoing m;
  m.Exchange = "vesk.events";
  m.RoutingKey = key;
  m.Body = body;
  // The content type travels as a header only; the property stays unset.
  m.Properties.MessageID = *id;
  m.Properties.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  m.Properties.Headers = {{"x-event-id", *id},
                          {"x-source", source},
                          {"x-node", node},
                          {"x-time", formatTime(std::chrono::time_point_cast<std::chrono::seconds>(now))},
                          {"content-type", "application/json"}};
  return bus.Publish(ctx, m);
}

Status EmitEvent(const Context& ctx, Amqp& bus, const std::string& type, const std::string& source,
                 const std::string& node, const nlohmann::json& value) {
  std::string body;
  // dump throws when a string in the value is not valid UTF-8; the catch turns that into a Status.
  try {
    body = value.dump();
  } catch (const std::exception& e) {
    return fail(errorf("cannot serialise a {} event: {}", type, e.what()));
  }
  return PublishEvent(ctx, bus, type, source, node, body);
}

Result<Asked> Ask(const Context& ctx, Amqp& bus, const std::string& module, const std::string& tool, Duration timeout,
                  const std::string& arguments) {
  const std::string body = arguments.empty() ? "{}" : arguments;
  const std::string key = module + "." + tool;
  // "vesk.rpc" is the management side's to declare: without it there is nothing to bind to.
  VESK_ASSIGN_OR_RETURN(std::string queue, bus.DeclareQueue(ctx, "", false, true, true));
  // The queue's own name is its routing key, matching the ReplyTo set below.
  if (auto s = bus.Bind(ctx, queue, "vesk.rpc", queue); !s)
    return fail(wrap(s.error(), "cannot bind a reply queue to {}", "vesk.rpc"));
  VESK_ASSIGN_OR_RETURN(std::string tag, bus.ConsumeAcked(ctx, queue));
  bus.KeepReturns(true);
  // Switches return-keeping off again on every way out, early failures included.
  struct Undo {
    Amqp& bus;
    ~Undo() { bus.KeepReturns(false); }
  } undo{bus};

  const std::string correlation = "ask-" + nowNanos();
  Outgoing m;
  m.Exchange = "vesk.rpc";
  m.RoutingKey = key;
  m.Body = body;
  // Makes the broker hand back a request it cannot route, which the loop sees as Returned.
  m.Mandatory = true;
  m.Properties.ContentType = "application/json";
  m.Properties.CorrelationID = correlation;
  m.Properties.ReplyTo = queue;
  if (auto s = bus.Publish(ctx, m); !s) return fail(wrap(s.error(), "cannot ask {}", key));

  // Fixed once, so skipped deliveries do not extend the wait: with 10 s allowed and a stray
  // message at 4 s, the next Receive gets 6 s.
  const auto deadline = Context::Clock::now() + timeout;
  while (true) {
    auto now = Context::Clock::now();
    if (now >= deadline) break;
    auto got = bus.Receive(ctx, deadline - now);
    if (!got) {
      if (ctx.done()) return fail(got.error());
      return fail(errorf("the connection closed while waiting for {}", key));
    }
    if (!*got) break;
    const Delivery& d = **got;
    if (d.Properties.CorrelationID != correlation) continue;
    // Tested before the consumer tag, because a returned message was never delivered to a consumer
    // and carries no tag of ours.
    if (d.Returned) {
      return fail(
          errorf("nothing serves {}: no runtime has bound {} on the broker. The module is not assigned, its "
                 "runtime is not up, or it serves no such tool — `status` says whether the machine carrying "
                 "it has applied",
                 module, quote(key)));
    }
    if (d.ConsumerTag != tag) continue;
    auto answer = ReadAnswer(d.Body);
    if (!answer) return fail(wrap(answer.error(), "{} answered with something unreadable", key));
    // An error reported by the tool itself still counts as a successful call here; callers must
    // look at Asked's Error too.
    return Asked{answer->Result, answer->Error};
  }
  return fail(
      errorf("{} did not answer within {}. Its runtime serves {} when it is up and has bound the broker — "
             "`status` says whether the machine carrying it has applied",
             module, formatDuration(timeout), quote(key)));
}

}  // namespace vesk::link
