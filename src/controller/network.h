// The private network as the control plane finds it: who is on it, its range and names, where
// the artifact store is, and the generator composition asks for each node's overlay resources.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "inventory/inventory.h"
#include "overlay/overlay.h"
#include "planning/planner.h"
#include "planning/snapshot.h"

namespace vesk::controller {

// The overlay range: the taken-over tunnel's when the hub took one over and it lies inside the
// setting, else the setting.
Result<std::string> overlayRange(const Context& ctx, inventory::Inventory& inv);

// Who resolves a module offering the requirement, and who cannot be planned at all (node →
// error text).
struct Membership {
  std::set<std::string> On;
  std::map<std::string, std::string> Refused;
};
Membership whoResolves(const Context& ctx, planning::Planner& planner, const std::string& requirement);

// The generator of the network of the nodes that are on it.
Result<std::shared_ptr<overlay::Generator>> network(const Context& ctx, inventory::Inventory& inv,
                                                    planning::Planner& planner, const Membership& members);

// The generators of the control plane: the network's under "vesk-wireguard".
Result<planning::Generators> generators(const Context& ctx, inventory::Inventory& inv, planning::Planner& planner);

// The network as `overlay show` presents it: everyone who runs the private network.
Result<std::shared_ptr<overlay::Generator>> graph(const Context& ctx, inventory::Inventory& inv,
                                                  planning::Planner& planner);

// The first node in on (by name) whose assigned module serves "artifact-store" with a port, and
// that port; nothing when there is none.
Result<std::optional<std::pair<std::string, std::string>>> artifactStoreOnNetwork(planning::Planner& planner,
                                                                                  const std::set<std::string>& on);

// The network seams of planning: who is on the network, its suffix, range and names, the artifact
// store's address, the firewall's given ports, and the generators. The planner is reached through
// the holder once it exists.
struct PlannerHolder {
  planning::Planner* planner = nullptr;
};
Result<planning::Seams> networkSeams(const Context& ctx, inventory::Inventory& inv, const planning::Snapshot& snap,
                                     std::shared_ptr<PlannerHolder> holder);

}  // namespace vesk::controller
