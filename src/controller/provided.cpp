#include "controller/commands.h"
#include "inventory/inventory.h"

namespace vesk::controller {

Status registerProvided(const Context& ctx, inventory::Inventory& inv, std::ostream& out) {
  // The provided modules and the seat seeding join once the catalogue lands.
  return {};
}

}  // namespace vesk::controller
