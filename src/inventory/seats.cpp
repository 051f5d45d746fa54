/*
 * Reads and writes the seat, seat_alias and seat_holding tables and feeds the process-wide
 * registry in catalogue. SeedSeats and RenameSeat make their changes inside a transaction, while
 * HoldSeat does its check and its write in one statement. RenameSeat keeps the alias table flat,
 * so a former name read through Aliases leads straight to the present one. loadSeatRegistry hands
 * seats and aliases to the catalogue; the writing functions here do not call it, so a change
 * reaches the registry only when it is loaded again.
 */
#include "inventory/seats.h"

#include "base/text.h"
#include "catalogue/holding.h"
#include "store/pg.h"

namespace vesk::inventory {

// The "C" collation compares bytes, so the order does not change with the database's locale.
// Columns are read by position: the select list and the indices below must change together.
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
      // A row that was inserted counts 1 and one skipped by the conflict clause counts 0: three
      // seats of which one is already stored add 2. A name repeated within the input is likewise
      // counted once.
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

// The inner join supplies the node's name, so a holding without a matching node row would not be
// listed.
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

Status RenameSeat(const Context& ctx, Inventory& inv, const std::string& from, const std::string& to) {
  if (from == to) return fail(errorf("a seat is renamed to a different name; {} is already its name", quote(from)));
  if (!catalogue::UsableSeatName(to)) {
    return fail(errorf("{} is not a name a seat can go by: lower-case letters, digits, dashes and dots", quote(to)));
  }
  return inv.store().tx(ctx, [&](store::Conn& c) -> Status {
    // A name that is still a former name of another seat would stop resolving to it.
    VESK_ASSIGN_OR_RETURN(store::Rows alias,
                          c.q(ctx, "select seat from seat_alias where alias = $1 and seat <> $2", to, from));
    // The query leaves out aliases of the seat being renamed, so a seat may take back a name it
    // once had.
    if (alias.size() > 0) {
      return fail(errorf("{} is a former name of {} and still resolves to it; pick a name no seat answers to",
                         quote(to), alias.text(0, 0)));
    }
    auto renamed = c.q(ctx, "update seat set name = $2 where name = $1", from, to);
    if (!renamed) {
      // 23505 is PostgreSQL's unique violation. The result is kept, not passed to a macro, so that
      // this one error can be told apart and reworded.
      if (store::sqlState(renamed.error()) == "23505") {
        return fail(errorf("there is already a seat named {}; pick a name no seat answers to", quote(to)));
      }
      return fail(renamed.error());
    }
    // Only a present name matches: a former name given as `from` is not resolved and ends here.
    if (renamed->affected() == 0) return fail(errorf("no seat named {} to rename", quote(from)));
    VESK_TRY(c.q(ctx,
                 "insert into seat_alias (alias, seat) values ($1, $2) "
                 "on conflict (alias) do update set seat = excluded.seat",
                 from, to));
    // Older aliases are moved along so that none points at a name that is gone. After a → b,
    // renaming b to c stores b → c and turns a → b into a → c. Renaming b back to a makes the old
    // row a → a, which the delete below removes, leaving b → a.
    VESK_TRY(c.q(ctx, "update seat_alias set seat = $2 where seat = $1", from, to));
    // The new name is a name now, not a former one.
    VESK_TRY(c.q(ctx, "delete from seat_alias where alias = $1", to));
    return {};
  });
}

Result<std::string> HoldSeat(const Context& ctx, Inventory& inv, const std::string& seat, const std::string& scope,
                             const std::string& node, const std::string& module) {
  // The row before the change is read in the same statement, locked by the upsert's conflict.
  VESK_ASSIGN_OR_RETURN(
      store::Rows r,
      inv.store().q(ctx,
                    "with before as (select n.name from seat_holding h join node n on n.id = h.node "
                    "                where h.seat = $1), "
                    "held as (insert into seat_holding (seat, scope, node, module, since) "
                    "         select $1, $2, a.node, a.module, now() "
                    "         from assignment a join node n on n.id = a.node "
                    "         where n.name = $3 and a.module = $4 "
                    "         on conflict (seat) do update set scope = excluded.scope, node = excluded.node, "
                    "             module = excluded.module, since = excluded.since "
                    "         returning 1) "
                    "select (select count(*) from held), coalesce((select name from before), '')",
                    seat, scope, node, module));
  // The insert takes its row from the assignment table, so a module not assigned to the node
  // yields nothing to write and a count of 0.
  VESK_ASSIGN_OR_RETURN(int64_t written, r.integer(0, 0));
  if (written == 0) return fail(errorf("{} is not assigned to {}", module, node));
  return r.text(0, 1);
}

void loadSeatRegistry(const Context& ctx, Inventory& inv) {
  // An empty table leaves the seats in place, whereas an empty alias map does replace the old one.
  // The two reads are independent: a failure of the first does not stop the second.
  if (auto seats = Seats(ctx, inv); seats && !seats->empty()) catalogue::UseSeats(std::move(*seats));
  if (auto aliases = Aliases(ctx, inv)) catalogue::UseAliases(std::move(*aliases));
}

}  // namespace vesk::inventory
