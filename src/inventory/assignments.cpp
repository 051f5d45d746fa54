/*
 * Adds, removes and lists the rows that pair a node's id with a module's name. Callers pass node
 * names, and each function resolves the name to the id before touching the table. Assign checks
 * the module's bus account first, then judges the stored manifest and inserts in one transaction.
 * Unassign deletes the row and releases the ports in one transaction, so neither happens without
 * the other.
 */
#include "inventory/assignments.h"

#include "inventory/accounts.h"

#include "catalogue/manifest.h"
#include "inventory/lookup.h"
#include "inventory/modules.h"
#include "inventory/nodes.h"
#include "inventory/ports.h"

namespace vesk::inventory {

namespace {

// Whether the manifest builds artifacts and puts nothing on a machine.
bool onlyBuilds(const catalogue::Manifest& m) {
  // Build may be absent, so it is tested before its Artifacts are read.
  return m.Build && !m.Build->Artifacts.empty() && m.Computed.empty() && m.Resources.empty();
}

}  // namespace

Result<bool> Assign(const Context& ctx, Inventory& inv, const std::string& node, const std::string& module) {
  // An assigned module has its accounts on the buses: they must not be another party's.
  VESK_TRY(AccountIsFree(ctx, inv, AccountHolder{"module", node, module}));
  return inv.store().inTx<bool>(ctx, [&](store::Conn& c) -> Result<bool> {
    VESK_ASSIGN_OR_RETURN(std::string id, detail::nodeID(ctx, c, node));
    // The module row is held until the insert commits, so the manifest judged here is the one
    // the assignment is made under.
    VESK_ASSIGN_OR_RETURN(store::Rows m,
                          c.q(ctx, "select manifest::text from module where name = $1 for share", module));
    // An unknown module is let through here; the foreign key on the insert below then reports it
    // as ErrNoSuchModule.
    if (!m.empty()) {
      auto manifest = catalogue::DecodeManifest(m.text(0, 0));
      if (!manifest) return fail(wrap(manifest.error(), "the manifest stored for {} cannot be read", module));
      if (onlyBuilds(*manifest))
        return fail(
            errorf("{} puts nothing on a machine, so there is nothing to assign. It is something this vesk "
                   "builds and other modules are built on top of, not something a machine runs — `module "
                   "list` shows what it produces",
                   module));
    }
    auto r = c.q(ctx, "insert into assignment (node, module) values ($1, $2) on conflict do nothing", id, module);
    if (!r) {
      // The errors are told apart by the names of the foreign keys in the schema. If a constraint
      // is renamed there, its case falls through to the plain database error.
      if (store::constraintOf(r.error()) == "assignment_module_fkey") return fail(wrapAfter(ErrNoSuchModule, module));
      if (store::constraintOf(r.error()) == "assignment_node_fkey") return fail(wrapAfter(ErrNoSuchNode, node));
      return fail(r.error());
    }
    // One row means a new assignment; none means the conflict clause skipped a pair that was there
    // already.
    return r->affected() == 1;
  });
}

Status Unassign(const Context& ctx, Inventory& inv, const std::string& node, const std::string& module) {
  return inv.store().tx(ctx, [&](store::Conn& c) -> Status {
    VESK_ASSIGN_OR_RETURN(std::string id, detail::nodeID(ctx, c, node));
    VESK_ASSIGN_OR_RETURN(store::Rows r,
                          c.q(ctx, "delete from assignment where node = $1 and module = $2", id, module));
    // This check comes before the ports are released, so a module that is not on the node ends in
    // an error with nothing changed.
    if (r.affected() == 0) return fail(errorf("{} is not assigned to {}", module, node));
    return detail::releasePorts(ctx, c, id, module);
  });
}

Result<std::vector<std::string>> Assigned(const Context& ctx, Inventory& inv, const std::string& node) {
  VESK_ASSIGN_OR_RETURN(std::string id, detail::nodeID(ctx, inv.store(), node));
  // The "C" collation sorts by bytes, so the order does not depend on the database's locale.
  VESK_ASSIGN_OR_RETURN(store::Rows r, inv.store().q(ctx,
                                                     "select module from assignment where node = $1 "
                                                     "order by module collate \"C\"",
                                                     id));
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(r.size()));
  for (int i = 0; i < r.size(); ++i) out.push_back(r.text(i, 0));
  return out;
}

}  // namespace vesk::inventory
