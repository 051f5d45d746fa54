// take <node> <module> | converge <node> [--yes <digest>] [--filter nftables] | adopt <node>:
// cutting an adopted machine over one module at a time, converging it once everything is
// taken, and returning it to adopted.
#include <time.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/flags.h"
#include "catalogue/adoption.h"
#include "catalogue/firewall.h"
#include "controller/adoption.h"
#include "controller/commands.h"
#include "controller/holds.h"
#include "controller/network.h"
#include "controller/sending.h"
#include "inventory/adoption.h"
#include "inventory/assignments.h"
#include "inventory/modules.h"
#include "inventory/nodes.h"
#include "inventory/reports.h"
#include "inventory/tunnels.h"

namespace vesk::controller {

namespace {

// Sizes are in bytes: a key of 8 is shown whole, one of 9 becomes its first 8 and an ellipsis.
std::string shortKey(const std::string& key) { return key.size() > 8 ? key.substr(0, 8) + "…" : key; }

std::string upper(std::string s) {
  // The cast to unsigned char is required: std::toupper is undefined for a negative char, which a
  // byte above 0x7f can be.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The node sent its declaration at once; what the message says either way.
Said sentAfter(const Context& ctx, Stores& stores, const std::string& node, std::string message,
               std::string_view whenSent) {
  // What sendTo writes is collected here and dropped, so the caller's message is the only text
  // shown; the status alone picks the wording.
  std::ostringstream sending;
  Status s = sendTo(ctx, stores, {node}, sending);
  // The callers have already recorded their change when this runs, so a failed send keeps their
  // message, adds the command that repeats the send, and returns the error beside it.
  if (!s) return {message + "\n  and it could not be sent: run `push " + node + "`", s.error()};
  message += "\n  sent: ";
  message += whenSent;
  return {std::move(message), std::nullopt};
}

adoption::Held heldFrom(const link::Held& h) {
  adoption::Held out{h.ID, h.Module, h.Kind, h.Target, std::nullopt, h.Changed, h.Kept};
  // A default TimePoint counts as no time given and stays nullopt, so it is not passed on as a
  // real moment.
  if (h.Since != TimePoint{}) out.Since = h.Since;
  return out;
}

adoption::Reach reachFrom(const link::Reach& r) {
  return adoption::Reach{r.Protocol, r.Address, r.Port, r.By, r.Published, r.ContainerPort};
}

}  // namespace

std::string localSeconds(TimePoint t) { return formatLocal(t, "%Y-%m-%d %H:%M:%S"); }

// Records the module as taken while holding the node, then describes what the node holds for it.
// Nothing is sent from here: the cutover waits for the operator's push. An error before Take comes
// with an empty message.
Said takeAct(const Context& ctx, Stores& stores, const std::string& node, const std::string& module) {
  auto holding = holdNodes(ctx, stores, {node});
  if (!holding) return {"", holding.error()};
  Released released{holding->release};
  // From here on the work uses the context that came with the hold, not the caller's ctx.
  const Context& held = holding->ctx;
  inventory::Inventory& inv = stores.Inventory();

  auto assigned = inventory::Assigned(held, inv, node);
  if (!assigned) return {"", assigned.error()};
  if (std::find(assigned->begin(), assigned->end(), module) == assigned->end()) {
    // A module that runs here only because another needs it is taken with an assignment.
    if (auto planner = plannerFor(held, stores)) {
      // A planner or plan that fails is passed over, because this lookup only serves to explain
      // the refusal better. Control then falls through to Take, whose own result decides.
      if (auto plan = (*planner)->planFor(held, node)) {
        const auto& r = plan->Resolution;
        bool runs = std::any_of(r.Modules.begin(), r.Modules.end(),
                                [&](const catalogue::Manifest& m) { return m.Module == module; });
        auto because = r.Because.find(module);
        // Both are needed: the module is in the resolved plan, and the plan has a reason to quote.
        // Otherwise Take gives the answer.
        if (runs && because != r.Because.end()) {
          return {"", wrapAfter(inventory::ErrNotAssigned,
                                fmt::format("{} runs on {} because {} — assign it to {} to take it", module, node,
                                            because->second, node))};
        }
      }
    }
  }
  if (Status s = inventory::Take(held, inv, node, module); !s) return {"", s.error()};

  std::string message = fmt::format("{} is taken on {}", module, node);
  auto report = inventory::AdoptionOf(held, inv, node);
  // The taking is already recorded at this point, so a failure to read the report returns the
  // message together with the error.
  if (!report) return {message, report.error()};
  std::vector<std::string> lines;
  for (const auto& h : report->Held) {
    if (h.Module == module) lines.push_back("  " + h.text());
  }
  if (!lines.empty()) {
    message += "; the next push replaces what the node found and holds for it:\n" + joinWords(lines, "\n");
  }
  message += fmt::format("\n  run `push {}` to cut it over", node);
  return {message, std::nullopt};
}

// Writes only the adopted flag and then sends the node its declaration. The list of taken modules
// is not touched, which is why a later converge does not start from nothing.
Said adoptAct(const Context& ctx, Stores& stores, const std::string& node) {
  auto holding = holdNodes(ctx, stores, {node});
  if (!holding) return {"", holding.error()};
  Released released{holding->release};
  const Context& held = holding->ctx;
  inventory::Inventory& inv = stores.Inventory();
  auto row = inventory::NodeByName(held, inv, node);
  if (!row) return {"", row.error()};
  // Refused before any write, so repeating the command neither sets the flag again nor sends
  // again.
  if (row->Adopted) return {"", errorf("{} is adopted already", node)};
  if (Status s = inventory::SetAdopted(held, inv, node, true); !s) return {"", s.error()};
  return sentAfter(held, stores, node, fmt::format("{} is adopted; what was taken on it stays taken", node),
                   "the host unloads the vesk's filter and enables the firewall it found");
}

// Preview and act share one path. Without yes, the steps up to 10 only read, and the preview is
// returned. With yes, the same steps run again under the hold, the preview is built afresh, and
// its digest must equal the one the operator names before anything is written. Errors found before
// the preview exists carry an empty message; later ones carry the preview text, so the operator
// sees what was refused.
Said convergeAct(const Context& ctx, Stores& stores, const std::string& node, bool yes, const std::string& digest,
                 const std::string& filterGiven) {
  const std::string filter = filterGiven.empty() ? "nftables" : filterGiven;
  inventory::Inventory& inv = stores.Inventory();

  // 1. The act holds the node throughout; the preview takes no hold.
  Holding holding{ctx, [] {}};
  if (yes) {
    auto h = holdNodes(ctx, stores, {node});
    if (!h) return {"", h.error()};
    holding = std::move(*h);
  }
  // This must follow the assignment above: made earlier, it would be given the empty release that
  // belongs to the preview.
  Released released{holding.release};
  const Context& c = holding.ctx;

  // 2, 3. An adopted node whose account is of the machine as it is.
  auto row = inventory::NodeByName(c, inv, node);
  if (!row) return {"", row.error()};
  if (!row->Adopted) return {"", errorf("{} is converged already; there is nothing to flip", node)};
  auto doing = inventory::DoingOf(c, inv, node);
  if (!doing) return {"", doing.error()};
  auto sent = inventory::Outstanding(c, inv, node);
  if (!sent) return {"", sent.error()};
  auto report = inventory::AdoptionOf(c, inv, node);
  if (!report) return {"", report.error()};
  // The node must be working from a declaration, and it must be the one last sent. The emptiness
  // test keeps two empty values from counting as agreement.
  const bool current = *doing && !sent->empty() && (*doing)->Declared == *sent;
  // Returning when At is missing is also what allows the later steps to dereference report->At
  // without a check of their own.
  if (!current || !report->At) {
    return {"", errorf("{} has not reported on the declaration it was last sent, so what it says is reachable may "
                       "not be the machine as it is: run `push {} --wait 2m` and converge once it has applied",
                       node, node)};
  }

  // 4. What it runs now.
  auto remembered = inventory::Assigned(c, inv, node);
  // This list is kept to be compared with a second reading in step 11, just before the writes
  // begin.
  if (!remembered) return {"", remembered.error()};
  // The preview only reads: it makes nothing a push would make.
  auto planner = yes ? plannerFor(c, stores) : readingPlanner(c, stores);
  if (!planner) return {"", planner.error()};
  auto plan = (*planner)->planFor(c, node);
  if (!plan) return {"", plan.error()};
  std::set<std::string> planned;
  // The set comes from the resolution, so it also holds modules that run only because another
  // needs them. The container check, the filter check and the list to take all rely on that.
  for (const catalogue::Manifest& m : plan->Resolution.Modules) planned.insert(m.Module);

  // 5. Found containers are taken one by one, never by the flip.
  std::vector<std::string> blocking;
  for (const auto& h : report->Held) {
    // A container found for a module outside the plan does not block, and neither does anything
    // held of another kind; those still reach the preview through HeldItems.
    if (h.Kind != "container" || !planned.contains(h.Module)) continue;
    blocking.push_back(fmt::format("  {} holds the found container {} — take {} {} once its data has moved", h.Module,
                                   h.Target, node, h.Module));
  }
  if (!blocking.empty()) {
    // Sorted so that the same set of containers gives the same message whatever order the report
    // lists them in.
    std::sort(blocking.begin(), blocking.end());
    return {"", errorf("{} still holds what it found, and a service is taken on its own, never by the flip:\n{}", node,
                       joinWords(blocking, "\n"))};
  }

  // 6. Peers of a tunnel it took over that have not enrolled would be cut off.
  auto tunnel = inventory::AdoptedTunnel(c, inv);
  if (!tunnel) return {"", tunnel.error()};
  // Only the hub of a tunnel that has really been taken over is checked; for any other node the
  // peers are not read at all.
  if (tunnel->Hub == node && tunnel->TakenOver) {
    auto carried = inventory::CarriedPeers(c, inv);
    if (!carried) return {"", carried.error()};
    for (const auto& p : *carried) {
      if (!p.EnrolledAs.empty()) continue;
      // The list is empty when this step starts, since step 5 returns if it put anything in it, so
      // the two messages cannot mix.
      blocking.push_back(fmt::format("  {} at {}", "a peer of the tunnel (" + shortKey(p.PublicKey) + ")", p.Address));
    }
    if (!blocking.empty()) {
      return {"", errorf("{} carries peers of the tunnel it took over that have not enrolled, and converging would cut "
                         "them off — enrol each first (`overlay show` says which are enrolled):\n{}",
                         node, joinWords(blocking, "\n"))};
    }
  }

  // 7. The module that loads the vesk's filter.
  const auto& cat = (*planner)->snapshot().catalogue();
  // The lookup uses the planner's own snapshot, the same planner that made the plan.
  auto filterModule = cat.find(filter);
  if (filterModule == cat.end()) {
    return {"",
            wrapAfter(inventory::ErrNoSuchModule,
                      fmt::format("{} — converging assigns it to load the vesk's filter; name another with --filter",
                                  filter))};
  }
  // A module that exists but loads no filter gets its own error, apart from the unknown name
  // above, so the operator knows whether to correct the spelling or the choice.
  if (!filterModule->second.Filtering) {
    return {"", errorf("{} loads no filter of the vesk's; name a module that does with --filter", filter)};
  }

  // 8. The firewall the converged node would have.
  auto gens = generators(c, inv, **planner);
  if (!gens) return {"", gens.error()};
  // Settings and resolution both come from the plan made in step 4, so the rules derived below
  // describe the same modules the preview lists.
  auto with = (*planner)->renderingFor(c, node, plan->Settings, *gens, false, plan->Resolution);
  if (!with) return {"", with.error()};
  auto rules = catalogue::RulesOf(plan->Resolution, *with);
  if (!rules) return {"", rules.error()};
  adoption::DerivedFilter derived{*rules, with->Foundation, with->Vesk, !plan->Resolution.PublicDomain.empty()};
  auto taken = inventory::Taken(c, inv, node);
  if (!taken) return {"", taken.error()};
  const std::set<std::string> takenSet(taken->begin(), taken->end());
  // Tested against the plan and not the assignments: a filter module that runs because another
  // needs it counts as present, and step 12 then assigns nothing.
  const bool filterAssigned = planned.contains(filter);

  // 9, 10. The preview and its digest.
  std::set<std::string> toTake;
  for (const auto& m : planned) {
    if (!takenSet.contains(m)) toTake.insert(m);
  }
  // With dns and web planned, web taken and an unplanned filter nftables, the set becomes dns and
  // nftables. Being a std::set, it reaches the preview in name order without duplicates.
  if (!filterAssigned && !takenSet.contains(filter)) toTake.insert(filter);
  adoption::PreviewOf of;
  of.Node = node;
  of.ReportedAt = localSeconds(*report->At);
  of.Reachable = report->Reachable;
  of.HeldItems = report->Held;
  of.Firewall = report->Firewall;
  of.ToTake.assign(toTake.begin(), toTake.end());
  of.FilterModule = filter;
  of.FilterAssigned = filterAssigned;
  const adoption::Preview preview = adoption::MakePreview(of, derived);
  const std::string shown = preview.Text + "\n\n  preview " + preview.Digest;
  // The preview ends here, before the freshness and digest checks, so an old account can still be
  // looked at but not acted on.
  if (!yes) {
    return {shown + fmt::format("\n\nNothing has changed. Run `converge {} --yes {}` to do it.", node, preview.Digest),
            std::nullopt};
  }

  // 11. The act acts only on the account and the preview the operator saw.
  bool reachable = std::any_of(report->Reachable.begin(), report->Reachable.end(),
                               [](const adoption::Reach& r) { return !adoption::Loopback(r.Address); });
  // Loopback addresses do not count, so an account that lists nothing else is refused just like an
  // empty one.
  if (!reachable) {
    return {shown, errorf("{} says nothing is reachable on it, which no machine that is up ever is: its account looks "
                          "partial — whatever reads what is listening, or what the container runtime publishes, did "
                          "not answer. Fix that on the machine and run `push {} --wait 2m`, then preview again",
                          node, node)};
  }
  // Rounded to the nearest second, and the limit itself still passes: an age 0.4 seconds over
  // reportFreshFor rounds down to it and is accepted, 0.6 over is not.
  auto age = std::chrono::round<std::chrono::seconds>(std::chrono::system_clock::now() - *report->At);
  if (age > reportFreshFor) {
    return {shown, errorf("{} last said what is reachable on it {} ago, and the flip acts only on an account newer "
                          "than {}: wait for its next report, or run `push {} --wait 2m`, then preview again",
                          node, formatDuration(age), formatDuration(reportFreshFor), node)};
  }
  // convergeCommand sets yes only when a digest was given, so this serves callers that pass yes on
  // its own.
  if (digest.empty()) {
    return {shown, errorf("converging {} acts on the preview you saw: name its digest, `converge {} --yes {}`, once "
                          "you have read it",
                          node, node, preview.Digest)};
  }
  // The digest is compared with a preview computed under the hold, so a mismatch returns the new
  // text and the new digest together, ready to be read and named.
  if (digest != preview.Digest) {
    return {shown, errorf("what converging {} would do has changed since preview {} (it is now {}): read the preview "
                          "above, and run `converge {} --yes {}` if it is what you want",
                          node, digest, preview.Digest, node, preview.Digest)};
  }
  auto now = inventory::Assigned(c, inv, node);
  if (!now) return {shown, now.error()};
  // Converge is given only the node, not the set that was previewed, so a module assigned since
  // step 4 would be taken unseen if this comparison were dropped.
  if (*now != *remembered) {
    return {shown, errorf("what {} runs changed while this was converging (it is now {}): the flip takes every module "
                          "on the node, so read the preview again",
                          node, joinWords(*now, ", "))};
  }

  // 12. The filter module, assigned when it is not, and undone when the node cannot run it.
  if (!filterAssigned) {
    auto fresh = inventory::Assign(c, inv, node, filter);
    if (!fresh) return {shown, fresh.error()};
    // The plan from step 4 predates the assignment, so a new planner is made to find out whether
    // the node can run the filter module along with the rest.
    auto again = plannerFor(c, stores);
    Status runs = again ? Status{} : Status{fail(again.error())};
    if (runs) {
      auto p = (*again)->planFor(c, node);
      if (!p) runs = fail(p.error());
    }
    if (!runs) {
      // Undone only when this call made the assignment; one that existed already is left in place.
      // If the undo fails, its error is returned in place of the planning error, because the
      // assignment then remains.
      if (*fresh) {
        if (Status undone = inventory::Unassign(c, inv, node, filter); !undone) return {shown, undone.error()};
      }
      return {shown, wrap(runs.error(), "{} cannot run {}, so it was not converged", node, filter)};
    }
  }

  // 13. The flip, then the node is told.
  auto took = inventory::Converge(c, inv, node);
  if (!took) return {shown, took.error()};
  std::string message = shown + fmt::format("\n\n{} is converged", node);
  if (!took->empty()) message += "; took " + joinWords(*took, ", ");
  // A failed send does not undo the flip: the node stays recorded as converged and the message
  // says to push.
  return sentAfter(c, stores, node, std::move(message),
                   "the host loads the vesk's filter and disables the firewall it found");
}

// Stores the two parts of a node's report separately. The account is written first, and an error
// there returns before the tunnel is recorded.
Status RecordAdoptionReport(const Context& ctx, inventory::Inventory& inv, const std::string& nodeID,
                            const link::Report& report) {
  // A report with all three parts empty writes nothing, so it does not replace an earlier account.
  // When one part has content, all three are passed on together, empty ones included.
  if (!report.Held.empty() || !report.Firewall.empty() || !report.Reachable.empty()) {
    std::vector<adoption::Held> held;
    for (const auto& h : report.Held) held.push_back(heldFrom(h));
    std::vector<adoption::Reach> reachable;
    for (const auto& r : report.Reachable) reachable.push_back(reachFrom(r));
    VESK_TRY(inventory::RecordAdoption(ctx, inv, nodeID, held, report.Firewall, reachable));
  }
  if (report.Tunnel) {
    const link::CarriedTunnel& t = *report.Tunnel;
    inventory::Carried carried{t.Interface, t.Port, t.Range, t.Peers, t.State, t.Note, t.Kept, std::nullopt};
    VESK_TRY(inventory::RecordCarriedTunnel(ctx, inv, nodeID, carried));
  }
  return {};
}

// Lets plain printable ASCII through as it is and quotes everything else, so text from a machine
// cannot break the line or send control codes to the terminal. For example, eth0 stays bare, while
// a value with a newline is quoted.
std::string reportedText(std::string_view text) {
  for (char c : text) {
    // Bytes above 0x7f are caught whichever way char is signed: as negative values they are below
    // 0x20, as unsigned ones above 0x7e.
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return quote(text);
  }
  return std::string(text);
}

// Builds the node's adoption status from several inventory reads. A converged node gets one line,
// and an adopted one that has not reported stops after its mode and taken modules. A failed read
// returns the error and no partial text.
Result<std::string> adoptionLines(const Context& ctx, inventory::Inventory& inv, const inventory::Node& node) {
  if (!node.Adopted) return std::string("  mode              converged\n");
  std::string o;
  o += fmt::format("  mode              adopted since {}\n",
                   node.AdoptedSince ? localSeconds(*node.AdoptedSince) : std::string("an unknown time"));
  VESK_ASSIGN_OR_RETURN(auto taken, inventory::Taken(ctx, inv, node.Name));
  o += fmt::format("  taken             {}\n", taken.empty() ? std::string("nothing yet") : joinWords(taken, ", "));
  VESK_ASSIGN_OR_RETURN(auto report, inventory::AdoptionOf(ctx, inv, node.Name));
  // The closing line dereferences report.At, so this return has to stay ahead of it.
  if (!report.At) return o + "  it has not yet said what it found\n";
  // The firewall is a machine's text of many lines: always quoted, on one line.
  o += fmt::format("  firewall found    {}\n", report.Firewall.empty() ? "none reported" : quote(report.Firewall));

  auto tunnel = inventory::TunnelOf(ctx, inv, node.Name);
  // Having no tunnel is an ordinary state and just leaves the section out; any other error ends
  // the whole listing.
  if (!tunnel && !is(tunnel.error(), inventory::ErrNoTunnel)) return fail(tunnel.error());
  if (tunnel) {
    o += fmt::format("  tunnel found      {} on port {}, {} in {}, {} peer(s)\n", reportedText(tunnel->Interface),
                     tunnel->Port, reportedText(tunnel->Address), reportedText(tunnel->Range), tunnel->Peers.size());
    VESK_ASSIGN_OR_RETURN(auto carried, inventory::CarriedTunnelOf(ctx, inv, node.Name));
    // The blank label puts the text in column 20 (2 + 17 + 1), level with the values of the
    // labelled lines.
    auto line = [&](const std::string& text) { o += fmt::format("  {:<17} {}\n", "", text); };
    if (!carried) {
      line("not yet taken over — the node has not said so");
    } else {
      // A report that leaves the interface unnamed falls back to the name of the tunnel that was
      // found.
      const std::string iface = reportedText(carried->Interface.empty() ? tunnel->Interface : carried->Interface);
      if (carried->State == "taken") {
        line(
            fmt::format("taken over: {} is down and disabled, never flushed; the vesk's interface runs with its key, "
                        "port and {} peer(s)",
                        iface, carried->Peers));
      } else if (carried->State == "down") {
        line(
            fmt::format("TUNNEL DOWN: {} is stopped and the vesk's interface is not up — the peers reach nothing. On "
                        "the machine: systemctl start {}",
                        iface, "wg-quick@" + iface));
      } else {
        // Every state other than "taken" and "down" lands here, including one this code does not
        // know, so an unfamiliar report is not shown as a completed takeover.
        line(fmt::format("NOT taken over: {} is still the interface the peers reach", iface));
      }
      if (!carried->Note.empty()) line(reportedText(carried->Note));
      if (!carried->Kept.empty()) line("its configuration's original kept at " + reportedText(carried->Kept));
    }
  }

  if (report.Held.empty()) o += "  holding           nothing found\n";
  for (const auto& h : report.Held) {
    // The kind is padded to 11 so that the target also begins in column 20 (8 + 11 + 1); a longer
    // kind pushes it to the right.
    std::string l = fmt::format("  holds {:<11} {}  {}, for {}", reportedText(h.Kind), reportedText(h.Target),
                                reportedText(h.ID), reportedText(h.Module));
    // Capitals are applied before quoting, so that escapes added by the quoting keep their case.
    if (!h.Changed.empty()) l += "  — " + reportedText(upper(h.Changed)) + " by something other than the vesk";
    o += l + "\n";
    if (!h.Kept.empty()) o += fmt::format("  {:<17} original kept at {}\n", "", reportedText(h.Kept));
  }
  o += fmt::format("  as of             {}\n", localSeconds(*report.At));
  return o;
}

namespace {

// Prints the message even when there is an error, then returns the error as the command's failure.
// This is how a refused converge still shows its preview, with a blank line between the two.
Status said(Call& call, const Said& s) {
  if (!s.message.empty()) call.out << s.message << "\n";
  if (s.error) {
    if (!s.message.empty()) call.out << "\n";
    return fail(*s.error);
  }
  return {};
}

}  // namespace

Status takeCommand(Call& call) {
  // Checked before the stores are opened, so a mistyped command touches nothing.
  if (call.args.size() != 2) return fail("take <node> <module>");
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  return said(call, takeAct(call.ctx, *stores, call.args[0], call.args[1]));
}

Status convergeCommand(Call& call) {
  FlagSet fs("converge", &call.err);
  std::string* yes = fs.text("yes", "", "do it, naming the digest the preview printed; without it, only the preview");
  std::string* filter = fs.text("filter", "nftables", "the module that loads the vesk's filter");
  VESK_ASSIGN_OR_RETURN(auto words, parseAround(fs, call.args));
  if (words.size() != 1) return fail("converge <node> [--yes <digest>] [--filter nftables]");
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  // One flag is both the consent and the digest: `--yes abc` acts with digest abc, while leaving
  // it out, or giving it empty text, only previews.
  return said(call, convergeAct(call.ctx, *stores, words[0], !yes->empty(), *yes, *filter));
}

Status adoptCommand(Call& call) {
  if (call.args.size() != 1) return fail("adopt <node>");
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  // The node's name is not checked here; adoptAct looks it up and returns the error for an unknown
  // one.
  return said(call, adoptAct(call.ctx, *stores, call.args[0]));
}

}  // namespace vesk::controller
