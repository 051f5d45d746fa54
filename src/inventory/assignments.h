// Which node runs which module.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "inventory/inventory.h"

namespace vesk::inventory {

// Puts the module on the node; returns whether a new assignment was made (false when the node
// already runs it). A missing node fails with ErrNoSuchNode, a missing module with
// ErrNoSuchModule. A module that only builds artifacts (it has neither computed resources nor
// resources of its own) is refused: a machine has nothing to run for it.
Result<bool> Assign(const Context& ctx, Inventory& inv, const std::string& node, const std::string& module);

// Takes the module off the node and gives back its ports there, in one transaction. A missing
// node fails with ErrNoSuchNode; a module not on the node with "<module> is not assigned to
// <node>".
Status Unassign(const Context& ctx, Inventory& inv, const std::string& node, const std::string& module);

// The names of the modules assigned to the node, sorted; ErrNoSuchNode when it is missing.
Result<std::vector<std::string>> Assigned(const Context& ctx, Inventory& inv, const std::string& node);

}  // namespace vesk::inventory
