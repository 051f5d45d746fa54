// Planning as the commands use it: one planner per command, over the command's stores, and the
// acts that change what a node runs and check every other node afterwards.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "controller/stores.h"
#include "planning/planner.h"

namespace vesk::controller {

// A planner over the vesk as it is now, for the rest of the command. What the private network,
// the bus, licences and the firewall give planning is empty until those are part of this
// control plane.
Result<std::unique_ptr<planning::Planner>> plannerFor(const Context& ctx, Stores& stores);
// A planner that never writes (planning::StoresAccess::ReadOnly), for what only reads the vesk:
// status, the board, the API's reads, `overlay show`.
Result<std::unique_ptr<planning::Planner>> readingPlanner(const Context& ctx, Stores& stores);

// What an act says, and the error it ends with, if any: both reach the operator.
struct Said {
  std::string message;
  std::optional<Error> error;
};

// Puts the module on the node, holding the node, and plans it and every other node.
Said assignAct(const Context& ctx, Stores& stores, const std::string& node, const std::string& module);
// Takes the module off the node, holding the node, and plans every other node.
Said unassignAct(const Context& ctx, Stores& stores, const std::string& node, const std::string& module);

// The other-nodes report after node changed: every other node that cannot be planned, with
// why; empty when all can.
std::string blockedElsewhere(const Context& ctx, Result<planning::Planner*> planner, const std::string& node);

}  // namespace vesk::controller
