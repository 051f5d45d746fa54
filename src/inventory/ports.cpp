/*
 * Assigns machine ports to the ports modules want, so that modules on one node don't collide.
 * PortFor is the way in: it returns a fitting assignment if one is stored, and otherwise has
 * tryAssign choose a port against what takenOn gathers and insert it. Races between processes are
 * settled by the database's uniqueness constraints, not by a lock, so PortFor reads the insert's
 * error and looks again. RecordCarried feeds in the ports a machine already uses, and releasing a
 * module's rows makes their ports free for later choices.
 */
#include "inventory/ports.h"

#include <map>
#include <optional>

#include "inventory/lookup.h"
#include "inventory/modules.h"
#include "inventory/nodes.h"
#include "inventory/settings_layers.h"
#include "store/store.h"

namespace vesk::inventory {

namespace {

// Stands where a module name otherwise would, so it has to read well before "already has it on" in
// the error of tryAssign.
constexpr std::string_view kCarriedHolder = "something this machine already runs";

// Expects the columns module, wanted, machine, fixed in that order, as assignmentOf and PortsFor
// select them. One unreadable integer fails the whole list.
Result<std::vector<AssignedPort>> assignedIn(const store::Rows& r) {
  std::vector<AssignedPort> out;
  for (int i = 0; i < r.size(); ++i) {
    AssignedPort a;
    a.Module = r.text(i, 0);
    VESK_ASSIGN_OR_RETURN(a.Wanted, r.integer(i, 1));
    VESK_ASSIGN_OR_RETURN(a.Machine, r.integer(i, 2));
    a.Fixed = r.boolean(i, 3);
    out.push_back(std::move(a));
  }
  return out;
}

// Looks by the wanted port, not the machine port. It runs outside the transaction of tryAssign, so
// the answer may be outdated by the time of the insert; PortFor allows for that.
Result<std::optional<AssignedPort>> assignmentOf(const Context& ctx, store::Store& s, const std::string& nodeID,
                                                 const std::string& module, int64_t wanted) {
  VESK_ASSIGN_OR_RETURN(store::Rows r, s.q(ctx,
                                           "select module, wanted, machine, fixed from port_assignment "
                                           "where node = $1 and module = $2 and wanted = $3",
                                           nodeID, module, wanted));
  VESK_ASSIGN_OR_RETURN(auto found, assignedIn(r));
  if (found.empty()) return std::optional<AssignedPort>();
  return std::optional<AssignedPort>(std::move(found.front()));
}

// The machine ports taken on the node, each with its holder, the first holder found winning:
// assignments, then the ports the machine carries, then the ports node layers give.
Result<std::map<int64_t, std::string>> takenOn(const Context& ctx, store::Conn& c, const std::string& nodeID) {
  // Keyed by machine port. emplace leaves an existing entry alone, which is what makes the order
  // of the three reads decide the holder named in errors.
  std::map<int64_t, std::string> taken;
  VESK_ASSIGN_OR_RETURN(store::Rows assigned, c.q(ctx,
                                                  "select module, machine from port_assignment where node = $1 "
                                                  "order by module collate \"C\", wanted",
                                                  nodeID));
  for (int i = 0; i < assigned.size(); ++i) {
    VESK_ASSIGN_OR_RETURN(int64_t machine, assigned.integer(i, 1));
    taken.emplace(machine, assigned.text(i, 0));
  }
  // unnest gives one row per array element, and none when the array is null or empty.
  VESK_ASSIGN_OR_RETURN(store::Rows carried, c.q(ctx, "select unnest(carried_ports) from node where id = $1", nodeID));
  for (int i = 0; i < carried.size(); ++i) {
    VESK_ASSIGN_OR_RETURN(int64_t port, carried.integer(i, 0));
    taken.emplace(port, std::string(kCarriedHolder));
  }
  VESK_ASSIGN_OR_RETURN(store::Rows layers, c.q(ctx,
                                                "select module, \"values\"::text from settings where node = $1 "
                                                "order by module collate \"C\"",
                                                nodeID));
  for (int i = 0; i < layers.size(); ++i) {
    VESK_ASSIGN_OR_RETURN(auto given, detail::storedPorts(layers.text(i, 1)));
    // The machine side is what occupies the node, so it is the key, and the wanted side is
    // dropped. A layer that gives 8080 for a wanted 80 takes 8080 and leaves 80 free.
    for (const auto& [wanted, machine] : given) taken.emplace(machine, layers.text(i, 0));
  }
  return taken;
}

// One try at making the assignment, in one transaction; `moving` first deletes the module's
// unfixed assignment of the wanted port. A uniqueness violation comes back as the store's error.
Result<AssignedPort> tryAssign(const Context& ctx, Inventory& inv, const std::string& nodeID, const std::string& node,
                               const std::string& module, int64_t wanted, bool fixed, bool moving) {
  return inv.store().inTx<AssignedPort>(ctx, [&](store::Conn& c) -> Result<AssignedPort> {
    // The delete must come before takenOn. Otherwise the module's own old row would still count as
    // taken, and its port could not be chosen again.
    if (moving) {
      VESK_TRY(c.q(ctx, "delete from port_assignment where node = $1 and module = $2 and wanted = $3", nodeID, module,
                   wanted));
    }
    VESK_ASSIGN_OR_RETURN(auto taken, takenOn(ctx, c, nodeID));
    int64_t machine = 0;
    // A fixed port has a single candidate, the wanted number itself: 53 becomes machine port 53,
    // or the call fails naming the holder.
    if (fixed) {
      if (auto it = taken.find(wanted); it != taken.end())
        return fail(wrapAfter(ErrPortTaken,
                              fmt::format("{} needs {} and {} already has it on {}. A port the protocol fixes can have "
                                          "one holder per machine, so one of them has to go somewhere else",
                                          module, wanted, it->second, node)));
      machine = wanted;
    } else {
      // Picks the lowest free port in the range, with 0 meaning none found yet. The wanted number
      // is skipped even when free, so a port chosen here always differs from it. If the first two
      // ports of the range are taken, the third is given, unless it is the wanted one.
      for (int64_t p = kFirstMachinePort; p <= kLastMachinePort && machine == 0; ++p) {
        if (p != wanted && !taken.contains(p)) machine = p;
      }
      if (machine == 0)
        return fail(
            errorf("{} has no free port left between {} and {}, which is ten thousand of them — something is "
                   "assigning ports it never gives back",
                   node, kFirstMachinePort, kLastMachinePort));
    }
    VESK_TRY(c.q(ctx, "insert into port_assignment (node, module, wanted, machine, fixed) values ($1, $2, $3, $4, $5)",
                 nodeID, module, wanted, machine, fixed));
    return AssignedPort{module, wanted, machine, fixed};
  });
}

}  // namespace

// Each turn looks for a stored assignment, then tries to make one. It ends with an answer, with an
// error, or when the context is done; another turn follows only a lost race for a port that isn't
// fixed.
Result<AssignedPort> PortFor(const Context& ctx, Inventory& inv, const std::string& node, const std::string& module,
                             int64_t wanted, bool fixed) {
  VESK_ASSIGN_OR_RETURN(std::string id, detail::nodeID(ctx, inv.store(), node));
  for (;;) {
    if (ctx.done()) return fail(ctx.err());
    VESK_ASSIGN_OR_RETURN(auto existing, assignmentOf(ctx, inv.store(), id, module, wanted));
    // Without fixed, whatever is stored will do, so repeated calls keep the same port. With fixed,
    // the machine port must equal the wanted one: 443 stored on 30005 answers a plain request,
    // while a fixed one goes on to move it.
    if (existing && (!fixed || existing->Machine == wanted)) return *existing;
    // An existing row that reaches this point is one on the wrong port for a fixed request, hence
    // it is passed as moving.
    auto made = tryAssign(ctx, inv, id, node, module, wanted, fixed, existing.has_value());
    if (made) return *made;
    const std::string constraint = store::constraintOf(made.error());
    if (constraint == "port_assignment_module_fkey") return fail(wrapAfter(ErrNoSuchModule, module));
    if (constraint == "port_assignment_node_fkey") return fail(wrapAfter(ErrNoSuchNode, node));
    // 23505 is PostgreSQL's code for a unique violation, the sign of a lost race. Other failures
    // would not be helped by another try.
    if (store::sqlState(made.error()) != "23505") return fail(made.error());
    // Another process assigned at the same moment: its assignment of this very port is the
    // answer; otherwise the machine port went to someone else.
    VESK_ASSIGN_OR_RETURN(auto again, assignmentOf(ctx, inv.store(), id, module, wanted));
    if (again && (!fixed || again->Machine == wanted)) return *again;
    // A fixed port has no alternative to fall back on, so losing it is final. Otherwise the loop
    // goes round again, and takenOn then sees the winner's port and the search passes over it.
    if (fixed)
      return fail(wrapAfter(ErrPortTaken,
                            fmt::format("{} needs {} on {} and something else was given it at the same moment — two "
                                        "assignments raced, and the port the protocol fixes went to the other one",
                                        module, wanted, node)));
  }
}

Result<std::vector<AssignedPort>> PortsFor(const Context& ctx, Inventory& inv, const std::string& node) {
  VESK_ASSIGN_OR_RETURN(std::string id, detail::nodeID(ctx, inv.store(), node));
  VESK_ASSIGN_OR_RETURN(store::Rows r, inv.store().q(ctx,
                                                     "select module, wanted, machine, fixed from port_assignment "
                                                     "where node = $1 order by module collate \"C\", wanted",
                                                     id));
  return assignedIn(r);
}

// The look-up and the delete share one leased connection. A module without assignments on the node
// is a success, since the delete doesn't check how many rows went.
Status ReleasePorts(const Context& ctx, Inventory& inv, const std::string& node, const std::string& module) {
  VESK_ASSIGN_OR_RETURN(auto lease, inv.store().acquire(ctx));
  VESK_ASSIGN_OR_RETURN(std::string id, detail::nodeID(ctx, *lease, node));
  return detail::releasePorts(ctx, *lease, id, module);
}

// Replaces the whole list, so the caller must pass each port still in use; an empty vector clears
// it. Assignments already made are not compared with the new list, which counts when the next port
// is chosen.
Status RecordCarried(const Context& ctx, Inventory& inv, const std::string& node, const std::vector<int64_t>& ports) {
  VESK_ASSIGN_OR_RETURN(store::Rows r,
                        inv.store().q(ctx, "update node set carried_ports = $2::integer[] where name = $1", node,
                                      detail::portsArray(ports)));
  if (r.affected() == 0) return fail(wrapAfter(ErrNoSuchNode, node));
  return {};
}

namespace detail {

// Writes a PostgreSQL array literal: 80 and 443 give {80,443}, and no ports give {}. Integers need
// no quoting or escaping here.
std::string portsArray(const std::vector<int64_t>& ports) {
  std::string list = "{";
  for (std::size_t i = 0; i < ports.size(); ++i) list += (i ? "," : "") + std::to_string(ports[i]);
  return list + "}";
}

// Takes a connection and a node id so that it can run as a step of a caller's own transaction. It
// drops fixed and chosen ports alike.
Status releasePorts(const Context& ctx, store::Conn& c, const std::string& nodeID, const std::string& module) {
  VESK_TRY(c.q(ctx, "delete from port_assignment where node = $1 and module = $2", nodeID, module));
  return {};
}

}  // namespace detail

}  // namespace vesk::inventory
