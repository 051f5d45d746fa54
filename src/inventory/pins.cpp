/*
 * Stores, removes and lists a node's choice of provider for a provision, one row per node and
 * provision. Node names are turned into ids before a write, and joined back to names when the pins
 * are read. An unknown node is reported as ErrNoSuchNode whether the look-up or a foreign key
 * notices it.
 */
#include "inventory/pins.h"

#include "base/text.h"
#include "inventory/lookup.h"
#include "inventory/nodes.h"

namespace vesk::inventory {

Status PinProvision(const Context& ctx, Inventory& inv, const std::string& node, const std::string& provision,
                    const std::string& provider) {
  VESK_ASSIGN_OR_RETURN(std::string id, detail::nodeID(ctx, inv.store(), node));
  VESK_ASSIGN_OR_RETURN(std::string from, detail::nodeID(ctx, inv.store(), provider));
  auto r = inv.store().q(ctx,
                         "insert into provision_pin (node, name, provider) values ($1, $2, $3) "
                         "on conflict (node, name) do update set provider = excluded.provider, pinned_at = now()",
                         id, provision, from);
  if (!r) {
    // One of the nodes went between the look-up and the insert.
    std::string fk = store::constraintOf(r.error());
    // The constraint name tells which of the two nodes is gone. These strings must match the names
    // in the database schema, or the raw store error is returned instead.
    if (fk == "provision_pin_node_fkey") return fail(wrapAfter(ErrNoSuchNode, node));
    if (fk == "provision_pin_provider_fkey") return fail(wrapAfter(ErrNoSuchNode, provider));
    return fail(r.error());
  }
  return {};
}

Status UnpinProvision(const Context& ctx, Inventory& inv, const std::string& node, const std::string& provision) {
  VESK_ASSIGN_OR_RETURN(std::string id, detail::nodeID(ctx, inv.store(), node));
  VESK_ASSIGN_OR_RETURN(store::Rows r,
                        inv.store().q(ctx, "delete from provision_pin where node = $1 and name = $2", id, provision));
  // The node is known to exist by now, so no deleted row means it had no such pin.
  if (r.affected() == 0) return fail(errorf("{} was not told where to get {} from", node, quote(provision)));
  return {};
}

Result<std::map<std::string, std::string>> PinsFor(const Context& ctx, Inventory& inv, const std::string& node) {
  // The id is not needed; the look-up makes an unknown node an error, where the join alone would
  // give the same empty map as a node without pins.
  VESK_TRY(detail::nodeID(ctx, inv.store(), node));
  VESK_ASSIGN_OR_RETURN(store::Rows r, inv.store().q(ctx,
                                                     "select p.name, f.name from provision_pin p "
                                                     "join node n on n.id = p.node join node f on f.id = p.provider "
                                                     "where n.name = $1",
                                                     node));
  std::map<std::string, std::string> out;
  for (int i = 0; i < r.size(); ++i) out[r.text(i, 0)] = r.text(i, 1);
  return out;
}

}  // namespace vesk::inventory
