// Events and tool calls on the current bus: events published to "vesk.events" for whoever
// consumes them, and tool calls, a request to "vesk.rpc" answered by the module runtime that
// serves the tool.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "link/amqp.h"

namespace vesk::link {

// An event id: 32 lower-case hexadecimal characters made from 16 random bytes.
Result<std::string> EventID();

// Publishes an event to "vesk.events" under the routing key, with a fresh event id as message id,
// now as timestamp and the headers "x-event-id", "x-source", "x-node", "x-time" and
// "content-type"; neither mandatory nor persistent.
Status PublishEvent(const Context& ctx, Amqp& bus, const std::string& key, const std::string& source,
                    const std::string& node, const std::string& body);

// Serialises value as the event's body and publishes it (PublishEvent).
Status EmitEvent(const Context& ctx, Amqp& bus, const std::string& type, const std::string& source,
                 const std::string& node, const nlohmann::json& value);

// A runtime's answer to a tool call: the result (raw JSON, empty when none) and the error text.
struct Asked {
  std::string Result;
  std::string Error;
};

// Calls the module's tool with the arguments (JSON; "{}" when empty) and waits up to timeout for
// the answer. A call no runtime is bound for fails as soon as the broker hands it back. Replies
// and returns carrying another correlation id are ignored.
Result<Asked> Ask(const Context& ctx, Amqp& bus, const std::string& module, const std::string& tool, Duration timeout,
                  const std::string& arguments);

}  // namespace vesk::link
