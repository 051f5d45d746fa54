#include <ostream>

#include "catalogue/manifest.h"
#include "catalogue/seats.h"
#include "controller/commands.h"
#include "inventory/inventory.h"
#include "inventory/modules.h"
#include "inventory/seats.h"

namespace vesk::controller {

Status registerProvided(const Context& ctx, inventory::Inventory& inv, std::ostream& out) {
  // The control plane's own modules: giving one the manifest it already has changes nothing.
  for (const auto& m : catalogue::providedManifests()) {
    VESK_TRY(inventory::Provide(ctx, inv, m));
    out << "provided " << m.Module << "\n";
  }

  // The built-in seats, seeded from a copy of the defaults.
  VESK_ASSIGN_OR_RETURN(int seeded, inventory::SeedSeats(ctx, inv, catalogue::DefaultSeats()));
  out << "seeded " << seeded << " seat(s)\n";
  return {};
}

}  // namespace vesk::controller
