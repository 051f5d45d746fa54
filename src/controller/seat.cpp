// seats | seat rename | seat <name> --to: the seats this vesk defines and who holds them, giving
// a seat a new name, and handing a seat to another assignment as one act.
#include <algorithm>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/text.h"
#include "catalogue/holding.h"
#include "controller/commands.h"
#include "controller/holds.h"
#include "controller/network.h"
#include "controller/planned.h"
#include "inventory/seats.h"

namespace vesk::controller {

namespace {

constexpr std::string_view kSeatSynopsis = "seat rename <from> <to>  |  seat <name> --to <node>/<module>";

// A planner over the given snapshot of the vesk.
Result<std::unique_ptr<planning::Planner>> plannerOn(const Context& ctx, Stores& stores,
                                                     std::shared_ptr<planning::Snapshot> snap) {
  planning::StoresAccess access;
  access.Inventory = &stores.Inventory();
  // The identity is fetched when the planner asks for it, not now. The stores are held by
  // reference and must outlive the planner.
  access.Identity = [&stores](const Context& c) { return stores.Identity(c); };
  // Breaks a circle: the seams need the planner, and the planner is built from the seams. They
  // share this holder, which stays empty until the planner exists, so the seams must not reach for
  // the planner before then.
  auto holder = std::make_shared<PlannerHolder>();
  VESK_ASSIGN_OR_RETURN(auto seams, networkSeams(ctx, stores.Inventory(), *snap, holder));
  auto planner = std::make_unique<planning::Planner>(std::move(access), std::move(snap), std::move(seams));
  // A plain pointer, valid as long as the planner lives. Returning the `unique_ptr` moves
  // ownership but not the planner, so the address stays right.
  holder->planner = planner.get();
  return planner;
}

// The node recorded as holding the seat, empty when none is.
std::string recordedHolder(const std::vector<catalogue::Held>& holdings, const std::string& seat) {
  // The first match wins, and callers read an empty name as "nobody on record".
  for (const auto& h : holdings) {
    if (h.Claim == seat) return h.Node;
  }
  return "";
}

Status renameSeat(Call& call, const std::string& from, const std::string& to) {
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  VESK_TRY(inventory::RenameSeat(call.ctx, stores->Inventory(), from, to));
  call.out << fmt::format(
      "{} is now {} — its former name still resolves, so nothing is rebuilt, re-registered or frozen (ulvert/hq "
      "ADR 0122)\n",
      from, to);
  return {};
}

// The nodes whose plans the hand-over changes, each planned before and after; fails when one
// that could be worked out before cannot be after.
Status checkAffected(const Context& ctx, Stores& stores, const std::shared_ptr<planning::Snapshot>& before,
                     const catalogue::Held& holding, const std::vector<std::string>& affected) {
  // The new holding is tried on a copy, so `before` still shows the old holder and the two
  // planners can be compared.
  auto after = std::make_shared<planning::Snapshot>(*before);
  after->recordHolding(holding);
  VESK_ASSIGN_OR_RETURN(auto now, plannerOn(ctx, stores, before));
  VESK_ASSIGN_OR_RETURN(auto then, plannerOn(ctx, stores, after));
  for (const auto& node : affected) {
    auto planned = then->planFor(ctx, node);
    // The old state is planned just for a node that fails with the new one. If it failed before as
    // well, the hand-over is not to blame and the node does not block it.
    if (planned || !now->planFor(ctx, node)) continue;
    return fail(wrap(planned.error(), "{} could not be worked out with it", node));
  }
  return {};
}

Status handOver(Call& call, const std::string& name, const std::string& target) {
  auto slash = target.find('/');
  // Exactly one slash with text on both sides: "n1/web" gives node "n1" and module "web", while
  // "n1", "/web", "n1/" and "n1/web/x" are refused.
  if (slash == std::string::npos || slash == 0 || slash + 1 == target.size() ||
      target.find('/', slash + 1) != std::string::npos) {
    return fail(errorf("the new holder is named <node>/<module>, not {}", quote(target)));
  }
  const std::string node = target.substr(0, slash), module = target.substr(slash + 1);

  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  auto& inv = stores->Inventory();
  std::optional<catalogue::Seat> found = catalogue::SeatNamed(name);
  if (!found) return fail(errorf("{} is not a seat this vesk defines — `seats` lists them", quote(name)));
  // From here on the record is read and written under `seat.Name`, not under the name that was
  // typed.
  const catalogue::Seat seat = *found;

  // Hold the new holder's node and the recorded holder's, then read the vesk; should the record
  // have changed before the holds were taken, hold again.
  std::string previous;
  std::optional<Holding> holding;
  std::shared_ptr<planning::Snapshot> snap;
  // The holds cannot be chosen without reading the record, and the record can change until they
  // are taken, hence the second look through the snapshot. The loop makes at most five passes.
  for (int attempt = 0;; ++attempt) {
    VESK_ASSIGN_OR_RETURN(auto holdings, inventory::Holdings(call.ctx, inv));
    previous = recordedHolder(holdings, seat.Name);
    std::vector<std::string> nodes = {node};
    // The node is listed once when the seat stays on the same machine and just the module changes.
    if (!previous.empty() && previous != node) nodes.push_back(previous);
    VESK_ASSIGN_OR_RETURN(holding, holdNodes(call.ctx, *stores, nodes));
    // Releases this pass's holds if the snapshot cannot be read or another pass is needed.
    Released releasedOnFailure{holding->release};
    VESK_ASSIGN_OR_RETURN(snap, planning::Snapshot::Read(holding->ctx, inv));
    if (recordedHolder(snap->holdings(), seat.Name) == previous || attempt == 4) {
      // Clearing the guard lets the holds outlive the loop; `released` below takes over letting
      // them go.
      releasedOnFailure.release = nullptr;
      break;
    }
  }
  Released released{holding->release};
  const Context& ctx = holding->ctx;

  VESK_TRY(snap->mustNode(node));
  const auto& assigned = snap->assigned(node);
  if (std::find(assigned.begin(), assigned.end(), module) == assigned.end()) {
    return fail(errorf("{} is not assigned to {}, so it cannot hold anything there — `assign {} {}` first", module,
                       node, node, module));
  }
  auto manifest = snap->catalogue().find(module);
  if (manifest == snap->catalogue().end()) {
    return fail(errorf("{} is assigned but not in the catalogue, which should not happen", module));
  }
  const catalogue::SeatRegistry& seats = snap->seats();
  // `CanHold` is skipped in one case: nobody is on record and the module already claims the seat
  // at its scope, so this writes down a standing holder. With a previous holder, or without such a
  // claim, the module has to pass the check.
  if (!previous.empty() || !catalogue::ClaimsAtScope(manifest->second, seat, seats)) {
    if (auto can = catalogue::CanHold(manifest->second, seat, seats); !can) {
      return fail(wrap(can.error(), "{} cannot hold {}", module, seat.Name));
    }
  } else {
    call.out << fmt::format("nothing was on record for {}; recording {} on {} as its standing holder\n", seat.Name,
                            module, node);
  }

  const planning::NodeRow* row = snap->node(node);
  catalogue::Held held{seat.Name, seat.Scope, node, module, row != nullptr ? row->Site : ""};
  std::vector<std::string> affected = {node};
  if (!previous.empty() && previous != node) affected.push_back(previous);
  // Done before `HoldSeat` writes anything, so a refusal leaves the recorded holder as it was.
  if (auto checked = checkAffected(ctx, *stores, snap, held, affected); !checked) {
    return fail(wrap(checked.error(), "{} cannot hold {}", module, seat.Name));
  }

  auto before = inventory::HoldSeat(ctx, inv, seat.Name, seat.Scope, node, module);
  if (!before) {
    return fail(wrap(before.error(), "recording {} on {} as the holder of {}", module, node, seat.Name));
  }
  call.out << fmt::format("{} is held by {} on {}\n", seat.Name, module, node);
  // Moving a seat from n1 to n2 changes both machines, so both pushes are suggested. A first
  // holder, or a new module on the same node, needs just the one.
  if (!before->empty() && *before != node) {
    call.out << fmt::format("  `push {}` and `push {}` send both machines what changed\n", *before, node);
  } else {
    call.out << fmt::format(
        "  `push {}` sends the machine what changed; every other machine that reads the seat is re-declared by "
        "`push --behind`\n",
        node);
  }
  return {};
}

}  // namespace

Status seatsCommand(Call& call) {
  FlagSet fs("seats", &call.err);
  bool* asJSON = fs.boolean("json", false, "the same, as JSON");
  VESK_TRY(fs.parse(call.args));
  if (!fs.rest().empty()) return fail("seats [--json]");
  // The document is the whole of standard output; what is said along the way goes to err.
  if (*asJSON) call.ctx = withNotices(call.ctx, call.err);
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  VESK_ASSIGN_OR_RETURN(auto planner, plannerFor(call.ctx, *stores));
  VESK_ASSIGN_OR_RETURN(catalogue::World world, planner->theRestOfTheVesk(call.ctx, ""));
  // The text and the JSON are rendered from the same table.
  catalogue::SeatTable table = catalogue::TableOfSeats(planner->snapshot().seats(), world.Held);
  call.out << (*asJSON ? catalogue::SeatTableJSON(table) : catalogue::SeatTableText(table));
  return {};
}

Status seatCommand(Call& call) {
  const auto& a = call.args;
  if (a.size() == 3 && a[0] == "rename") return renameSeat(call, a[1], a[2]);
  // "rename" with any other number of words ends here, so it is not taken for the name of a seat.
  if (a.empty() || a[0].starts_with("-") || a[0] == "rename") return fail(std::string(kSeatSynopsis));
  FlagSet fs("seat", &call.err);
  std::string* to = fs.text("to", "", "the assignment that holds the seat from now on, as <node>/<module>");
  VESK_TRY(fs.parse(std::vector<std::string>(a.begin() + 1, a.end())));
  // `given` tells a missing `--to` from an empty one; the empty value goes on to `handOver`, which
  // refuses it for having no slash.
  if (!fs.given("to") || !fs.rest().empty()) return fail(std::string(kSeatSynopsis));
  return handOver(call, a[0], *to);
}

}  // namespace vesk::controller
