// The seat registry: the named roles that one thing holds per vesk, per site or per node. The
// registry is one process-wide value. It starts as the built-in defaults with no aliases; the
// inventory replaces it once, when it is opened, and from then on it is only read. Every
// lookup resolves former names (aliases) to the seat they now name.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/json.h"

namespace vesk::catalogue {

struct Seat {
  std::string Name;
  std::string Scope;     // "vesk", "site" or "node"
  std::string Delivers;  // the provision whose provider is the seat's holder; empty for none
  // The verbs the holder speaks on the bus. Seats read from the inventory have none.
  std::vector<std::string> Accepts;
  std::vector<std::string> Emits;
  std::vector<std::string> Serves;
  std::string Decision;  // the decision that made the seat

  bool operator==(const Seat&) const = default;
};

// A held seat claim: the claim as written, the scope it is held at, and the assignment (node
// and module) holding it, with the node's site (empty when it has none).
struct Held {
  std::string Claim;
  std::string Scope;
  std::string Node;
  std::string Module;
  std::string Site;

  bool operator==(const Held&) const = default;
};

// A node and module offering a provision: the node's name inside the vesk (At) and what the
// module serves for the provision.
struct Provider {
  std::string Node;
  std::string At;
  Values Serves;
  std::string Module;

  bool operator==(const Provider&) const = default;
};

// One set of seats and aliases with its lookups; immutable once made.
class SeatRegistry {
 public:
  SeatRegistry(std::vector<Seat> seats, std::map<std::string, std::string> aliases);

  const std::vector<Seat>& seats() const { return seats_; }
  const std::map<std::string, std::string>& aliases() const { return aliases_; }
  // As SeatNamed and SeatDelivering below; the pointer lives as long as the registry.
  const Seat* named(std::string_view name) const;
  const Seat* delivering(std::string_view provision) const;
  // Whether name is a seat or a former name of one.
  bool knows(std::string_view name) const { return named(name) != nullptr; }
  // Every seat name, sorted, joined by ", ".
  std::string names() const;

 private:
  std::vector<Seat> seats_;
  std::map<std::string, std::string> aliases_;
  std::map<std::string, std::size_t, std::less<>> byName_;
  std::map<std::string, std::size_t, std::less<>> byDelivers_;
};

// The registry in force; a reader that makes several lookups takes it once.
std::shared_ptr<const SeatRegistry> CurrentSeats();

// The built-in seats, in their fixed order, with their verb lists.
std::vector<Seat> DefaultSeats();

// The seats in force, in registry order.
std::vector<Seat> Seats();
// Replaces the seats in force. An empty list leaves them as they are, so an empty seat table
// keeps the defaults. Safe to call while other threads read, though the registry is meant to
// be replaced once, before anything reads it.
void UseSeats(std::vector<Seat> seats);
// Replaces the alias map (former name → seat name).
void UseAliases(std::map<std::string, std::string> aliases);
// Back to the built-in seats and no aliases.
void ResetSeats();

// The seat called name, or, when name is a former name, the seat it now names.
std::optional<Seat> SeatNamed(std::string_view name);
// The first seat delivering the provision. An empty provision finds nothing.
std::optional<Seat> SeatDelivering(std::string_view provision);
// Every seat name, sorted, joined by ", ".
std::string seatNames();
// The seats whose holder speaks on the bus: those with at least one verb, in registry order.
std::vector<Seat> SeatsWithAProtocol();

// Which of the providers of a provision holds the seat that delivers it: the first held claim
// (in held's order) that names that seat, directly or by a former name, at the seat's scope and
// whose node and module are one of the providers'. Nothing when no seat delivers the provision
// or no provider holds it.
std::optional<Provider> HolderAmong(std::string_view provision, const std::vector<Provider>& providers,
                                    const std::vector<Held>& held);

}  // namespace vesk::catalogue
