// A stand-in node agent on the real bus: it declares its queue as an agent does, takes the
// declarations sent to it, checks their signatures with the key it was told to trust, and
// reports back on "vesk" with the routing key "report". And a stand-in for the control plane's
// inbox, to take those reports off "control".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "inventory/reports.h"
#include "link/amqp.h"
#include "link/messages.h"

namespace vesk::testsupport {

// A declaration as the agent received it.
struct Received {
  std::string Body;      // the Signed envelope, as it came
  std::string Document;  // the declaration document, exactly the signed bytes
  std::string Digest;    // the digest of the document
  size_t Resources = 0;
  bool OwnsNothing = false;
  int Version = 0;
  link::Properties Properties;
};

class StandInAgent {
 public:
  // Connects to the broker at url and declares the node's queue ("node." and the name,
  // durable), to believe declarations signed by signer (32 bytes).
  static Result<std::unique_ptr<StandInAgent>> Start(const Context& ctx, const std::string& url,
                                                     const std::string& node, const std::string& signer);
  // The next declaration within wait, or nothing. One whose signature does not verify fails.
  Result<std::optional<Received>> Next(const Context& ctx, Duration wait);
  // Publishes a report about the digest: applied, or with the resources that failed, or refused.
  Status Report(const Context& ctx, const link::Report& report);
  // Removes the queue, as if the machine had never joined.
  Status Leave(const Context& ctx);

 private:
  StandInAgent(std::unique_ptr<link::Amqp> bus, std::string node, std::string signer)
      : bus_(std::move(bus)), node_(std::move(node)), signer_(std::move(signer)) {}
  std::unique_ptr<link::Amqp> bus_;
  std::string node_, signer_;
  bool consuming_ = false;
};

// The control plane's inbox as serve would read it: the "control" queue.
class StandInInbox {
 public:
  static Result<std::unique_ptr<StandInInbox>> Start(const Context& ctx, const std::string& url);
  // The next report about the node within wait (reports about other nodes are dropped).
  Result<std::optional<link::Report>> NextReport(const Context& ctx, const std::string& node, Duration wait);

 private:
  explicit StandInInbox(std::unique_ptr<link::Amqp> bus) : bus_(std::move(bus)) {}
  std::unique_ptr<link::Amqp> bus_;
};

// What serve records of a report: its outcome and failures, for the node with that id.
inventory::Doing DoingFrom(const link::Report& r, const std::string& nodeID);

}  // namespace vesk::testsupport
