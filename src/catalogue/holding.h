// Who may hold a seat, and who holds each one: the check a hand-over makes of the new holder's
// manifest, and the table of seats with their holders as the `seats` command shows it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalogue/manifest.h"
#include "catalogue/seats.h"

namespace vesk::catalogue {

// Whether the module of the manifest can hold the seat: its last claim naming the seat
// (directly or by a former name) must be at the seat's scope, and when the seat delivers a
// provision the module must offer it at that scope. The error says which of these fails.
Status CanHold(const Manifest& m, const Seat& seat, const SeatRegistry& seats);

// Whether the manifest's last claim naming the seat is at the seat's scope.
bool ClaimsAtScope(const Manifest& m, const Seat& seat, const SeatRegistry& seats);

// Whether name is one a seat can go by: lower-case letters, digits and dashes, in dot-separated
// parts, as manifests name things.
bool UsableSeatName(std::string_view name);

// One assignment holding a seat.
struct SeatHolder {
  std::string Node;
  std::string Module;
  bool operator==(const SeatHolder&) const = default;
};

// One seat of the registry with the assignments whose held claims resolve to it at its scope,
// sorted by node, then module, each once.
struct SeatRow {
  catalogue::Seat Seat;
  std::vector<SeatHolder> Holders;
};

// Every registry seat in registry order with its holders, and the held claims whose name is
// neither a seat nor a former name of one (outside), sorted by claim, then node.
struct SeatTable {
  std::vector<SeatRow> Rows;
  std::vector<Held> Outside;
};
SeatTable TableOfSeats(const SeatRegistry& seats, const std::vector<Held>& held);

// The table as text: columns SEAT, SCOPE, DELIVERS ("—" for none), HELD BY ("<module> on
// <node>" joined by ", ", or "unheld"); then, when there are any, the claims outside the set.
std::string SeatTableText(const SeatTable& t);

// The table as JSON, keys sorted, indented two spaces per level, ending in a line feed:
// {"seats": [{"seat", "scope", "delivers" (when not empty), "decision", "holders": [{"node",
// "module"}]}], "outside": [{"Claim", "Scope", "Node", "Module", "Site"}] (when not empty)}.
std::string SeatTableJSON(const SeatTable& t);

}  // namespace vesk::catalogue
