// The operator key in the inventory: the public half of the key a person keeps off the vesk,
// the second seal every kept secret gets with it, and what that person could recover.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "inventory/inventory.h"
#include "secrets/kept.h"

namespace vesk::inventory {

// The current operator public key (the latest made), empty when there is none.
Result<std::string> OperatorKey(const Context& ctx, Inventory& inv);

// Makes `public` the one operator key and returns how many kept secrets (own secrets and pair
// credentials) are sealed to another operator key. Setting the current key again changes
// nothing.
// Without replace, a different key already in force is refused (decided under the same lock
// as the change, so two setters at once cannot both win).
Result<int64_t> SetOperatorKey(const Context& ctx, Inventory& inv, const std::string& publicKey, bool replace = true);

// A value sealed to the operator key, and that key.
struct OperatorSealed {
  std::string Sealed;
  std::string Key;
};

// Seals value to the current operator key; nothing when the vesk has no operator key.
Result<std::optional<OperatorSealed>> operatorSeal(const Context& ctx, Inventory& inv, std::string_view value);

// Every kept secret, as the operator sees it, in three lists: recoverable with the current
// key, sealed to an earlier key, and with no operator-sealed copy at all. Each list is ordered
// own secrets first, then pair credentials, each by node, module, name, local name and
// provider.
struct KeptLists {
  std::string Key;  // the current operator key, empty when there is none
  std::vector<secrets::Kept> Recoverable;
  std::vector<secrets::Kept> EarlierKey;
  std::vector<secrets::Kept> Unrecoverable;
};
Result<KeptLists> KeptForOperator(const Context& ctx, Inventory& inv);

// The export of every operator-sealed copy; nothing when the vesk has no operator key.
Result<std::optional<secrets::KeptExport>> OperatorExport(const Context& ctx, Inventory& inv);

// The one secret `module` on `node` holds under `name`, for recovering it: its own secret of
// that name, or else the pair credential for the provision `name` with the local name `local`
// (from `provider` when it is given). Fails when there is none, when several providers give
// one and none was named, and when the secret has no operator-sealed copy.
Result<secrets::Kept> KeptSecret(const Context& ctx, Inventory& inv, const std::string& node, const std::string& module,
                                 const std::string& name, const std::string& provider, const std::string& local);

}  // namespace vesk::inventory
