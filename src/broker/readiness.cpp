/*
 * Turns one snapshot of the migration's state into text for a person: the obstacles that still
 * block the move to the new bus, and the steps of the move itself. Both lists are computed from
 * the Readiness passed in and change nothing. They are independent of each other, so the steps can
 * be shown while obstacles remain, with general wording where the address or the holder is not yet
 * known.
 */
#include "broker/readiness.h"

#include <algorithm>

#include "base/text.h"

namespace vesk::broker {

namespace {

// A name counts as lacking both when the map has no entry for it and when its entry is false. With
// names b, a, c and a map of a true, b false, the result is b, c. Sorting keeps the message the
// same whatever order the records came in.
std::vector<std::string> without(const std::vector<std::string>& names, const std::map<std::string, bool>& has) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    auto it = has.find(n);
    if (it == has.end() || !it->second) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// No check returns early, so one call reports every obstacle it finds; an empty result is what
// means ready.
std::vector<std::string> NotReady(const Readiness& r) {
  std::vector<std::string> out;
  if (trimSpace(r.TheBus).empty()) {
    out.emplace_back(
        "nothing names the bus to move to: set VESK_BUS_NATS on the control node to the address the new server "
        "answers on");
  }
  if (!r.ServerStanding) {
    out.emplace_back(
        "no bus is answering at that address. Step 2 of the change raises it beside the one the vesk is on, "
        "carrying nothing — assign the module that holds vesk-broker and push the machine that runs it");
  }
  if (r.Holder.empty()) {
    // Composed accounts are looked at only once there is a holder, because the advice to push
    // needs a machine to name.
    out.emplace_back(
        "no machine holds vesk-broker, so nothing would compose the bus's user list. Assign the module that claims "
        "it");
  } else if (!r.AccountsComposed) {
    out.push_back(
        fmt::format("{} holds vesk-broker and has not been sent the composed user list, so the bus would refuse every "
                    "connection. `push {}`",
                    r.Holder, r.Holder));
  }
  if (auto nodes = without(r.Nodes, r.Credentialled); !nodes.empty()) {
    out.push_back(fmt::format(
        "{} machine(s) have no credential for the new bus and would not come back: {}. Each needs one minted before "
        "the move, not after — after, there is no bus to ask over",
        nodes.size(), joinWords(nodes, ", ")));
  }
  if (auto modules = without(r.Modules, r.ModuleCredentialled); !modules.empty()) {
    out.push_back(fmt::format(
        "{} module(s) have no credential for the new bus: {}. Each keeps serving and stops answering tools and "
        "hearing events until it is issued one",
        modules.size(), joinWords(modules, ", ")));
  }
  return out;
}

std::vector<std::string> WhatMoves(const Readiness& r) {
  std::vector<std::string> out;
  out.push_back(fmt::format("compose the bus's user list and send it to {}",
                            r.Holder.empty() ? "whichever machine holds vesk-broker" : r.Holder));
  out.push_back(fmt::format("move this control plane to {}, and confirm it is heard",
                            trimSpace(r.TheBus).empty() ? "the new bus" : r.TheBus));
  // The caller's list is const and stays in its own order; the copy is sorted so that the steps
  // read the same each time.
  std::vector<std::string> nodes = r.Nodes;
  std::sort(nodes.begin(), nodes.end());
  for (const auto& n : nodes) out.push_back(fmt::format("move {}, and confirm it reports", n));
  if (!r.Modules.empty()) {
    out.push_back(fmt::format("move {} module runtime(s), and confirm each answers", r.Modules.size()));
  }
  out.emplace_back(
      "then unassign the old broker's module: AMQP is not a provision (ADR 0131), and once every machine reports on "
      "the new bus nothing of the vesk speaks to it");
  return out;
}

}  // namespace vesk::broker
