// Overlay addresses: the one address of the private network each node is given, chosen by the
// control plane and kept once recorded.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "inventory/inventory.h"

namespace vesk::inventory {

// The node's overlay address (without prefix length): the one recorded, or else a new one,
// recorded before it is returned. The hub that found the adopted tunnel takes the tunnel's own
// address; a node whose overlay key is a carried peer's takes that peer's address (refused
// when an operator named the peer otherwise); any other node takes the first address of cidr,
// counting up from the one after the network address, that neither a node, the adopted tunnel
// nor a carried peer has. Two processes assigning at once never record one address twice. A
// node id matching no node fails with ErrNoSuchNode.
Result<std::string> AssignAddress(const Context& ctx, Inventory& inv, const std::string& nodeID,
                                  const std::string& cidr);

}  // namespace vesk::inventory
