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

// Makes the stored seats and aliases the process's seat registry: the seats when they can be
// read and are not empty, the aliases when they can be read. A failed read keeps what is there.
void loadSeatRegistry(const Context& ctx, Inventory& inv);

}  // namespace vesk::inventory
