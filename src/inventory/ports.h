// Machine ports: the port a module's software uses and the port the machine publishes it on,
// decided once per node and kept until the module leaves the node.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "inventory/inventory.h"
#include "store/pg.h"

namespace vesk::inventory {

inline const Error ErrPortTaken = Error::fixed("that port is already held on this machine");

// Unfixed machine ports are chosen from this range, inclusive.
inline constexpr int64_t kFirstMachinePort = 20000;
inline constexpr int64_t kLastMachinePort = 29999;

// One port assignment on a node (named apart from Assigned, the modules a node runs).
struct AssignedPort {
  std::string Module;
  int64_t Wanted = 0;   // the port the software uses
  int64_t Machine = 0;  // the port the machine publishes
  bool Fixed = false;   // the protocol fixes the port, so Machine equals Wanted
  bool operator==(const AssignedPort&) const = default;
};

// The machine port of the module's wanted port on the node, assigned the first time it is asked
// for and the same ever after. Asking as fixed for a port kept unfixed moves it to wanted. A
// fixed port someone holds fails with ErrPortTaken naming the holder (another module, or
// "something this machine already runs"); an unfixed port is the lowest free one from 20000 to
// 29999, never wanted itself. Two processes assigning at once never get one machine port: the
// loser chooses again, or gets the winner's assignment when both asked for the same. The node
// must exist (ErrNoSuchNode), and the module too (ErrNoSuchModule).
Result<AssignedPort> PortFor(const Context& ctx, Inventory& inv, const std::string& node, const std::string& module,
                             int64_t wanted, bool fixed);

// Every assignment on the node, ordered by module, then wanted port. The node must exist.
Result<std::vector<AssignedPort>> PortsFor(const Context& ctx, Inventory& inv, const std::string& node);

// Gives back every port assigned to the module on the node (when the module leaves it). The
// node must exist (ErrNoSuchNode).
Status ReleasePorts(const Context& ctx, Inventory& inv, const std::string& node, const std::string& module);

// Replaces the ports the machine holds on its own (what it already runs). The node must exist.
Status RecordCarried(const Context& ctx, Inventory& inv, const std::string& node, const std::vector<int64_t>& ports);

namespace detail {

// The ports as a PostgreSQL integer array literal ("{80,443}").
std::string portsArray(const std::vector<int64_t>& ports);

// ReleasePorts inside a caller's transaction, by node id.
Status releasePorts(const Context& ctx, store::Conn& c, const std::string& nodeID, const std::string& module);

}  // namespace detail

}  // namespace vesk::inventory
