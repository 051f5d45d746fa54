// Adoption in the inventory: whether a node is adopted or converged, the modules taken over on
// it, and what an adopted node last reported it found, holds and is reachable on.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "catalogue/adoption.h"
#include "inventory/inventory.h"

namespace vesk::inventory {

inline const Error ErrNotAdopted = Error::fixed("the node is converged, so every module on it is taken already");
inline const Error ErrNotAssigned = Error::fixed("that module is not assigned to the node");

// What an adopted node last reported; empty values when it never did.
struct Adoption {
  std::vector<adoption::Held> Held;
  std::string Firewall;
  std::vector<adoption::Reach> Reachable;
  std::optional<TimePoint> At;  // when that report arrived; nothing when never
};

// Makes the node adopted (adopted since now) or converged (converged now); a node already in
// that state is left as it is. ErrNoSuchNode for no such node.
Status SetAdopted(const Context& ctx, Inventory& inv, const std::string& name, bool adopted);

// Records the module as taken on the node. The node must be adopted (ErrNotAdopted) and the
// module assigned to it (ErrNotAssigned); a module that is taken already stays taken.
Status Take(const Context& ctx, Inventory& inv, const std::string& node, const std::string& module);

// In one transaction: takes every module assigned to the node, makes it converged and forgets
// its adoption report. Returns the modules newly taken, sorted. A node that is not adopted fails
// with "<node> is converged already".
Result<std::vector<std::string>> Converge(const Context& ctx, Inventory& inv, const std::string& node);

// The modules taken on the node, sorted by name.
Result<std::vector<std::string>> Taken(const Context& ctx, Inventory& inv, const std::string& node);

// Stores what an adopted node reported it holds, its firewall (empty: none) and what is
// reachable on it, and marks the node heard from now.
Status RecordAdoption(const Context& ctx, Inventory& inv, const std::string& nodeID,
                      const std::vector<adoption::Held>& held, const std::string& firewall,
                      const std::vector<adoption::Reach>& reachable);

// The node's last adoption report; ErrNoSuchNode for no such node.
Result<Adoption> AdoptionOf(const Context& ctx, Inventory& inv, const std::string& name);

}  // namespace vesk::inventory
