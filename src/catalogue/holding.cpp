/*
 * Two independent jobs are done here. A manifest is checked against a seat by finding its last
 * claim that resolves to that seat and comparing scope, then provisions. Held claims are joined to
 * the registry in TableOfSeats, whose result both SeatTableText and SeatTableJSON print without
 * sorting again, so the order of the output is settled there.
 */
#include "catalogue/holding.h"

#include <algorithm>
#include <tuple>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace vesk::catalogue {

namespace {

// The last claim of the manifest that names the seat, directly or by a former name.
const Claim* lastClaimOf(const Manifest& m, const Seat& seat, const SeatRegistry& seats) {
  // Each match overwrites the one before. If a manifest claims a seat first by its former name at
  // one scope and later by its current name at another, only the later scope counts.
  const Claim* found = nullptr;
  for (const Claim& c : m.Claims) {
    const Seat* s = seats.named(c.Name);
    if (s != nullptr && s->Name == seat.Name) found = &c;
  }
  return found;
}

}  // namespace

// Weaker than CanHold: what the seat delivers is not looked at.
bool ClaimsAtScope(const Manifest& m, const Seat& seat, const SeatRegistry& seats) {
  const Claim* c = lastClaimOf(m, seat, seats);
  return c != nullptr && c->At() == seat.Scope;
}

Status CanHold(const Manifest& m, const Seat& seat, const SeatRegistry& seats) {
  const Claim* c = lastClaimOf(m, seat, seats);
  if (c == nullptr) return fail(errorf("{} does not claim {}", m.Module, seat.Name));
  if (c->At() != seat.Scope) {
    return fail(errorf("{} claims {} at scope {}, and {} is a {} seat", m.Module, seat.Name, quote(c->At()), seat.Name,
                       seat.Scope));
  }
  if (!seat.Delivers.empty()) {
    auto offered = m.OffersAt(seat.Scope);
    // The binary search needs sorted input, which OffersAt guarantees. It lists the module's own
    // name only at node scope, so a seat of another scope needs an entry in Provides.
    if (!std::binary_search(offered.begin(), offered.end(), seat.Delivers)) {
      return fail(errorf("{} claims {}, whose holder answers for {}, and {} does not provide {} at {} scope", m.Module,
                         seat.Name, quote(seat.Delivers), m.Module, quote(seat.Delivers), seat.Scope));
    }
  }
  return {};
}

bool UsableSeatName(std::string_view name) {
  // FullMatch ties the pattern to the whole name, so "a.b-1" passes while "", "-a" and "a..b"
  // fail.
  static const RE2 re("[a-z0-9][a-z0-9-]*(?:\\.[a-z0-9][a-z0-9-]*)*");
  return RE2::FullMatch(name, re);
}

SeatTable TableOfSeats(const SeatRegistry& seats, const std::vector<Held>& held) {
  SeatTable t;
  for (const Seat& s : seats.seats()) {
    SeatRow row{s, {}};
    for (const Held& h : held) {
      const Seat* named = seats.named(h.Claim);
      // A claim made under a former name lands on the current seat's row, but one held at a
      // different scope does not count as a holder.
      if (named != nullptr && named->Name == s.Name && h.Scope == s.Scope) row.Holders.push_back({h.Node, h.Module});
    }
    std::sort(row.Holders.begin(), row.Holders.end(), [](const SeatHolder& a, const SeatHolder& b) {
      return std::tie(a.Node, a.Module) < std::tie(b.Node, b.Module);
    });
    // Dropping repeats works only after the sort, which puts equal holders side by side. An
    // assignment holding the seat under both its old and new name is then listed once.
    row.Holders.erase(std::unique(row.Holders.begin(), row.Holders.end()), row.Holders.end());
    t.Rows.push_back(std::move(row));
  }
  for (const Held& h : held) {
    if (!seats.knows(h.Claim)) t.Outside.push_back(h);
  }
  // Stable, so claims equal in name and node keep their order from held.
  std::stable_sort(t.Outside.begin(), t.Outside.end(),
                   [](const Held& a, const Held& b) { return std::tie(a.Claim, a.Node) < std::tie(b.Claim, b.Node); });
  return t;
}

std::string SeatTableText(const SeatTable& t) {
  std::vector<std::vector<std::string>> rows = {{"SEAT", "SCOPE", "DELIVERS", "HELD BY"}};
  for (const SeatRow& r : t.Rows) {
    std::vector<std::string> holders;
    for (const SeatHolder& h : r.Holders) holders.push_back(h.Module + " on " + h.Node);
    rows.push_back({r.Seat.Name, r.Seat.Scope, r.Seat.Delivers.empty() ? "—" : r.Seat.Delivers,
                    holders.empty() ? "unheld" : joinWords(holders, ", ")});
  }
  std::string out = columns(rows);
  if (!t.Outside.empty()) {
    out += "\nheld, and not a seat this vesk defines (registered before the set closed — ulvert/hq ADR 0110):\n";
    for (const Held& h : t.Outside) out += "  " + h.Claim + "  " + h.Module + " on " + h.Node + "\n";
  }
  return out;
}

std::string SeatTableJSON(const SeatTable& t) {
  using nlohmann::json;
  json seats = json::array();
  for (const SeatRow& r : t.Rows) {
    json row = {{"seat", r.Seat.Name}, {"scope", r.Seat.Scope}, {"decision", r.Seat.Decision}};
    if (!r.Seat.Delivers.empty()) row["delivers"] = r.Seat.Delivers;
    // Starting from an explicit array makes an unheld seat print [] rather than null.
    json holders = json::array();
    for (const SeatHolder& h : r.Holders) holders.push_back(json{{"node", h.Node}, {"module", h.Module}});
    row["holders"] = std::move(holders);
    seats.push_back(std::move(row));
  }
  json doc = {{"seats", std::move(seats)}};
  if (!t.Outside.empty()) {
    json outside = json::array();
    for (const Held& h : t.Outside) {
      outside.push_back(
          json{{"Claim", h.Claim}, {"Scope", h.Scope}, {"Node", h.Node}, {"Module", h.Module}, {"Site", h.Site}});
    }
    doc["outside"] = std::move(outside);
  }
  // Invalid UTF-8 in a name is replaced with U+FFFD; the default handler would throw.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace vesk::catalogue
