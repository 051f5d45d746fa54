// plan <node> [--files] [--json]: what a node would run and why, its files, or the declaration
// it would be sent. Nothing is sent; missing ports and module secrets are made, as a push would.
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/flags.h"
#include "base/text.h"
#include "controller/commands.h"
#include "controller/planned.h"

namespace vesk::controller {

// Resolves what the node would run, then prints either the declaration as JSON or a readable
// account of modules, claims, needs and settings. Both forms get the declaration from the same
// planner, settings and resolution, so they describe the same plan.
Status planCommand(Call& call) {
  FlagSet fs("plan", &call.err);
  bool* files = fs.boolean("files", false, "print the files this node would be given");
  bool* json = fs.boolean("json", false, "print the declaration this node would be sent");
  VESK_ASSIGN_OR_RETURN(auto words, parseAround(fs, call.args));
  if (words.size() != 1) return fail("plan <node> [--files] [--json]");
  const std::string& node = words[0];
  // The declaration is the whole of standard output; what is said along the way goes to err.
  if (*json) call.ctx = withNotices(call.ctx, call.err);
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  VESK_ASSIGN_OR_RETURN(auto planner, plannerFor(call.ctx, *stores));
  VESK_ASSIGN_OR_RETURN(planning::Plan plan, planner->planFor(call.ctx, node));
  // A reference into plan, which therefore has to outlive every use of it below.
  const catalogue::Resolution& r = plan.Resolution;
  if (r.Modules.empty()) {
    call.out << fmt::format("{} is assigned nothing\n", node);
    return {};
  }
  if (*json) {
    VESK_ASSIGN_OR_RETURN(planning::Declaration d, planner->declarationFor(call.ctx, node, plan.Settings, r));
    call.out << planning::DeclarationBody(d, true) << "\n";
    return {};
  }
  call.out << fmt::format("{} would run:\n", node);
  for (const catalogue::Manifest& m : r.Modules) {
    std::string why;
    // A module with no recorded reason is still listed, with an empty second column.
    if (auto it = r.Because.find(m.Module); it != r.Because.end()) why = it->second;
    call.out << fmt::format("  {:<20} {}\n", m.Module, why);
    for (const auto& line : planning::listensLines(m)) call.out << line << "\n";
  }
  for (const auto& u : r.Unhostable) {
    // One line per missing capability, so a module lacking two appears twice.
    for (const auto& capability : u.Missing)
      call.out << fmt::format(
          "  {:<20} not applied — {} needs the capability {} and {} does not have it — this is "
          "the wrong machine, not a missing module\n",
          u.Module, u.Module, quote(capability), node);
  }
  for (const auto& h : r.Claims) call.out << fmt::format("  holds {}, one per {}\n", h.Claim, h.Scope);
  for (const auto& n : r.Needs) call.out << fmt::format("  needs {} from {}, for {}\n", n.Name, n.From, n.For);
  // Needed even without --files, because the resource count comes from the declaration.
  VESK_ASSIGN_OR_RETURN(planning::Declaration d, planner->declarationFor(call.ctx, node, plan.Settings, r));
  for (const auto& [module, layers] : plan.Settings) {
    for (const auto& layer : layers) call.out << fmt::format("  {:<20} settings from {}\n", module, layer.From);
  }
  call.out << fmt::format("\n{} resource(s)\n", d.Resources.size());
  if (*files) {
    for (const auto& resource : d.Resources) {
      const auto& j = resource.get();
      auto content = j.find("content");
      // Resources without text content are passed over here but still counted above, so fewer
      // files than resources may be shown.
      if (content == j.end() || !content->is_string()) continue;
      call.out << fmt::format("\n--- {} ---\n{}", planning::shownAs(resource), content->get<std::string>());
    }
  }
  return {};
}

}  // namespace vesk::controller
