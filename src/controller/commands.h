// The handlers of the command words, one source file per command group.
#pragma once

#include <iosfwd>
#include <string_view>

#include "controller/cli.h"

namespace vesk::inventory {
class Inventory;
}

namespace vesk::controller {

Status migrateCommand(Call& call);
Status nodeCommand(Call& call);
Status tokenCommand(Call& call);
Status identityCommand(Call& call);
Status brokerCommand(Call& call);
Status operatorCommand(Call& call);
Status secretCommand(Call& call);
Status seatsCommand(Call& call);
Status seatCommand(Call& call);
Status moduleCommand(Call& call);
Status settingsCommand(Call& call);
// pin (pin true) and unpin (pin false).
Status pinCommand(Call& call, bool pin);

Status planCommand(Call& call);
Status pushCommand(Call& call);
Status declareCommand(Call& call);
Status overlayCommand(Call& call);
Status licenceCommand(Call& call);
// assign (assign true) and unassign (assign false).
Status assignCommand(Call& call, bool assign);
Status takeCommand(Call& call);
Status convergeCommand(Call& call);
Status adoptCommand(Call& call);
Status apiCommand(Call& call);
Status statusCommand(Call& call);
Status boardCommand(Call& call);
Status serveCommand(Call& call);
Status askCommand(Call& call);
Status buildCommand(Call& call);
Status buildsCommand(Call& call);
Status builderCommand(Call& call);
Status upgradeCommand(Call& call);
Status rolloutCommand(Call& call);
Status rotateCommand(Call& call);

// Refuses a name a new node cannot have: every later step must be able to use it, and the
// strictest is its broker account (lower-case letters, digits and dashes, at most 63).
Status checkNodeName(std::string_view name);

// Registers the control plane's own modules and seeds the built-in seats, printing what it did.
Status registerProvided(const Context& ctx, inventory::Inventory& inv, std::ostream& out);

}  // namespace vesk::controller
