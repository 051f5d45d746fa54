// The control plane on the current bus: connecting and declaring what it consumes from, and
// putting signed declarations on nodes' queues.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "link/amqp.h"

namespace vesk::link {

// The setting that locates the current bus.
inline constexpr const char* kBrokerAMQP = "VESK_BROKER_AMQP";
// How long publishing a declaration may take.
inline constexpr std::chrono::seconds kPublishWait{15};

// Signs exactly the bytes given with the control plane's active signing key.
using Signer = std::function<Result<std::string>(const Context&, std::string_view)>;

// Opens the control plane's connection to the current bus from VESK_BROKER_AMQP (placed) and
// declares the topology it consumes from: the exchanges "vesk" (direct) and "vesk.events"
// (topic), the queue "control", bound to "vesk" by "enrol", "report", "alive" and "built".
// Any failure closes the connection. Warnings about the setting go to warn.
Result<std::unique_ptr<Amqp>> Connect(const Context& ctx, std::ostream* warn = nullptr);
// The same, on the broker at url; `setting` names where the URL came from, for messages.
Result<std::unique_ptr<Amqp>> ConnectTo(const Context& ctx, const std::string& url, const std::string& setting);

// Whether the node's name can name its queue on the broker: letters, digits, ".", "-", "_",
// at most 200 bytes.
Status CheckQueueName(std::string_view node);

// The Signed envelope of a declaration for the node: refuses bytes that are not one JSON value,
// signs them as they are, and wraps bytes and signature.
Result<std::string> SignedFor(const Context& ctx, const Signer& signer, const std::string& node,
                              std::string_view declaration);

// The message that carries a Signed body to the node's queue: the default exchange, routing key
// "node." and the node, content type "application/json", persistent, mandatory.
Outgoing DeclarationMessage(const std::string& node, std::string body);

// Publishes a Signed body to the node's queue and waits for the broker's confirm until the
// deadline. A declaration no queue took fails with "… has no queue on the broker yet …".
Status PublishDeclaration(const Context& ctx, Amqp& bus, const std::string& node, std::string body,
                          Context::Clock::time_point deadline);

// Checks, signs and publishes a declaration to the node within timeout.
Status Declare(const Context& ctx, Amqp& bus, const Signer& signer, const std::string& node, Duration timeout,
               std::string_view declaration);

// The error of a declaration the broker could not route: the node's agent never connected.
Error NoQueue(const std::string& node);

}  // namespace vesk::link
