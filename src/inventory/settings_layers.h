// Settings layers as stored: what somebody wants a module's configuration to say, for the whole
// vesk or for one node. Merging them is the catalogue's (catalogue/settings.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/json.h"
#include "catalogue/settings.h"
#include "inventory/inventory.h"

namespace vesk::inventory {

// The machine ports a layer gives the module, wanted port → machine port, from its "ports"
// member: an object whose keys are the ports the software uses (decimal text) and whose values
// are the machine ports to publish them on. Keys that are not integers, values that are not
// numbers and a "ports" that is not an object give nothing. Machine port 22 is refused, and so is
// one machine port given to two wanted ports (naming the smaller wanted port first).
Result<std::map<int64_t, int64_t>> givenIn(const std::string& module, const catalogue::Values& layer);

// Stores the module's layer for the node, or for the whole vesk when node is empty, replacing
// the one there was. A layer for the whole vesk may give no ports. A node's layer is refused
// (ErrPortTaken) when a machine port it gives is held on the node by another module, or by
// this one for a wanted port the layer does not move; the module's assigned ports for the wanted
// ports it gives are let go, so they are assigned again as given. A missing node fails with
// ErrNoSuchNode, a missing module with ErrNoSuchModule.
Status SetSettings(const Context& ctx, Inventory& inv, const std::string& node, const std::string& module,
                   const catalogue::Values& values);

// Removes the module's layer for the node, or for the whole vesk when node is empty; removing
// nothing is not an error. A named node must exist (ErrNoSuchNode).
Status ClearSettings(const Context& ctx, Inventory& inv, const std::string& node, const std::string& module);

// The layers that apply to the module on the node, in the order they apply: the whole vesk's
// (stated by "the vesk"), then the node's (stated by the node's name). The node must exist.
Result<std::vector<catalogue::Layer>> SettingsFor(const Context& ctx, Inventory& inv, const std::string& node,
                                                  const std::string& module);

namespace detail {

// The values of a layer as stored (its JSON text).
Result<catalogue::Values> layerValues(const std::string& raw);

// The machine ports a layer as stored (its JSON text) gives, wanted port → machine port, read as
// givenIn reads them but with nothing refused.
Result<std::map<int64_t, int64_t>> storedPorts(const std::string& raw);

}  // namespace detail

}  // namespace vesk::inventory
