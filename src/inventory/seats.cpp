#include "inventory/seats.h"

namespace vesk::inventory {

Result<std::vector<catalogue::Seat>> Seats(const Context& ctx, Inventory& inv) {
  VESK_ASSIGN_OR_RETURN(
      store::Rows r, inv.store().q(ctx, "select name, scope, delivers, decided from seat order by name collate \"C\""));
  std::vector<catalogue::Seat> out;
  out.reserve(static_cast<std::size_t>(r.size()));
  for (int i = 0; i < r.size(); ++i) {
    catalogue::Seat s;
    s.Name = r.text(i, 0);
    s.Scope = r.text(i, 1);
    s.Delivers = r.text(i, 2);
    s.Decision = r.text(i, 3);
    out.push_back(std::move(s));
  }
  return out;
}

Result<int> SeedSeats(const Context& ctx, Inventory& inv, const std::vector<catalogue::Seat>& seats) {
  int added = 0;
  VESK_TRY(inv.store().tx(ctx, [&](store::Conn& c) -> Status {
    for (const auto& s : seats) {
      VESK_ASSIGN_OR_RETURN(store::Rows r,
                            c.q(ctx,
                                "insert into seat (name, scope, delivers, decided) values ($1, $2, $3, $4) "
                                "on conflict (name) do nothing",
                                s.Name, s.Scope, s.Delivers, s.Decision));
      added += static_cast<int>(r.affected());
    }
    return {};
  }));
  return added;
}

Result<std::map<std::string, std::string>> Aliases(const Context& ctx, Inventory& inv) {
  VESK_ASSIGN_OR_RETURN(store::Rows r, inv.store().q(ctx, "select alias, seat from seat_alias"));
  std::map<std::string, std::string> out;
  for (int i = 0; i < r.size(); ++i) out[r.text(i, 0)] = r.text(i, 1);
  return out;
}

Result<std::vector<catalogue::Held>> Holdings(const Context& ctx, Inventory& inv) {
  VESK_ASSIGN_OR_RETURN(
      store::Rows r, inv.store().q(ctx,
                                   "select h.seat, h.scope, n.name, h.module, coalesce(n.site, '') "
                                   "from seat_holding h join node n on n.id = h.node order by h.seat collate \"C\""));
  std::vector<catalogue::Held> out;
  for (int i = 0; i < r.size(); ++i)
    out.push_back({r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3), r.text(i, 4)});
  return out;
}

void loadSeatRegistry(const Context& ctx, Inventory& inv) {
  if (auto seats = Seats(ctx, inv); seats && !seats->empty()) catalogue::UseSeats(std::move(*seats));
  if (auto aliases = Aliases(ctx, inv)) catalogue::UseAliases(std::move(*aliases));
}

}  // namespace vesk::inventory
