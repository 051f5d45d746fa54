// The seats kept in the inventory: the seat rows, their former names, and who holds them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "catalogue/seats.h"
#include "inventory/inventory.h"

namespace vesk::inventory {

// The seat rows ordered by name. Seats read from the table carry no verb lists.
Result<std::vector<catalogue::Seat>> Seats(const Context& ctx, Inventory& inv);
// Inserts each seat unless one of its name exists; returns the number of rows added.
Result<int> SeedSeats(const Context& ctx, Inventory& inv, const std::vector<catalogue::Seat>& seats);
// Former seat name → the seat it now names.
Result<std::map<std::string, std::string>> Aliases(const Context& ctx, Inventory& inv);
// The recorded holdings, ordered by seat; Site is empty when the node has none.
Result<std::vector<catalogue::Held>> Holdings(const Context& ctx, Inventory& inv);

// Gives the seat `from` the name `to` in one transaction: its holding follows it, `from` becomes
// a former name of `to`, and every former name that named `from` names `to`. Refused for the
// same name, a seat that does not exist, a name another seat has or still answers to, and a name
// a seat cannot go by.
Status RenameSeat(const Context& ctx, Inventory& inv, const std::string& from, const std::string& to);

// Records the module on the node as the holder of the seat at the scope, in one statement: the
// seat's holding is inserted, or its scope, node, module and time replaced, so the seat is never
// without a holder nor with two. The module must be assigned to the node. Returns the node that
// held it before, empty when nothing was on record.
Result<std::string> HoldSeat(const Context& ctx, Inventory& inv, const std::string& seat, const std::string& scope,
                             const std::string& node, const std::string& module);

// Makes the stored seats and aliases the process's seat registry: the seats when they can be
// read and are not empty, the aliases when they can be read. A failed read keeps what is there.
void loadSeatRegistry(const Context& ctx, Inventory& inv);

}  // namespace vesk::inventory
