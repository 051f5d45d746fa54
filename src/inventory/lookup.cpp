/*
 * Resolves a node's name to its id with one query, run on the pool or on a given connection, and
 * reports an empty result as an unknown node.
 */
#include "inventory/lookup.h"

#include "inventory/nodes.h"

namespace vesk::inventory::detail {

namespace {

constexpr std::string_view kNodeID = "select id from node where name = $1";

// Looks at the first row alone, which relies on node names being unique.
Result<std::string> idIn(const store::Rows& r, const std::string& name) {
  if (r.empty()) return fail(wrapAfter(ErrNoSuchNode, name));
  return r.text(0, 0);
}

}  // namespace

Result<std::string> nodeID(const Context& ctx, store::Conn& c, const std::string& name) {
  VESK_ASSIGN_OR_RETURN(store::Rows r, c.q(ctx, kNodeID, name));
  return idIn(r, name);
}

Result<std::string> nodeID(const Context& ctx, store::Store& s, const std::string& name) {
  VESK_ASSIGN_OR_RETURN(store::Rows r, s.q(ctx, kNodeID, name));
  return idIn(r, name);
}

}  // namespace vesk::inventory::detail
