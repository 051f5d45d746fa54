// upgrade <module> [roll-out [--together] | record]: what happens when a module's current version
// moves; rollout check: whether the vesk could move to the new bus. And serve's follower of the
// catalogue, which carries the upgrade policies out and re-announces builds on request.
#include "controller/upgrades.h"

#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/text.h"
#include "broker/broker.h"
#include "broker/jetstream.h"
#include "controller/commands.h"
#include "controller/network.h"
#include "controller/planned.h"
#include "envfile/envfile.h"
#include "inventory/assignments.h"
#include "inventory/builds.h"
#include "inventory/bus_users.h"
#include "inventory/nodes.h"
#include "inventory/reports.h"
#include "link/builds.h"
#include "store/pg.h"

namespace vesk::controller {

namespace {

using namespace std::chrono_literals;

// A text shorter than eight characters comes back whole, since substr from 0 stops at the end.
std::string first8(const std::string& s) { return s.substr(0, 8); }

// A store that cannot be reached asks serve to hold the announcement.
Error heldIfAway(const Error& err) { return store::Unreachable(err) ? wrapAfter(link::ErrTryAgain, err.text()) : err; }

// How long rollout check waits for the new bus to answer.
constexpr auto kBusAnswers = 5s;

}  // namespace

// Joins names for a sentence, with no comma before the last: a, b, c gives "a, b and c", and a, b
// gives "a and b". An empty list gives the word "nothing", so callers that need other wording test
// for empty first.
std::string readableList(const std::vector<std::string>& names) {
  if (names.empty()) return "nothing";
  if (names.size() == 1) return names[0];
  std::vector<std::string> head(names.begin(), names.end() - 1);
  return joinWords(head, ", ") + " and " + names.back();
}

std::string sayUpgrade(const std::string& module, const inventory::Upgrade& upgrade) {
  // RollOut is tested first because Together only matters when versions are rolled out.
  if (!upgrade.RollOut)
    return fmt::format("when {} moves, the vesk records it and the machines running it are reported as behind", module);
  if (upgrade.Together)
    return fmt::format("when {} moves, every machine running it is sent the new version together", module);
  return fmt::format(
      "when {} moves, the machines running it are sent the new version one at a time, stopping at the first that fails",
      module);
}

// Splits captured output so that each call of log_ gets one trimmed line; blank lines, which only
// space the text out for a person, are dropped.
void Following::logLines(const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    line = trimSpace(line);
    if (!line.empty()) log_(line);
  }
}

// Collects what sendTo writes and logs it before returning, so the output of a failed send reaches
// the log as well.
Status Following::send(const Context& ctx, const std::vector<std::string>& nodes) {
  std::ostringstream said;
  Status s = sendTo(ctx, stores_, nodes, said);
  logLines(said.str());
  return s;
}

// Carries out a module's policy once its current version has moved. The policy and the running
// machines are both read before anything is logged or sent, so an unreachable store at that point
// turns into ErrTryAgain with nothing half done. Errors from the sending itself are returned as
// they are, without that conversion.
Status Following::Upgraded(const Context& ctx, const std::string& module, const std::string& commit,
                           const std::string& previous) {
  inventory::Inventory& inv = stores_.Inventory();
  auto policy = inventory::UpgradeOf(ctx, inv, module);
  if (!policy) return fail(heldIfAway(policy.error()));
  auto running = inventory::Running(ctx, inv, module);
  if (!running) return fail(heldIfAway(running.error()));
  // The module and commit are a catalogue's words: quoted in the log.
  const std::string moved = quote(first8(commit)), named = quote(module);
  // Tested before the policy, because with no machines there is nothing to send or to report as
  // behind.
  if (running->empty()) {
    log_(fmt::format("{} moved to {}; no machine runs it", named, moved));
    return {};
  }
  const std::string who = readableList(*running);
  if (!policy->RollOut) {
    log_(fmt::format(
        "{} moved to {}; {} {} behind it, and this vesk records upgrades rather than rolling them out — `push "
        "--behind` when you want them",
        named, moved, who, running->size() == 1 ? "is" : "are"));
    return {};
  }
  if (policy->Together) {
    log_(fmt::format("{} moved to {}; sending {} together", named, moved, who));
    return send(ctx, *running);
  }
  log_(fmt::format("{} moved to {}; sending {} one at a time", named, moved, who));
  return oneAtATime(ctx, module, commit, *running);
}

