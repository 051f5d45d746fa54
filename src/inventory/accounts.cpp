/*
 * Decides whether a party's bus accounts would collide with somebody else's. AccountIsFree derives
 * the account names from the holder's kind, asks one query who already has them, and fails at the
 * first row that belongs to another party, with whose() wording both sides of the message. It only
 * reads; putting the party on record is left to the caller.
 */
#include "inventory/accounts.h"

#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "store/store.h"

namespace vesk::inventory {

namespace {

// Every account on record, by bus ("current" or "new"), with whose it is.
constexpr const char* kAccounts =
    "with modules as (select node, module from assignment "
    "                 union select node, module from module_secret where name = 'broker'), "
    "accounts (bus, account, kind, node, name) as ("
    "  select 'current', n.name, 'node', n.name, '' from node n "
    "  union all select 'new', 'node.' || n.name, 'node', n.name, '' from node n "
    "  union all select 'new', 'enrol.' || n.name, 'node', n.name, '' from node n "
    "  union all select 'current', n.name || '-' || m.module, 'module', n.name, m.module "
    "            from modules m join node n on n.id = m.node "
    "  union all select 'new', n.name || '.' || m.module, 'module', n.name, m.module "
    "            from modules m join node n on n.id = m.node "
    "  union all select 'new', 'person.' || p.name, 'person', '', p.name from person p "
    "  union all select 'new', u.username, u.kind, u.node, case u.kind when 'node' then '' when 'person' then "
    "substr(u.username, 8) else u.module end "
    "            from bus_user u "
    "  union all select 'current', b.account, 'build machine', '', b.account from build_machine b) "
    "select bus, account, kind, node, name from accounts "
    "where (bus = 'current' and account = $1) or (bus = 'new' and account in ($2, $3)) "
    "order by bus, account, kind, node, name";

std::string whose(const std::string& kind, const std::string& node, const std::string& name) {
  if (kind == "node") return fmt::format("the node {}", quote(node));
  if (kind == "module") return fmt::format("{} on {}", name, node);
  if (kind == "person") return fmt::format("the person {}", quote(name));
  if (kind == "build machine") return fmt::format("the build machine {}", quote(name));
  // Other kinds found in bus_user end up here, described by their name or, when that is empty, by
  // their node.
  return fmt::format("the {} {}", kind, quote(name.empty() ? node : name));
}

}  // namespace

Status AccountIsFree(const Context& ctx, Inventory& inv, const AccountHolder& h) {
  std::optional<std::string> current, next, joining;
  if (h.Kind == "node") {
    current = h.Node;
    next = "node." + h.Node;
    joining = "enrol." + h.Node;
  } else if (h.Kind == "module") {
    current = h.Node + "-" + h.Name;
    // The prefixes share one namespace with node names: module "x" on a node called "node" gets
    // "node.x", which is also the account of node "x".
    next = h.Node + "." + h.Name;
  } else if (h.Kind == "person") {
    next = "person." + h.Name;
  } else if (h.Kind == "build machine") {
    current = h.Name;
  } else {
    // An unknown kind fails here; with no names to look up, the query would find no clash and call
    // it free.
    return fail(errorf("a {} has no account on the buses", quote(h.Kind)));
  }
  auto r = inv.store().q(ctx, kAccounts, current, next, joining);
  if (!r) return fail(wrap(r.error(), "cannot read the accounts the vesk has on its buses"));
  for (int i = 0; i < r->size(); ++i) {
    const std::string kind = r->text(i, 2), node = r->text(i, 3), name = r->text(i, 4);
    // Skips the party's own rows, which needs all three fields to agree. The query gives nodes an
    // empty name, and people and build machines on record an empty node, so the holder must leave
    // those fields empty too or it clashes with itself. For module "b" on node "a", the account
    // "a-b" may also turn up as node "a-b": kind and node differ, so it is refused.
    if (kind == h.Kind && node == h.Node && name == h.Name) continue;
    return fail(wrap(ErrAccountTaken, "{} would have the {} account {}, which is {}'s", whose(h.Kind, h.Node, h.Name),
                     r->text(i, 0) == "current" ? "broker" : "bus", quote(r->text(i, 1)), whose(kind, node, name)));
  }
  return {};
}

}  // namespace vesk::inventory
