/*
 * Takes declaration holds once per command. The set of held names travels in the context, so a
 * nested call naming a node already held takes nothing for it and gives nothing back.
 */
#include "controller/holds.h"

#include <memory>

namespace vesk::controller {

namespace {

// The key of the held names in a context: the address of this object.
const char kHeldNodes = 0;

}  // namespace

std::set<std::string> heldNodes(const Context& ctx) {
  auto v = std::static_pointer_cast<const std::set<std::string>>(ctx.value(&kHeldNodes));
  return v ? *v : std::set<std::string>();
}

Result<Holding> holdNodes(const Context& ctx, Stores& stores, const std::vector<std::string>& names,
                          inventory::HoldTiming timing) {
  std::set<std::string> held = heldNodes(ctx);
  std::vector<std::string> fresh;
  for (const std::string& n : names) {
    if (!held.contains(n)) fresh.push_back(n);
  }
  if (fresh.empty()) return Holding{ctx, [] {}};
  // A failure returns before the set grows, so the context names only nodes really held.
  VESK_ASSIGN_OR_RETURN(inventory::Release release, inventory::HoldNodes(ctx, stores.Inventory(), fresh, timing));
  held.insert(fresh.begin(), fresh.end());
  // Holding {a} and asking for {a, b} takes b, carries {a, b} and releases b alone.
  return Holding{ctx.withValue(&kHeldNodes, std::make_shared<const std::set<std::string>>(std::move(held))),
                 std::move(release)};
}

}  // namespace vesk::controller
