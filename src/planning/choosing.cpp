// What planning asks the inventory for while composing: pair credentials, machine ports and
// modules' own secrets. What the snapshot already holds, still current, is used as it is; anything
// else goes to the inventory, which makes it when it must, and the answer is kept in the snapshot.
#include "inventory/held_secrets.h"
#include "inventory/ports.h"
#include "planning/planner.h"

namespace vesk::planning {

Result<std::optional<std::string>> Planner::pairFor(const Context& ctx, const catalogue::Needed& need,
                                                    const std::string& node, bool sealed) {
  PairKey key{need.Name, node, need.For, need.From, need.Local};
  const NodeRow* consumer = snap_->node(node);
  const NodeRow* provider = snap_->node(need.From);
  auto current = [&]() -> const PairRow* {
    const PairRow* row = snap_->pair(key);
    return row && row->Fits ? row : nullptr;
  };
  const PairRow* row = current();
  if (row && !row->Sealed && sealed) {
    VESK_TRY(snap_->loadSealed(ctx, *stores_.Inventory, node));
    row = current();
  }
  if (row) return row->Sealed ? row->ForConsumer : std::string();
  // Nothing can be sealed to a node that has not joined: said the same way whether or not this
  // planner would make the credential.
  if (consumer && provider && (consumer->SealingKey.empty() || provider->SealingKey.empty())) {
    std::vector<std::string> keyless;
    if (consumer->SealingKey.empty()) keyless.push_back(node);
    if (provider->SealingKey.empty() && need.From != node) keyless.push_back(need.From);
    return fail(inventory::noKeysYet(keyless));
  }
  if (stores_.ReadOnly) return std::optional<std::string>();
  VESK_ASSIGN_OR_RETURN(inventory::Secret s, inventory::SecretFor(ctx, *stores_.Inventory, need.Name, node, need.For,
                                                                  need.From, need.Local));
  bool fits = consumer && provider && !consumer->SealingKey.empty() && !provider->SealingKey.empty() &&
              s.ConsumerKey == consumer->SealingKey && s.ProviderKey == provider->SealingKey;
  snap_->recordPair(key, PairRow{s.ForConsumer, s.ForProvider, fits});
  return s.ForConsumer;
}

Result<int64_t> Planner::portFor(const Context& ctx, const std::string& node, const std::string& module, int64_t wanted,
                                 bool fixed) {
  const auto& ports = snap_->portsOfNode(node);
  if (auto m = ports.find(module); m != ports.end()) {
    if (auto p = m->second.find(wanted); p != m->second.end() && (!fixed || p->second.Machine == wanted))
      return p->second.Machine;
  }
  VESK_ASSIGN_OR_RETURN(inventory::AssignedPort a,
                        inventory::PortFor(ctx, *stores_.Inventory, node, module, wanted, fixed));
  snap_->recordPort(node, module, wanted, PortRow{a.Machine, a.Fixed});
  portsChanged(node);
  return a.Machine;
}

Result<std::string> Planner::ownSecretFor(const Context& ctx, const std::string& node, const std::string& module,
                                          const std::string& name) {
  const NodeRow* row = snap_->node(node);
  if (const OwnRow* own = snap_->own(node, module, name); own && !own->Loaded) {
    VESK_TRY(snap_->loadOwn(ctx, *stores_.Inventory, node));
  }
  if (const OwnRow* own = snap_->own(node, module, name);
      own && row && !row->SealingKey.empty() && own->NodeKey == row->SealingKey)
    return own->Sealed;
  VESK_ASSIGN_OR_RETURN(std::string sealed, inventory::SecretForModule(ctx, *stores_.Inventory, node, module, name));
  snap_->recordOwn(node, module, name, OwnRow{sealed, row ? row->SealingKey : "", "made"});
  return sealed;
}

}  // namespace vesk::planning
