// The accounts the vesk's parties have on its buses, and the rule that two parties never share
// one: a module's broker account is its node's name, "-" and its name, in the same namespace as
// node names, so a node and a module could otherwise come to be one account.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "inventory/inventory.h"

namespace vesk::inventory {

inline const Error ErrAccountTaken = Error::fixed(
    "one account is one party's, and whichever was made second would take over the first's password and "
    "permissions");

// A party with accounts on the buses.
struct AccountHolder {
  std::string Kind;  // "node", "module", "person" or "build machine"
  std::string Node;  // a node's name, or a module's node
  std::string Name;  // a module's, a person's or a build machine's account name
};

// Refuses, with ErrAccountTaken naming the account and whose it is, a holder any of whose
// accounts is already another party's. On the current bus a node's account is its name, a
// module's "<node>-<module>" and a build machine's its name; on the new bus a node's is
// "node.<node>" (and "enrol.<node>" while it joins), a module's "<node>.<module>" and a
// person's "person.<name>". A module has its accounts once it is assigned or issued one; a node,
// person or build machine once it is on record. The party itself is never its own clash.
Status AccountIsFree(const Context& ctx, Inventory& inv, const AccountHolder& holder);

}  // namespace vesk::inventory