// Sends to the nodes in the order given and stops at the first failure. With Wait above zero, a
// node must also report the new version applied before the next one is sent to; with Wait at zero,
// a successful send is enough to go on.
Status Following::oneAtATime(const Context& ctx, const std::string& module, const std::string& commit,
                             const std::vector<std::string>& nodes) {
  const bool waiting = Wait > Duration::zero();
  std::vector<std::string> upgraded;  // with a wait: the machines that applied the new version
  // Silent without a wait, because then only the sending is known, not whether a machine applied
  // the version.
  auto sayWhoHasIt = [&] {
    if (!waiting) return;
    if (upgraded.empty()) {
      log_(fmt::format("no machine has the new version of {}", module));
    } else {
      log_(fmt::format("{} {} the new version of {}", readableList(upgraded), upgraded.size() == 1 ? "has" : "have",
                       module));
    }
  };
  std::vector<std::string> sent;  // the machines the new version was sent to
  for (const std::string& node : nodes) {
    // Reports recorded from here on are about this send.
    Result<TimePoint> since = waiting ? inventory::StoreNow(ctx, stores_.Inventory()) : Result<TimePoint>(TimePoint{});
    // The time is taken from the store and before the send, so a report that arrives while the
    // send is still running counts. If the time cannot be read, nothing is sent to this node and
    // the roll-out stops here.
    Status s = since ? send(ctx, {node}) : Status(fail(since.error()));
    if (s) sent.push_back(node);
    if (s && waiting) {
      // The digest is read after the send, so the wait is for what this node has just been sent.
      // Dereferencing since is valid here because s is only good when the time was read.
      s = [&]() -> Status {
        VESK_ASSIGN_OR_RETURN(std::string digest, inventory::Outstanding(ctx, stores_.Inventory(), node));
        std::ostringstream said;
        Status applied = waitForApplied(ctx, stores_.Inventory(), node, digest, *since, Wait, said, 500ms, Pause);
        logLines(said.str());
        return applied;
      }();
    }
    // A node sent to but not confirmed counts as sent, so unsent starts right after the sent ones.
    // With nodes a, b, c: if the send to b fails, sent is a and unsent is b, c; if b takes the
    // send but does not apply it, sent is a, b, unsent is c, and upgraded is still only a.
    if (!s) {
      std::vector<std::string> unsent(nodes.begin() + static_cast<std::ptrdiff_t>(sent.size()), nodes.end());
      log_(fmt::format("{}'s new version was sent to {}, and not to {}", module,
                       sent.empty() ? "no machine" : readableList(sent), readableList(unsent)));
      sayWhoHasIt();
      return fail(wrap(s.error(), "{} did not take {}, so the machines after it were left alone", node, module));
    }
    upgraded.push_back(node);
  }
  sayWhoHasIt();
  return {};
}

// Builds the announcements for serve to repeat on request. The store's address is worked out once
// and used for every build, so one answer never mixes two addresses.
Result<std::vector<link::Announcement>> Following::Announceable(const Context& ctx) {
  VESK_ASSIGN_OR_RETURN(auto builds, inventory::Announceable(ctx, stores_.Inventory()));
  std::vector<link::Announcement> out;
  // Returning early spares making a planner, and failing on one, when there is nothing to
  // announce.
  if (builds.empty()) return out;
  VESK_ASSIGN_OR_RETURN(std::string store, whereTheStoreIs(ctx, stores_));
  for (const auto& b : builds) {
    link::Announcement a;
    a.Module = b.Module;
    a.Commit = b.Commit;
    a.Repository = b.Repository;
    a.Path = b.Path;
    a.Ref = b.Ref;
    a.Against = b.Against;
    a.Manifest = link::RoutedManifest(b.Manifest, b.Made, store);
    a.Made = link::RoutedArtifacts(b.Made, store);
    out.push_back(std::move(a));
  }
  return out;
}

