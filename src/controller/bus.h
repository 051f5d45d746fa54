// The control plane's side of the buses: the user list composed for the machine that holds the
// bus, where a machine reaches the broker, and raising the new bus's streams and consumers.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/manifest.h"
#include "inventory/inventory.h"

namespace vesk::controller {

// The bus's user list for a machine running the modules given: empty unless one of them writes
// the list ("bus-users") and claims vesk-broker. Users with no credential are left out, and
// named on out.
Result<std::string> composeBusUsers(const Context& ctx, inventory::Inventory& inv,
                                    const std::vector<catalogue::SharedManifest>& modules, std::ostream& out);

// The broker's address as machine reaches it: over the private network when machine has an
// address on it (the last node holding vesk-broker for the whole vesk, else the last hub; the
// known address's port, or 5671), else the known address unchanged.
Result<std::string> brokerReachableAt(const Context& ctx, inventory::Inventory& inv, const std::string& known,
                                      const std::string& fingerprint, const std::string& machine);

// Raises the new bus at address: records the credential the address carries as the
// controller's, then the fixed streams and consumers, one consumer per node, and every seat's
// work queue; prints what it did.
Status raiseTheBus(const Context& ctx, inventory::Inventory& inv, const std::string& address, std::ostream& out);

}  // namespace vesk::controller
