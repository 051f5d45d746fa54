#include <ostream>

#include "catalogue/seats.h"
#include "controller/commands.h"
#include "inventory/inventory.h"
#include "inventory/seats.h"

namespace vesk::controller {

Status registerProvided(const Context& ctx, inventory::Inventory& inv, std::ostream& out) {
  // The control plane's own modules.
  // (registered here)

  // The built-in seats, seeded from a copy of the defaults.
  VESK_ASSIGN_OR_RETURN(int seeded, inventory::SeedSeats(ctx, inv, catalogue::DefaultSeats()));
  out << "seeded " << seeded << " seat(s)\n";
  return {};
}

}  // namespace vesk::controller
