// Pins: which node a machine gets a provision from, where several could answer.
#pragma once

#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "inventory/inventory.h"

namespace vesk::inventory {

// Has node get provision from provider, replacing any pin it had for it. Both nodes must
// exist (ErrNoSuchNode).
Status PinProvision(const Context& ctx, Inventory& inv, const std::string& node, const std::string& provision,
                    const std::string& provider);

// Takes the node's pin for the provision away. The node must exist; a provision it had no pin
// for fails with "<node> was not told where to get "<provision>" from".
Status UnpinProvision(const Context& ctx, Inventory& inv, const std::string& node, const std::string& provision);

// The node's pins: provision → the name of the node it gets it from.
Result<std::map<std::string, std::string>> PinsFor(const Context& ctx, Inventory& inv, const std::string& node);

}  // namespace vesk::inventory
