/*
 * Works out who may connect to the bus and where a machine finds it, and prepares the bus for use.
 * composeBusUsers and brokerReachableAt derive text from what the inventory holds, while
 * raiseTheBus connects to the bus itself. They meet in the inventory's bus users: raiseTheBus
 * records this control plane's own credential there, and composeBusUsers builds its list from the
 * password hashes found there.
 */
#include "controller/bus.h"

#include <ostream>

#include "base/text.h"
#include "broker/broker.h"
#include "broker/jetstream.h"
#include "broker/principals.h"
#include "catalogue/seats.h"
#include "inventory/assignments.h"
#include "inventory/bus_users.h"
#include "inventory/modules.h"
#include "inventory/nodes.h"

namespace vesk::controller {

Result<std::string> composeBusUsers(const Context& ctx, inventory::Inventory& inv,
                                    const std::vector<catalogue::SharedManifest>& modules, std::ostream& out) {
  // One and the same module must both write the list and claim the seat; two modules that each do
  // one of these do not count.
  bool holdsTheBus = false;
  for (const catalogue::Manifest& m : modules)
    holdsTheBus = holdsTheBus || (!m.BusUsers.empty() && m.ClaimsSeat("vesk-broker"));
  if (!holdsTheBus) return std::string();
  VESK_ASSIGN_OR_RETURN(broker::Records records, inventory::BusRecords(ctx, inv));
  VESK_ASSIGN_OR_RETURN(std::vector<broker::Principal> users, broker::Users(records));
  VESK_ASSIGN_OR_RETURN(auto recorded, inventory::BusUsers(ctx, inv));
  // Hashes are matched to users by name. Users without one are only reported on out, and composing
  // goes on with the rest; it fails when nobody is left.
  std::map<std::string, std::string> hashes;
  for (const auto& [name, u] : recorded) hashes[name] = u.PasswordHash;
  auto [kept, missing] = broker::WithPasswords(std::move(users), hashes);
  if (!missing.empty()) {
    out << fmt::format(
        "the bus's user list leaves out {} user(s) the vesk has minted no credential for: {}. Each is a user that "
        "cannot connect until one is issued\n",
        missing.size(), joinWords(missing, ", "));
  }
  if (kept.empty()) {
    return fail(
        "this machine runs the bus and not one user has a credential, so the composed list would refuse every "
        "connection in the vesk");
  }
  return broker::ComposeAccounts(std::move(kept));
}

Result<std::string> brokerReachableAt(const Context& ctx, inventory::Inventory& inv, const std::string& known,
                                      const std::string& fingerprint, const std::string& machine) {
  VESK_ASSIGN_OR_RETURN(auto placements, inventory::Overlays(ctx, inv));
  bool onNetwork = false;
  for (const auto& p : placements) onNetwork = onNetwork || (p.Name == machine && !p.Address.empty());
  if (!onNetwork) return known;
  VESK_ASSIGN_OR_RETURN(auto manifests, inventory::Catalogue(ctx, inv));
  std::string holder, hub;
  // The loop has no early exit, so a later placement overwrites an earlier one: if the second and
  // the fourth both hold the seat, the fourth's address is used. A node without an address is
  // skipped before its claims are read, as it could not be reached this way.
  for (const auto& p : placements) {
    if (p.Address.empty()) continue;
    if (p.Hub) hub = p.Address;
    VESK_ASSIGN_OR_RETURN(auto assigned, inventory::Assigned(ctx, inv, p.Name));
    for (const auto& module : assigned) {
      auto m = manifests.find(module);
      if (m == manifests.end()) continue;
      for (const auto& c : m->second.Claims) {
        if (c.Name == "vesk-broker" && c.At() == "vesk") holder = p.Address;
      }
    }
  }
  std::string address = holder.empty() ? hub : holder;
  if (address.empty()) return known;
  std::string port = "5671";
  std::size_t close = known.rfind(']');
  std::size_t colon = known.rfind(':');
  // The port follows the last colon, unless that colon lies inside the brackets of an IPv6
  // address: "[::1]:4222" gives 4222, while "[::1]" and "host:" keep the default.
  if (colon != std::string::npos && (close == std::string::npos || colon > close) && colon + 1 < known.size()) {
    port = known.substr(colon + 1);
  }
  // An IPv6 address is bracketed so that its own colons stay apart from the one before the port.
  if (address.find(':') != std::string::npos) address = "[" + address + "]";
  return address + ":" + port;
}

Status raiseTheBus(const Context& ctx, inventory::Inventory& inv, const std::string& address, std::ostream& out) {
  const std::string bare = broker::CredentialIn(address).Bare;
  auto js = broker::JetStream::Dial(address);
  if (!js) return fail(wrap(js.error(), "the vesk is on the bus at {} and this control plane cannot reach it", bare));
  broker::Credential cred = broker::CredentialIn(address);
  // An address lacking either part records nothing, and raising the bus goes on.
  if (!cred.User.empty() && !cred.Password.empty()) {
    inventory::BusUser me{cred.User, broker::kController, "", "", ""};
    if (auto s = inventory::SeedBusUser(ctx, inv, cred.Password, me); !s) {
      return fail(wrap(s.error(), "cannot record the credential this control plane is using"));
    }
  }
  VESK_ASSIGN_OR_RETURN(auto nodes, inventory::Nodes(ctx, inv));
  std::vector<std::string> names;
  for (const auto& n : nodes) names.push_back(n.Name);
  VESK_TRY(broker::Raise(ctx, **js, names));
  std::vector<broker::DeclaredSeat> seats;
  for (const auto& s : catalogue::SeatsWithAProtocol()) {
    seats.push_back(broker::DeclaredSeat{s.Name, s.Accepts, s.Emits, s.Serves, 0});
  }
  VESK_TRY(broker::RaiseSeats(ctx, **js, seats, {}));
  // Reached only when both raises succeeded. The count is of the nodes in the inventory, whether
  // or not they are connected.
  out << fmt::format("the bus at {} has its streams, and {} machine(s) can hear a declaration\n", bare, names.size());
  return {};
}

}  // namespace vesk::controller
