// Machine ports: the port a module's software uses and the port the machine publishes it on,
// decided once per node and kept until the module leaves the node.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "inventory/inventory.h"

namespace vesk::inventory {

inline const Error ErrPortTaken = Error::fixed("that port is already held on this machine");

// Gives back every port assigned to the module on the node (when the module leaves it). The
// node must exist (ErrNoSuchNode).
Status ReleasePorts(const Context& ctx, Inventory& inv, const std::string& node, const std::string& module);

}  // namespace vesk::inventory
