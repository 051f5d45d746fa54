#include "inventory/addresses.h"

#include <optional>
#include <set>

#include "base/ip.h"
#include "inventory/nodes.h"
#include "inventory/tunnels.h"
#include "store/store.h"

namespace vesk::inventory {

namespace {

struct Placing {
  std::string name;
  std::string address;  // recorded, without prefix length; empty when none
  std::string key;      // overlay key, empty when none
};

Result<std::optional<Placing>> placingOf(const Context& ctx, store::Store& s, const std::string& nodeID) {
  VESK_ASSIGN_OR_RETURN(store::Rows r, s.q(ctx,
                                           "select name, coalesce(host(overlay_address), ''), "
                                           "coalesce(overlay_key, '') from node where id = $1",
                                           nodeID));
  if (r.empty()) return std::optional<Placing>();
  return std::optional<Placing>(Placing{r.text(0, 0), r.text(0, 1), r.text(0, 2)});
}

// An address this node takes rather than one it is walked to: the adopted tunnel's, or its
// carried peer's. Empty when the node takes nothing in particular; `reserved` gets what it
// must not be given.
Result<std::optional<IPAddr>> takenOver(const Context& ctx, Inventory& inv, const Placing& node,
                                        std::set<IPAddr>& reserved) {
  VESK_ASSIGN_OR_RETURN(Adopted adopted, AdoptedTunnel(ctx, inv));
  if (!adopted.Hub.empty()) {
    auto own = parsePrefix(adopted.Tunnel.Address);
    if (adopted.Hub == node.name) {
      if (!own) return fail(wrap(own.error(), "the adopted tunnel's address {}", quote(adopted.Tunnel.Address)));
      return std::optional<IPAddr>(own->addr);
    }
    if (own) reserved.insert(own->addr);
  }
  VESK_ASSIGN_OR_RETURN(auto peers, CarriedPeers(ctx, inv));
  std::optional<IPAddr> mine;
  for (const CarriedPeer& p : peers) {
    auto a = parseAddr(p.Address);
    if (!a) continue;
    if (!node.key.empty() && p.PublicKey == node.key) {
      if (!p.Named.empty() && p.Named != node.name)
        return fail(
            errorf("the carried peer at {} was named {}, and {} is enrolling under its key — enrol it as {}, "
                   "or rename the peer first (`overlay name`)",
                   p.Address, quote(p.Named), quote(node.name), quote(p.Named)));
      mine = *a;
    }
    reserved.insert(*a);
  }
  return mine;
}

}  // namespace

Result<std::string> AssignAddress(const Context& ctx, Inventory& inv, const std::string& nodeID,
                                  const std::string& cidr) {
  auto prefix = parsePrefix(cidr);
  if (!prefix) return fail(wrap(prefix.error(), "{} is not a network the vesk can allocate from", quote(cidr)));
  for (;;) {
    if (ctx.done()) return fail(ctx.err());
    VESK_ASSIGN_OR_RETURN(auto node, placingOf(ctx, inv.store(), nodeID));
    if (!node) return fail(wrapAfter(ErrNoSuchNode, nodeID));
    if (!node->address.empty()) return node->address;

    std::set<IPAddr> reserved;
    VESK_ASSIGN_OR_RETURN(auto chosen, takenOver(ctx, inv, *node, reserved));
    const bool walked = !chosen;
    if (walked) {
      VESK_ASSIGN_OR_RETURN(store::Rows recorded, inv.store().q(ctx,
                                                                "select host(overlay_address) from node "
                                                                "where overlay_address is not null"));
      for (int i = 0; i < recorded.size(); ++i) {
        if (auto a = parseAddr(recorded.text(i, 0))) reserved.insert(*a);
      }
      const IPAddr first = prefix->network(), last = prefix->last();
      for (IPAddr a = first; a.bits < last.bits;) {
        ++a.bits;
        if (!reserved.contains(a)) {
          chosen = a;
          break;
        }
      }
      if (!chosen)
        return fail(
            errorf("every address in {} is taken, so {} cannot be given one. The vesk has outgrown its range "
                   "and renumbering it is a deliberate act",
                   cidr, node->name));
    }
    const std::string address = chosen->text();
    auto r = inv.store().q(ctx, "update node set overlay_address = $2::inet where id = $1 and overlay_address is null",
                           nodeID, address);
    if (r && r->affected() == 1) return address;
    if (r) continue;  // recorded meanwhile by another process, or the node is gone: read it again
    if (store::sqlState(r.error()) != "23505") return fail(r.error());
    // Another node was given the address at the same moment. A walked address is chosen again
    // with that one reserved; an address this node takes over is its and no other's.
    if (!walked)
      return fail(errorf("{} takes {} over, and another node already has it on record", node->name, address));
  }
}

}  // namespace vesk::inventory