// Gives the artifact store's address as host:port, or an empty string when no node provides one.
// Nodes with a known network address are tried first; only then is the search widened to every
// node.
Result<std::string> whereTheStoreIs(const Context& ctx, Stores& stores) {
  VESK_ASSIGN_OR_RETURN(auto planner, plannerFor(ctx, stores));
  const auto& where = planner->whereEveryoneIs();
  std::set<std::string> on;
  for (const auto& [node, _] : where) on.insert(node);
  VESK_ASSIGN_OR_RETURN(auto onNetwork, artifactStoreOnNetwork(*planner, on));
  if (onNetwork) {
    // Falls through to the wider search when the node found has no address in the map.
    if (auto it = where.find(onNetwork->first); it != where.end()) return it->second + ":" + onNetwork->second;
  }
  std::set<std::string> everyone;
  for (const auto& n : planner->snapshot().nodes()) everyone.insert(n.Name);
  VESK_ASSIGN_OR_RETURN(auto anywhere, artifactStoreOnNetwork(*planner, everyone));
  if (anywhere) return "127.0.0.1:" + anywhere->second;
  return std::string();
}

// Gathers the facts that rollout check reports, and judges none of them: WhatMoves and NotReady do
// that from the result. It changes nothing in the inventory, and any failed read ends it, so a
// partly filled answer is never returned.
Result<broker::Readiness> readinessOf(const Context& ctx, inventory::Inventory& inv) {
  broker::Readiness r;
  VESK_ASSIGN_OR_RETURN(std::string bus, envfile::Placed(broker::kNATSVariable));
  // A blank setting counts as unset: TheBus stays empty and no connection is tried. A bus that
  // does not answer is a finding in ServerStanding, not an error.
  if (!trimSpace(bus).empty()) {
    // The bare address: a credential in the setting is neither used here nor shown.
    r.TheBus = broker::BareAddress(bus);
    r.ServerStanding = broker::Answers(r.TheBus, kBusAnswers).has_value();
  }
  VESK_ASSIGN_OR_RETURN(auto users, inventory::BusUsers(ctx, inv));
  VESK_ASSIGN_OR_RETURN(auto catalogued, inventory::Catalogue(ctx, inv));
  VESK_ASSIGN_OR_RETURN(auto nodes, inventory::Nodes(ctx, inv));
  for (const auto& n : nodes) {
    r.Nodes.push_back(n.Name);
    // Bus users are looked up by a naming rule: "node." and the name for a machine, the node name,
    // a dot and the module for a module. Module m on node a is listed as a/m but looked up as a.m.
    r.Credentialled[n.Name] = users.contains("node." + n.Name);
    VESK_ASSIGN_OR_RETURN(auto assigned, inventory::Assigned(ctx, inv, n.Name));
    for (const std::string& module : assigned) {
      auto it = catalogued.find(module);
      // An assigned module that is not in the catalogue has no manifest to judge by, so it is
      // passed over.
      if (it == catalogued.end()) continue;
      const catalogue::Manifest& m = it->second;
      // Both parts are needed: the module must have bus users and claim the seat. Its node becomes
      // the holder, and the accounts count as composed once something non-blank is outstanding for
      // that node.
      if (!m.BusUsers.empty() && m.ClaimsSeat("vesk-broker")) {
        r.Holder = n.Name;
        VESK_ASSIGN_OR_RETURN(std::string sent, inventory::Outstanding(ctx, inv, n.Name));
        r.AccountsComposed = !trimSpace(sent).empty();
      }
      // A module that declares none of these is left out, so it is not reported as lacking a
      // credential.
      if (!m.Emits.empty() || !m.Consumes.empty() || !m.Tools.empty() || !m.DefinesSeats.empty() || !m.Uses.empty() ||
          !m.Claims.empty()) {
        const std::string name = n.Name + "/" + module;
        r.Modules.push_back(name);
        r.ModuleCredentialled[name] = users.contains(n.Name + "." + module);
      }
    }
  }
  return r;
}

