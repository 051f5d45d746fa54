/*
 * Holds one immutable registry for the process behind a mutex and a shared pointer, and answers
 * which seat a name or provision means. Replacing the seats or the aliases builds a whole new
 * registry from the new half and the current other half, then swaps the pointer, so a registry
 * already handed out does not change. SeatNamed and SeatDelivering look up a pointer into the
 * current registry and return a copy of the seat. HolderAmong matches such a seat against the
 * claims and providers passed to it.
 */
#include "catalogue/seats.h"

#include <algorithm>
#include <mutex>

namespace vesk::catalogue {

// Both indexes store positions in seats_, and try_emplace keeps the first entry, so of two seats
// with the same name or provision the earlier one is found. The later one still appears in seats()
// and names().
SeatRegistry::SeatRegistry(std::vector<Seat> seats, std::map<std::string, std::string> aliases)
    : seats_(std::move(seats)), aliases_(std::move(aliases)) {
  for (std::size_t i = 0; i < seats_.size(); ++i) {
    byName_.try_emplace(seats_[i].Name, i);
    if (!seats_[i].Delivers.empty()) byDelivers_.try_emplace(seats_[i].Delivers, i);
  }
}

// A seat's own name wins over an alias spelled the same. An alias is followed for one step: with a
// → b and b → c, where only c is a seat, a finds nothing.
const Seat* SeatRegistry::named(std::string_view name) const {
  if (auto it = byName_.find(name); it != byName_.end()) return &seats_[it->second];
  auto alias = aliases_.find(std::string(name));
  if (alias == aliases_.end()) return nullptr;
  if (auto it = byName_.find(alias->second); it != byName_.end()) return &seats_[it->second];
  return nullptr;
}

const Seat* SeatRegistry::delivering(std::string_view provision) const {
  if (provision.empty()) return nullptr;
  auto it = byDelivers_.find(provision);
  return it == byDelivers_.end() ? nullptr : &seats_[it->second];
}

std::string SeatRegistry::names() const {
  std::vector<std::string> names;
  names.reserve(seats_.size());
  for (const auto& s : seats_) names.push_back(s.Name);
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

std::vector<Seat> DefaultSeats() {
  auto seat = [](std::string name, std::string scope, std::string delivers, std::string decision) {
    Seat s;
    s.Name = std::move(name);
    s.Scope = std::move(scope);
    s.Delivers = std::move(delivers);
    s.Decision = std::move(decision);
    return s;
  };
  std::vector<Seat> seats{
      seat("vesk-controller", "vesk", "", "ulvert/hq ADR 0079"),
      seat("vesk-store", "vesk", "postgres-database", "ulvert/hq ADR 0079"),
      seat("vesk-broker", "vesk", "vesk-bus", "ulvert/hq ADR 0079"),
      seat("the-artifact-store", "vesk", "artifact-store", "ulvert/hq ADR 0075"),
      seat("vesk-catalog", "vesk", "", "ulvert/hq ADR 0121"),
      seat("npm-package-registry", "vesk", "npm-package-registry", "ulvert/hq ADR 0109"),
      seat("git", "vesk", "git", "ulvert/hq ADR 0111"),
      seat("vesk-build-machine", "vesk", "", "ulvert/hq ADR 0121"),
      seat("node-dns-resolver", "node", "", "ulvert/hq ADR 0121"),
      seat("node-intrusion-prevention", "node", "", "ulvert/hq ADR 0121"),
      seat("node-packet-filter", "node", "", "ulvert/hq ADR 0121"),
      seat("the-private-network", "node", "", "ulvert/hq ADR 0110"),
      seat("node-resolver-config", "node", "", "ulvert/hq ADR 0121"),
      seat("node-uplink", "node", "", "ulvert/hq ADR 0117"),
  };
  // Index 7, counted from zero, is vesk-build-machine. Adding, removing or moving a seat above it
  // means changing this index too, or the verbs land on another seat.
  seats[7].Accepts = {"build"};
  seats[7].Emits = {"built"};
  return seats;
}

namespace {

std::mutex registryMutex;

// Made on first use. The reference is to the shared slot itself, so callers hold registryMutex for
// as long as they use it.
std::shared_ptr<const SeatRegistry>& registrySlot() {
  static std::shared_ptr<const SeatRegistry> slot =
      std::make_shared<const SeatRegistry>(DefaultSeats(), std::map<std::string, std::string>{});
  return slot;
}

}  // namespace

// The copied pointer keeps its registry alive after a replacement, so a caller can go on reading
// it without the lock.
std::shared_ptr<const SeatRegistry> CurrentSeats() {
  std::lock_guard lock(registryMutex);
  return registrySlot();
}

std::vector<Seat> Seats() { return CurrentSeats()->seats(); }

void UseSeats(std::vector<Seat> seats) {
  if (seats.empty()) return;
  std::lock_guard lock(registryMutex);
  auto& slot = registrySlot();
  // The aliases are read under the same lock that stores the result, so a concurrent UseAliases is
  // not lost.
  slot = std::make_shared<const SeatRegistry>(std::move(seats), slot->aliases());
}

void UseAliases(std::map<std::string, std::string> aliases) {
  std::lock_guard lock(registryMutex);
  auto& slot = registrySlot();
  slot = std::make_shared<const SeatRegistry>(slot->seats(), std::move(aliases));
}

void ResetSeats() {
  std::lock_guard lock(registryMutex);
  registrySlot() = std::make_shared<const SeatRegistry>(DefaultSeats(), std::map<std::string, std::string>{});
}

std::optional<Seat> SeatNamed(std::string_view name) {
  // The local pointer must outlive s, which points into the registry's own list.
  auto registry = CurrentSeats();
  if (const Seat* s = registry->named(name)) return *s;
  return std::nullopt;
}

std::optional<Seat> SeatDelivering(std::string_view provision) {
  auto registry = CurrentSeats();
  if (const Seat* s = registry->delivering(provision)) return *s;
  return std::nullopt;
}

std::string seatNames() { return CurrentSeats()->names(); }

std::vector<Seat> SeatsWithAProtocol() {
  std::vector<Seat> out;
  for (const auto& s : CurrentSeats()->seats()) {
    if (!s.Accepts.empty() || !s.Emits.empty() || !s.Serves.empty()) out.push_back(s);
  }
  return out;
}

std::optional<Provider> HolderAmong(std::string_view provision, const std::vector<Provider>& providers,
                                    const std::vector<Held>& held) {
  // One registry serves both lookups, so the seat and the claims are judged by the same names and
  // aliases.
  auto registry = CurrentSeats();
  const Seat* seat = registry->delivering(provision);
  if (seat == nullptr) return std::nullopt;
  for (const auto& h : held) {
    const Seat* claimed = registry->named(h.Claim);
    if (claimed == nullptr || claimed->Name != seat->Name) continue;
    // A claim without a scope counts as held at "node". So a blank scope on "vesk-store", whose
    // default scope is "vesk", is passed over and the search goes on to the next claim.
    std::string_view scope = h.Scope.empty() ? std::string_view("node") : std::string_view(h.Scope);
    if (scope != seat->Scope) continue;
    for (const auto& p : providers) {
      if (p.Node == h.Node && p.Module == h.Module) return p;
    }
  }
  return std::nullopt;
}

}  // namespace vesk::catalogue
