// Declaration holds: only one act at a time, in any process, composes or sends a given node's
// declaration. A hold is a PostgreSQL session advisory lock, kept on a connection of its own.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "inventory/inventory.h"

namespace vesk::inventory {

inline const Error ErrNodeBusy = Error::fixed("another act is composing or sending that node's declaration");

// How long HoldNodes waits for a busy node, and how often it looks again.
inline constexpr std::chrono::milliseconds HoldWaitFor = std::chrono::minutes(2);
inline constexpr std::chrono::milliseconds HoldPoll{250};

struct HoldTiming {
  std::chrono::milliseconds waitFor = HoldWaitFor;
  std::chrono::milliseconds poll = HoldPoll;
};

// Gives back what a hold took. It may be called any number of times, from any thread; only the
// first call does anything. Letting the last copy go without calling it gives the holds back too.
using Release = std::function<void()>;

// The text whose PostgreSQL hashtext is the advisory-lock key of the node's declaration hold.
std::string HoldKey(const std::string& node);

// Holds every named node's declaration, all or none, taking them in name order (so two acts
// never deadlock on each other) on one dedicated connection. A busy node is waited for, looking
// again every `poll`, until `waitFor` has passed: then ErrNodeBusy naming the node and the
// wait. Cancelling ctx ends the wait with its error. No names: a release that does nothing.
Result<Release> HoldNodes(const Context& ctx, Inventory& inv, std::vector<std::string> names, HoldTiming timing = {});

}  // namespace vesk::inventory