// With one word this shows the module's policy; with a second word it sets the policy first. The
// words are checked before the stores are opened, so a mistyped command touches nothing.
Status upgradeCommand(Call& call) {
  FlagSet fs("upgrade", &call.err);
  bool* together = fs.boolean("together", false, "send every machine running it at once, instead of one after another");
  VESK_ASSIGN_OR_RETURN(auto words, parseAround(fs, call.args));
  if (words.empty() || words.size() > 2) return fail("upgrade <module> [roll-out|record] [--together]");
  const std::string& module = words[0];
  std::optional<inventory::Upgrade> setting;
  if (words.size() == 2) {
    if (words[1] == "roll-out") {
      setting = inventory::Upgrade{true, *together};
    } else if (words[1] == "record") {
      if (*together) {
        return fail(
            "`--together` says how to roll out, so it cannot be given with `record`, which is the choice not to");
      }
      setting = inventory::Upgrade{false, false};
    } else {
      return fail(errorf("upgrade <module> roll-out|record — not {}", quote(words[1])));
    }
  }
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  inventory::Inventory& inv = stores->Inventory();
  if (setting) {
    VESK_TRY(inventory::SetUpgradeOf(call.ctx, inv, module, *setting));
  } else if (auto source = inventory::SourceOf(call.ctx, inv, module); !source) {
    // The policy of a module the vesk does not hold would be a made-up answer.
    if (is(source.error(), inventory::ErrNoSuchModule))
      return fail(errorf("this vesk holds no module called {}", module));
    return fail(source.error());
  }
  // Read back from the store even after a change, so the sentence printed describes what is held
  // rather than what was asked for.
  VESK_ASSIGN_OR_RETURN(inventory::Upgrade now, inventory::UpgradeOf(call.ctx, inv, module));
  call.out << sayUpgrade(module, now) << "\n";
  return {};
}

// Prints the readiness report. Being not ready is an answer, so the command still succeeds then;
// it fails only on wrong words or when the facts cannot be read.
Status rolloutCommand(Call& call) {
  const auto& a = call.args;
  if (a.size() == 1 && (a[0] == "--confirm" || a[0] == "-confirm")) {
    return fail(
        "the rollout itself is not built yet: `rollout check` answers whether it could run, and what is missing. "
        "Moving every node at once is the one step with nothing to inspect afterwards, so it is not being written "
        "before the check it depends on has been run against a real vesk");
  }
  if (a.size() != 1 || a[0] != "check") return fail("rollout check | rollout --confirm");
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  VESK_ASSIGN_OR_RETURN(broker::Readiness r, readinessOf(call.ctx, stores->Inventory()));
  std::ostream& out = call.out;
  out << "the bus this vesk would move to\n";
  if (r.TheBus.empty()) {
    out << fmt::format("  nothing names one ({} is unset)\n", broker::kNATSVariable);
  } else {
    out << fmt::format("  {} — {}\n", r.TheBus, r.ServerStanding ? "answering" : "not answering");
  }
  out << "\nwhat would move\n";
  for (const auto& step : broker::WhatMoves(r)) out << "  " << step << "\n";
  out << "\n";
  auto missing = broker::NotReady(r);
  if (missing.empty()) {
    out << "nothing is missing: this vesk could move its bus.\n\n"
           "Read `what would move` above once more before running it. Every node moves at the\n"
           "same moment and there is no half-moved state to look at afterwards.\n";
    return {};
  }
  out << fmt::format("not ready — {} thing(s) to do first:\n", missing.size());
  for (size_t i = 0; i < missing.size(); ++i) out << fmt::format("  {}. {}\n", i + 1, missing[i]);
  return {};
}

}  // namespace vesk::controller
