// Removing a node record and everything the inventory keeps for it, in one transaction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "inventory/inventory.h"

namespace vesk::inventory {

// What removing a node took with it.
struct Removal {
  std::string ID;
  std::string Name;
  std::vector<std::string> Modules;  // the modules that were assigned to it, by name
  std::vector<std::string> Seats;    // the seats it held, by name
  std::string Address;               // its overlay address, empty when it had none
  bool Tunnel = false;               // it had recorded a tunnel it found
  int64_t TunnelPeers = 0;
  int64_t Tokens = 0;       // enrolment tokens, live or not
  int64_t Ports = 0;        // machine ports assigned on it
  int64_t Credentials = 0;  // pair credentials it held as consumer or provider
  int64_t Secrets = 0;      // module secrets sealed to it
  int64_t Pins = 0;         // pins on it, and pins of others to it
  int64_t Layers = 0;       // settings layers for it alone
  int64_t BusUsers = 0;     // its users of the new bus, and its modules'
};

// Removes the node called name and everything the inventory keeps for it (tokens, ports, its
// address, its tunnel and the tunnel's peers, pair credentials, sealed module secrets, pins,
// settings layers, its report, its bus users), in one transaction.
//
// Refused, changing nothing, when another node depends on it: it is the hub of nodes placed on
// the private network, or it carries the peers of a tunnel it took over that have not enrolled
// (each named). Refused too while modules are assigned to it or it holds a seat, unless
// andWhatItHolds, when those go with it. A name matching no node fails with ErrNoSuchNode.
Result<Removal> RemoveNode(const Context& ctx, Inventory& inv, const std::string& name, bool andWhatItHolds);

}  // namespace vesk::inventory
