// pin | unpin: which node a machine gets a provision from.
#include <ostream>

#include <fmt/format.h>

#include "controller/commands.h"
#include "controller/stores.h"
#include "inventory/pins.h"

namespace vesk::controller {

// Records or removes the operator's choice of which node supplies a provision to another. Both
// directions change the inventory only; the machine learns of a pin when it is pushed, as the
// output says. The flag picks the direction, and pin takes three words where unpin takes two.
Status pinCommand(Call& call, bool pin) {
  const auto& a = call.args;
  if (pin) {
    if (a.size() != 3) return fail("pin <node> <provision> <from-node>");
    const std::string &node = a[0], &provision = a[1], &from = a[2];
    // Compared as plain text before the stores are opened, so pinning a node to itself never
    // reaches the inventory.
    if (node == from)
      return fail(
          errorf("{} cannot get {} from itself; that would be a provision this machine provides, which does "
                 "not need saying",
                 node, provision));
    VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
    VESK_TRY(inventory::PinProvision(call.ctx, stores->Inventory(), node, provision, from));
    call.out << fmt::format("{} gets {} from {}\n", node, provision, from);
    call.out << fmt::format("  run `push {}` to send it\n", node);
    return {};
  }
  if (a.size() != 2) return fail("unpin <node> <provision>");
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  VESK_TRY(inventory::UnpinProvision(call.ctx, stores->Inventory(), a[0], a[1]));
  call.out << fmt::format("{} is no longer told where to get {} from\n", a[0], a[1]);
  return {};
}

}  // namespace vesk::controller
