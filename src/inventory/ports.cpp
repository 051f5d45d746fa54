#include "inventory/ports.h"

#include "inventory/lookup.h"

namespace vesk::inventory {

Status ReleasePorts(const Context& ctx, Inventory& inv, const std::string& node, const std::string& module) {
  VESK_ASSIGN_OR_RETURN(std::string id, detail::nodeID(ctx, inv.store(), node));
  VESK_TRY(inv.store().q(ctx, "delete from port_assignment where node = $1 and module = $2", id, module));
  return {};
}

}  // namespace vesk::inventory
