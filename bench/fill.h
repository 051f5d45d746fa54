// Fills a real inventory with a synthetic vesk (bench/synthetic.h): its modules, its nodes with
// sealing keys, capability profiles and sites, their assignments, a pin for every node that
// could get a provision from several nodes, and the seat holdings of the foundation.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "inventory/inventory.h"
#include "synthetic.h"

namespace vesk::bench {

// Writes the vesk into an inventory that holds nothing but its schema and seats. A handful of
// statements, whatever the vesk's size.
Status fillInventory(const Context& ctx, inventory::Inventory& inv, const SyntheticVesk& vesk);

}  // namespace vesk::bench
