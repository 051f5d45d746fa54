/*
 * Takes a node out of the inventory inside a single transaction, with RemoveNode doing the work
 * and small helpers running its one-parameter queries. It locks the node row, works out who
 * depends on the node, then what the node holds, and refuses before the first delete if either
 * stands in the way. What is listed and counted must be read before the node row is deleted,
 * because those rows go with it and the result reports them.
 */
#include "inventory/removal.h"

#include <fmt/format.h>

#include "base/text.h"
#include "inventory/nodes.h"
#include "store/store.h"

namespace vesk::inventory {

namespace {

// Commas separate the items except before the last, which gets "and": {a, b, c} gives "a, b and
// c", {a, b} gives "a and b", and one item stands alone. An empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  }
  return out;
}

// Collects the first column of each row, in the order the query sets, so a query that needs a
// stable order must carry its own "order by".
Result<std::vector<std::string>> column(const Context& ctx, store::Conn& c, std::string_view sql,
                                        const std::string& id) {
  VESK_ASSIGN_OR_RETURN(auto r, c.q(ctx, sql, id));
  std::vector<std::string> out;
  for (int i = 0; i < r.size(); ++i) out.push_back(r.text(i, 0));
  return out;
}

// Reads row 0 without checking that there is one, so the query must return a row even when nothing
// matches, as "select count(*)" does.
Result<int64_t> count(const Context& ctx, store::Conn& c, std::string_view sql, const std::string& param) {
  VESK_ASSIGN_OR_RETURN(auto r, c.q(ctx, sql, param));
  return r.integer(0, 0);
}

}  // namespace

Result<Removal> RemoveNode(const Context& ctx, Inventory& inv, const std::string& name, bool andWhatItHolds) {
  return inv.store().inTx<Removal>(ctx, [&](store::Conn& c) -> Result<Removal> {
    // The row is locked first, so nothing is placed on it or assigned to it meanwhile.
    VESK_ASSIGN_OR_RETURN(auto row, c.q(ctx,
                                        "select id, name, is_hub, coalesce(host(overlay_address), ''), "
                                        "tunnel is not null, coalesce(overlay_key = tunnel->>'public_key', false) "
                                        "from node where name = $1 for update",
                                        name));
    if (row.empty()) return fail(wrapAfter(ErrNoSuchNode, name));
    Removal r;
    r.ID = row.text(0, 0);
    r.Name = row.text(0, 1);
    const bool hub = row.boolean(0, 2);
    r.Address = row.text(0, 3);
    r.Tunnel = row.boolean(0, 4);
    // True only for a hub whose own overlay key is the public key of the tunnel recorded on it.
    // The query turns a null comparison (no key or no tunnel) into false.
    const bool tookOver = hub && row.boolean(0, 5);

    // Who depends on it: the nodes routed through it, and the peers it carries.
    std::vector<std::string> why;
    // For the hub, any other node with an overlay address counts as routed through it.
    if (hub) {
      VESK_ASSIGN_OR_RETURN(auto routed, column(ctx, c,
                                                "select name from node where id <> $1 and overlay_address is not null "
                                                "order by name collate \"C\"",
                                                r.ID));
      if (!routed.empty()) {
        why.push_back(fmt::format(
            "it is the hub, and {} {} placed on the private network through it — make another node the hub first "
            "(re-place {} without --hub, then `overlay place <node> --hub`)",
            joined(routed), routed.size() == 1 ? "is" : "are", r.Name));
      }
    }
    if (tookOver) {
      // A peer whose public key is also some node's overlay key has enrolled and no longer blocks
      // the removal. A peer without a name is listed by its address.
      VESK_ASSIGN_OR_RETURN(auto carried,
                            column(ctx, c,
                                   "select coalesce(p.named, host(p.address)) from tunnel_peer p where p.node = $1 "
                                   "and not exists (select 1 from node n where n.overlay_key = p.public_key) "
                                   "order by p.address",
                                   r.ID));
      if (!carried.empty()) {
        why.push_back(
            fmt::format("it carries the peers of the tunnel it took over, and {} {} on it until each enrols as a node",
                        joined(carried), carried.size() == 1 ? "depends" : "depend"));
      }
    }
    // Both reasons are gathered before refusing, so one message names everything in the way.
    // andWhatItHolds does not lift this refusal.
    if (!why.empty()) {
      std::string text = fmt::format("{} cannot be removed: ", r.Name);
      for (std::size_t i = 0; i < why.size(); ++i) text += (i == 0 ? "" : "; and ") + why[i];
      return fail(text);
    }

    VESK_ASSIGN_OR_RETURN(r.Modules, column(ctx, c,
                                            "select module from assignment where node = $1 "
                                            "order by module collate \"C\"",
                                            r.ID));
    VESK_ASSIGN_OR_RETURN(
        r.Seats, column(ctx, c, "select seat from seat_holding where node = $1 order by seat collate \"C\"", r.ID));
    if (!andWhatItHolds && (!r.Modules.empty() || !r.Seats.empty())) {
      std::string holds = "runs " + joined(r.Modules);
      if (!r.Seats.empty())
        holds += fmt::format(" and holds the seat{} {}", r.Seats.size() == 1 ? "" : "s", joined(r.Seats));
      return fail(errorf(
          "{} {}: `unassign` {} first, or `node remove {} --and-what-it-holds` to discard {} along with the node",
          r.Name, holds, r.Modules.size() == 1 ? "it" : "them", r.Name, r.Modules.size() == 1 ? "it" : "them"));
    }

    VESK_ASSIGN_OR_RETURN(r.TunnelPeers, count(ctx, c, "select count(*) from tunnel_peer where node = $1", r.ID));
    VESK_ASSIGN_OR_RETURN(r.Tokens, count(ctx, c, "select count(*) from enrolment_token where node = $1", r.ID));
    VESK_ASSIGN_OR_RETURN(r.Ports, count(ctx, c, "select count(*) from port_assignment where node = $1", r.ID));
    // A secret in which the node is both consumer and provider is one row matched by the "or", so
    // it counts once. The pins below are counted the same way.
    VESK_ASSIGN_OR_RETURN(r.Credentials,
                          count(ctx, c, "select count(*) from secret where consumer = $1 or provider = $1", r.ID));
    VESK_ASSIGN_OR_RETURN(r.Secrets, count(ctx, c, "select count(*) from module_secret where node = $1", r.ID));
    VESK_ASSIGN_OR_RETURN(r.Pins,
                          count(ctx, c, "select count(*) from provision_pin where node = $1 or provider = $1", r.ID));
    VESK_ASSIGN_OR_RETURN(r.Layers, count(ctx, c, "select count(*) from settings where node = $1", r.ID));

    // Bus users name their node by name; everything else goes with the row.
    VESK_ASSIGN_OR_RETURN(auto users, c.q(ctx, "delete from bus_user where node = $1", r.Name));
    // The delete itself tells how many rows went, so bus users need no count beforehand.
    r.BusUsers = users.affected();
    VESK_TRY(c.q(ctx, "delete from node where id = $1", r.ID));
    return r;
  });
}

}  // namespace vesk::inventory
