// Enrolment and what nodes say: answering a machine that redeems a token, recording reports and
// heartbeats, and verifying a node's rekey. serve hands every such message to one Enrolment.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "broker/broker.h"
#include "identity/identity.h"
#include "inventory/inventory.h"
#include "inventory/nodes.h"
#include "link/messages.h"
#include "link/serve.h"

namespace vesk::broker {
class ManagementClient;
}

namespace vesk::controller {

class Enrolment : public link::Enroller, public link::Listener {
 public:
  inventory::Inventory* Inventory = nullptr;
  identity::Identity* Identity = nullptr;          // may be absent: then no rekey is believed
  broker::ManagementClient* Management = nullptr;  // may be absent
  broker::Broker Broker;                           // handed to the node; may be empty
  bool OnNATS = false;                             // the vesk is on the new bus
  std::function<void(const std::string&)> Log;     // one line per event; may be empty

  // Checks the proof, claims the token for the presented key, records the machine's keys and
  // tunnel, spends the token, gives the node a bus credential and returns the reply. A store that
  // is away, a token another enrolment holds or a cancelled ctx give ErrTryAgain.
  Result<link::EnrolReply> Enrol(const Context& ctx, const link::EnrolRequest& request) override;
  // Records what the report says; a store that is away gives ErrTryAgain.
  Status Heard(const Context& ctx, const link::Report& report) override;
  Result<std::string> Outstanding(const Context& ctx, const std::string& node) override;

 private:
  Result<link::EnrolReply> enrol(const Context& ctx, const link::EnrolRequest& request);
  Status heard(const Context& ctx, const link::Report& report);
  Status rekey(const Context& ctx, const inventory::Node& node, const link::Rekey& rk);
  void log(const std::string& line) const {
    if (Log) Log(line);
  }
};

// The claimant of a token presented with this public key: its lower-case hex SHA-256.
std::string claimant(std::string_view publicKey);
// A fresh broker password: 32 random bytes, URL-safe Base64 without padding.
Result<std::string> freshPassword();

}  // namespace vesk::controller
