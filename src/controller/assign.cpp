// assign | unassign: putting a module on a node and taking it off, each an act that holds the
// node and then checks the whole vesk.
#include <ostream>

#include <fmt/format.h>

#include "base/progress.h"
#include "base/text.h"
#include "controller/commands.h"
#include "controller/holds.h"
#include "controller/licensing.h"
#include "controller/network.h"
#include "controller/planned.h"
#include "inventory/assignments.h"

namespace vesk::controller {

namespace {

// Line feeds at the end are dropped and each line is trimmed, so "a\n  b\n\n" gives "a" and "b". A
// blank line in the middle stays as an empty entry, and empty text gives one empty entry rather
// than none.
std::vector<std::string> linesOf(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto end = text.find('\n', start);
    out.emplace_back(trimSpace(std::string_view(text).substr(start, end == std::string::npos ? end : end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

namespace {

// The planner works from one snapshot of the inventory read here, so a change made later is not in
// it; the acts below therefore write first and build their planner afterwards. The access keeps a
// pointer and a reference into stores, which must outlive the planner.
Result<std::unique_ptr<planning::Planner>> plannerOver(const Context& ctx, Stores& stores, bool readOnly) {
  planning::StoresAccess access;
  access.ReadOnly = readOnly;
  access.Inventory = &stores.Inventory();
  access.Identity = [&stores](const Context& c) { return stores.Identity(c); };
  VESK_ASSIGN_OR_RETURN(auto snap, planning::Snapshot::Read(ctx, stores.Inventory()));
  // The seams must exist before the planner, yet get a holder that is to point to it. The holder
  // is filled once the planner is built, so nothing may use it earlier. Its pointer does not own
  // the planner and is good only while the returned one lives.
  auto holder = std::make_shared<PlannerHolder>();
  VESK_ASSIGN_OR_RETURN(auto seams, networkSeams(ctx, stores.Inventory(), *snap, holder));
  licenceSeams(stores, seams);
  auto planner = std::make_unique<planning::Planner>(std::move(access), std::move(snap), std::move(seams));
  holder->planner = planner.get();
  return planner;
}

}  // namespace

Result<std::unique_ptr<planning::Planner>> plannerFor(const Context& ctx, Stores& stores) {
  return plannerOver(ctx, stores, false);
}

Result<std::unique_ptr<planning::Planner>> readingPlanner(const Context& ctx, Stores& stores) {
  return plannerOver(ctx, stores, true);
}

// Plans each node but the named one and returns text to append to an act's message, empty when all
// of them can be planned. It reports and does not fail. Taking a Result lets a caller whose
// planner could not be built pass that error and still get a sentence about the rest.
std::string blockedElsewhere(const Context& ctx, Result<planning::Planner*> planner, const std::string& node) {
  if (!planner) return "\n\nThe rest of the vesk could not be checked: " + planner.error().text();
  std::vector<std::pair<std::string, Error>> blocked;
  const auto& nodes = (*planner)->snapshot().nodes();
  std::size_t done = 0;
  for (const planning::NodeRow& n : nodes) {
    // Counted before the named node is skipped, so the count stays in step with nodes.size().
    progressed(ctx, "checking the other machines", done++, nodes.size());
    if (n.Name == node) continue;
    auto plan = (*planner)->planFor(ctx, n.Name);
    if (!plan) blocked.emplace_back(n.Name, plan.error());
  }
  progressed(ctx, "", nodes.size(), nodes.size());
  if (blocked.empty()) return "";
  std::string out = fmt::format(
      "\n\nAND {} other machine(s) cannot be worked out as things stand, so nothing will be sent to them:\n",
      blocked.size());
  for (const auto& [name, err] : blocked) {
    out += "  " + name + "\n";
    for (const auto& line : linesOf(err.text())) out += "    " + line + "\n";
  }
  out += "\nThis may or may not be what just changed — it is what is true now.";
  return out;
}

// The node is held first, then the assignment is recorded, then the result is planned. An error
// from planning does not undo the record, so it is returned together with a message saying that
// the assignment was made.
Said assignAct(const Context& ctx, Stores& stores, const std::string& node, const std::string& module) {
  auto holding = holdNodes(ctx, stores, {node});
  if (!holding) return {"", holding.error()};
  Released released{holding->release};
  // What follows runs under the context that came with the hold, not the caller's ctx.
  const Context& held = holding->ctx;
  auto fresh = inventory::Assign(held, stores.Inventory(), node, module);
  if (!fresh) return {"", fresh.error()};
  // Asking for what is already so is no error, and the act ends here without planning.
  if (!*fresh)
    return {fmt::format("{} already runs {} — one node runs one of each (ADR 0115); nothing changed", node, module),
            std::nullopt};
  std::string message = fmt::format("{} is assigned {}", node, module);
  auto planner = plannerFor(held, stores);
  if (!planner) return {message + blockedElsewhere(held, fail(planner.error()), node), planner.error()};
  auto plan = (*planner)->planFor(held, node);
  if (!plan) return {message + blockedElsewhere(held, planner->get(), node), plan.error()};
  // Only gaps of the module just assigned are told. They are added to the message and neither fail
  // the act nor take the assignment back.
  for (const auto& u : plan->Resolution.Unhostable) {
    if (u.Module != module) continue;
    for (const auto& capability : u.Missing)
      message += "\n  but " + fmt::format(
                                  "{} needs the capability {} and {} does not have it — this is the wrong "
                                  "machine, not a missing module",
                                  module, quote(capability), node);
  }
  message += fmt::format("\n  run `push {}` to send it", node);
  message += blockedElsewhere(held, planner->get(), node);
  return {message, std::nullopt};
}

Said unassignAct(const Context& ctx, Stores& stores, const std::string& node, const std::string& module) {
  auto holding = holdNodes(ctx, stores, {node});
  if (!holding) return {"", holding.error()};
  Released released{holding->release};
  const Context& held = holding->ctx;
  if (auto s = inventory::Unassign(held, stores.Inventory(), node, module); !s) return {"", s.error()};
  std::string message = fmt::format("{} no longer runs {} — run `push {}` to make it so", node, module, node);
  auto planner = plannerFor(held, stores);
  // Unlike in assignAct, a planner that cannot be built is no error here: the module is already
  // off the node, and the message tells of the failure.
  if (!planner) return {message + blockedElsewhere(held, fail(planner.error()), node), std::nullopt};
  message += blockedElsewhere(held, planner->get(), node);
  return {message, std::nullopt};
}

Status assignCommand(Call& call, bool assign) {
  if (call.args.size() != 2) return fail(fmt::format("{} <node> <module>", call.word));
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  Said said = assign ? assignAct(call.ctx, *stores, call.args[0], call.args[1])
                     : unassignAct(call.ctx, *stores, call.args[0], call.args[1]);
  // Printed before the error is returned, because the act may have made its change and failed only
  // afterwards.
  if (!said.message.empty()) call.out << said.message << "\n";
  if (said.error) {
    call.out << "\n";
    return fail(*said.error);
  }
  return {};
}

}  // namespace vesk::controller
