// Declaration holds as a command takes them: the context carries the nodes the command already
// holds, so an act that calls another act never waits for a hold it has itself.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "controller/stores.h"
#include "inventory/holds.h"

namespace vesk::controller {

// A context carrying the holds, and the release of the ones this call took.
struct Holding {
  Context ctx;
  inventory::Release release;
};

// Gives the holds back on every way out.
struct Released {
  inventory::Release release;
  ~Released() {
    if (release) release();
  }
};

// The nodes whose declaration holds the command running under ctx has.
std::set<std::string> heldNodes(const Context& ctx);

// Holds the named nodes that ctx does not hold already (inventory::HoldNodes). With nothing new
// to take: ctx itself and a release that does nothing. Otherwise a child of ctx carrying the
// old and the new names, and a release that gives back only the new ones.
Result<Holding> holdNodes(const Context& ctx, Stores& stores, const std::vector<std::string>& names,
                          inventory::HoldTiming timing = {});

}  // namespace vesk::controller
