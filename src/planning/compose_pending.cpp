// Until composition is part of this control plane, what needs it says so.
#include "planning/planner.h"

namespace vesk::planning {

namespace {
Error pending() { return Error::make("composing a node's declaration is not built yet"); }
}  // namespace

Result<std::map<std::string, std::string>> Planner::routeNamesInTheVesk(const Context&) { return fail(pending()); }
Result<Declaration> Planner::declarationWith(const Context&, const std::string&, const catalogue::SettingsBy&,
                                             const Generators&, bool, const catalogue::Resolution&) {
  return fail(pending());
}
Result<Declaration> Planner::declarationFor(const Context&, const std::string&, const catalogue::SettingsBy&,
                                            const catalogue::Resolution&) {
  return fail(pending());
}

}  // namespace vesk::planning
