// node add | list | show | public-domain | account: the machines the vesk knows about.
#include <ostream>

#include <optional>
#include <set>

#include "base/flags.h"
#include "base/text.h"
#include "broker/accounts.h"
#include "broker/management.h"
#include "broker/settings.h"
#include "controller/adoption.h"
#include "controller/commands.h"
#include "controller/holds.h"
#include "controller/network.h"
#include "controller/planned.h"
#include "controller/sending.h"
#include "controller/stores.h"
#include "inventory/assignments.h"
#include "inventory/nodes.h"
#include "inventory/removal.h"
#include "overlay/overlay.h"

namespace vesk::controller {

namespace {

constexpr std::string_view kPublicDomainSynopsis =
    "node public-domain <name> — what it is now; <name> <domain> to set it; <name> --clear to take it away";

// The count is capped at the number of arguments, so asking to drop more words than there are
// gives an empty list and not an iterator past the end. The commands drop one word, their own
// name.
std::vector<std::string> after(const std::vector<std::string>& args, std::size_t n) {
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(std::min(n, args.size())), args.end());
}

TimePoint now() { return std::chrono::system_clock::now(); }

Status nodeAdd(Call& call) {
  FlagSet fs("node add", &call.err);
  // The flag comes back as a pointer to its default; it holds what the operator typed only once
  // parseAround has run.
  bool* adopted =
      fs.boolean("adopted", false, "the machine is in use: keep what is found on it until each module is taken");
  VESK_ASSIGN_OR_RETURN(auto words, parseAround(fs, after(call.args, 1)));
  if (words.size() != 1) return fail("node add <name> [--adopted]");
  // A node's name is written into the private network's configurations and the vesk's names.
  if (std::string name(trimSpace(words[0])); !name.empty()) {
    // Both checks come before the stores are opened, so a name that fails either one writes
    // nothing. A blank name skips them and is left to AddNodeAs.
    VESK_TRY(overlay::CheckName(name));
    VESK_TRY(checkNodeName(name));
  }
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  VESK_ASSIGN_OR_RETURN(auto node, inventory::AddNodeAs(call.ctx, stores->Inventory(), words[0], *adopted));
  call.out << fmt::format("added {} ({}){}\n", node.Name, node.ID, node.Adopted ? ", adopted" : "");
  return {};
}

Status nodeList(Call& call) {
  if (call.args.size() != 1) return fail("node list");
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  VESK_ASSIGN_OR_RETURN(auto nodes, inventory::Nodes(call.ctx, stores->Inventory()));
  if (nodes.empty()) {
    call.out << "this vesk has no node records yet\n";
    return {};
  }
  // The time is taken once so that all rows are measured against the same moment.
  const TimePoint at = now();
  for (const auto& n : nodes) {
    call.out << fmt::format("{:<20} {:<14} {:<9} {}\n", n.Name, inventory::HeardFrom(n.LastSeen, at),
                            n.Adopted ? "adopted" : "converged", n.ID);
  }
  return {};
}

Status nodeShow(Call& call) {
  if (call.args.size() != 2) return fail("node show <name>");
  const std::string& name = call.args[1];
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  auto& inv = stores->Inventory();
  VESK_ASSIGN_OR_RETURN(auto node, inventory::NodeByName(call.ctx, inv, name));
  VESK_ASSIGN_OR_RETURN(auto domain, inventory::PublicDomainOf(call.ctx, inv, name));
  auto reported = inventory::Profile(call.ctx, inv, name);
  if (!reported) return fail(reported.error());
  // There are three cases to keep apart: no value means the machine has never reported, an empty
  // list means it reported having nothing, and otherwise the list is shown.
  const std::optional<std::vector<inventory::Capability>>& profile = *reported;
  std::vector<std::string> assigned;
  // Assignments are read only when they can be printed; the other two cases return before that
  // part of the output.
  if (profile && !profile->empty()) {
    VESK_ASSIGN_OR_RETURN(assigned, inventory::Assigned(call.ctx, inv, name));
  }
  std::ostream& o = call.out;
  o << node.Name << "\n";
  o << "  last heard from   " << inventory::HeardFrom(node.LastSeen, now()) << "\n";
  VESK_ASSIGN_OR_RETURN(std::string adoption, adoptionLines(call.ctx, inv, node));
  o << adoption;
  if (!domain.empty()) o << "  public domain     " << domain << "\n";
  if (!profile) {
    o << "\n  this machine has never said what it can do, so everything requiring a\n"
         "  capability is refused here — run the host on it\n";
    return {};
  }
  if (profile->empty()) {
    o << "\n  it reported no capabilities at all\n";
    return {};
  }
  o << "\n  what it can do, as it reported:\n";
  for (const auto& c : *profile) {
    o << fmt::format("    {}  {:<20} {}\n", c.Present ? "yes" : "no ", reportedText(c.Name), reportedText(c.Detail));
  }
  if (!assigned.empty()) {
    std::string joined;
    for (const auto& m : assigned) joined += (joined.empty() ? "" : ", ") + m;
    o << "\n  assigned: " << joined << "\n";
  }
  return {};
}

Status nodePublicDomain(Call& call) {
  FlagSet fs("node public-domain", &call.err);
  bool* clear = fs.boolean("clear", false, "take the domain away; it composes no routed names after");
  VESK_ASSIGN_OR_RETURN(auto words, parseAround(fs, after(call.args, 1)));
  if (words.empty() || words.size() > 2) return fail(std::string(kPublicDomainSynopsis));
  const std::string& name = words[0];
  // This is refused before the stores are opened, so contradictory input changes nothing.
  if (words.size() == 2 && *clear) {
    return fail(
        errorf("give {} a domain or --clear, not both: {} and --clear say opposite things and the vesk will "
               "not choose between them",
               name, quote(words[1])));
  }
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  auto& inv = stores->Inventory();
  // Reading and clearing share this first sentence and differ in the hint that follows it.
  auto none = [&](std::string_view then) {
    call.out << fmt::format("{} has no public domain, so it composes no routed names\n", name) << then;
  };
  // One word without --clear is a question and returns here; whatever passes this point writes.
  if (words.size() == 1 && !*clear) {
    VESK_ASSIGN_OR_RETURN(auto domain, inventory::PublicDomainOf(call.ctx, inv, name));
    if (domain.empty()) none(fmt::format("  `node public-domain {} <domain>` gives it one\n", name));
    else call.out << fmt::format("{} composes its routed names under {}\n", name, domain);
    return {};
  }
  // An empty domain means removal. It comes from --clear, and also from a second word that is
  // nothing but spaces, which trims to empty.
  const std::string domain(words.size() == 2 ? trimSpace(words[1]) : std::string_view{});
  // The change is made in the inventory alone; the messages name the push that carries it to the
  // machine.
  VESK_TRY(inventory::SetPublicDomain(call.ctx, inv, name, domain));
  if (domain.empty()) {
    none(fmt::format("  run `push {}` to take them off it\n", name));
  } else {
    call.out << fmt::format("{} composes its routed names under {}\n  run `push {}` to send it\n", name, domain, name);
  }
  return {};
}

Status nodeAccount(Call& call) {
  auto words = after(call.args, 1);
  if (words.empty() || words.size() > 3) {
    return fail(
        "node account <name> — what it is now; node account <name> <account> [home] — set it (home defaults to "
        "/home/<account>)");
  }
  const std::string& name = words[0];
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  auto& inv = stores->Inventory();
  if (words.size() == 1) {
    VESK_ASSIGN_OR_RETURN(auto node, inventory::NodeByName(call.ctx, inv, name));
    if (node.Account.empty()) {
      call.out << fmt::format("{} has no operator account known\n  `node account {} <account>` sets it\n", name, name);
    } else {
      call.out << fmt::format("{} logs a person in as {} (home {})\n", name, node.Account, node.Home());
    }
    return {};
  }
  // An omitted home is passed on as empty; the default is not worked out here.
  const std::string home = words.size() == 3 ? words[2] : "";
  VESK_TRY(inventory::SetAccount(call.ctx, inv, name, words[1], home));
  call.out << fmt::format(
      "{} logs a person in as {}\n  run `push {}` once ssh-client is assigned, to send its operator config\n", name,
      words[1], name);
  return {};
}

// The machines whose declaration differs from the one they were last told of, among those that
// can be worked out, except the one named: node → what it would be sent now. Working it out
// makes nothing: what only a push would make is listed as missing instead.
Result<std::map<std::string, Prediction>> wouldSendOthers(const Context& ctx, Stores& stores,
                                                          const std::string& except) {
  // A new planner is made on each call. nodeRemove depends on this: its second call has to see the
  // inventory as the removal left it, not the state the first call planned from.
  VESK_ASSIGN_OR_RETURN(auto planner, readingPlanner(ctx, stores));
  VESK_ASSIGN_OR_RETURN(planning::Generators network, generators(ctx, stores.Inventory(), *planner));
  VESK_ASSIGN_OR_RETURN(auto nodes, inventory::Nodes(ctx, stores.Inventory()));
  // This narrows only whose declarations are predicted. While the excepted node is still recorded,
  // it goes on counting towards what the others would be sent.
  std::erase_if(nodes, [&](const inventory::Node& n) { return n.Name == except; });
  return wouldSend(ctx, *planner, nodes, network);
}

// An empty list gives an empty string, which nodeRemove relies on to leave a row out of its
// report.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : ", ") + items[i];
  return out;
}

// The order matters: everything that can refuse comes first, then the inventory record goes, then
// the keys and broker accounts, and last the comparison of what the other machines are sent. Once
// the record is gone, a failure to delete keys or accounts is collected and reported at the end,
// since stopping there would leave more behind.
Status nodeRemove(Call& call) {
  FlagSet fs("node remove", &call.err);
  bool* all =
      fs.boolean("and-what-it-holds", false, "discard the modules it runs and the seats it holds along with it");
  VESK_ASSIGN_OR_RETURN(auto words, parseAround(fs, after(call.args, 1)));
  if (words.size() != 1) return fail("node remove <name> [--and-what-it-holds]");
  const std::string& name = words[0];

  // Settings that cannot be read remove nothing.
  std::optional<broker::Management> management;
  // A broker that is not configured is no obstacle: management stays empty and the account step is
  // skipped. Any other error ends the command here.
  if (auto m = broker::ManagementFromEnvironment()) {
    management = std::move(*m);
  } else if (!is(m.error(), broker::ErrNotConfigured)) {
    return fail(m.error());
  }
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  auto& inv = stores->Inventory();
  // The node itself is not needed, only the error for an unknown name, before anything is held.
  VESK_TRY(inventory::NodeByName(call.ctx, inv, name));
  // The identity store is opened ahead of the removal, so that failing to open it leaves the node
  // whole.
  VESK_ASSIGN_OR_RETURN(identity::Identity * ids, stores->Identity(call.ctx));
  VESK_ASSIGN_OR_RETURN(Holding holding, holdNodes(call.ctx, *stores, {name}));
  Released released{holding.release};
  // From here on the calls use the context that came with the hold, not call.ctx.
  const Context& ctx = holding.ctx;

  // What every other machine would be sent with the node still there, to tell after which of
  // them the removal changes.
  auto before = wouldSendOthers(ctx, *stores, name);
  // The prediction made just above may have failed; that is not tested until the report, so it
  // does not block the removal. What r carries is all that is left to work from afterwards, as the
  // record can no longer be looked up.
  VESK_ASSIGN_OR_RETURN(inventory::Removal r, inventory::RemoveNode(ctx, inv, name, *all));

  // The node's keys and broker accounts live outside the inventory: each is removed after the
  // record, and what could not be is said once everything else is.
  std::vector<Error> left;
  int64_t keys = 0;
  if (auto k = ids->ForgetNode(ctx, r.ID)) keys = *k;
  else left.push_back(wrap(k.error(), "its keys stay in the identity store"));
  std::vector<std::string> accounts;
  // Accounts are looked for only under a name that passes the same test checkNodeName applies to
  // new nodes.
  if (management && broker::safeName(r.Name)) {
    broker::ManagementClient client(*management);
    if (auto known = client.Accounts(); !known) {
      left.push_back(wrap(known.error(), "its broker account could not be looked for, so it may stay"));
    } else {
      VESK_ASSIGN_OR_RETURN(auto nodes, inventory::Nodes(ctx, inv));
      std::set<std::string> others;
      for (const auto& n : nodes) others.insert(n.Name);
      // Accounts are named after the node, or after the node and a module. Removing web, which ran
      // db, claims web and web-db, unless another node is called web-db: that account is then its
      // own and must stay.
      std::set<std::string> its{r.Name};
      for (const auto& m : r.Modules) {
        if (!others.contains(r.Name + "-" + m)) its.insert(r.Name + "-" + m);
      }
      // The loop runs over the accounts the broker has, so a claimed name without an account is
      // neither attempted nor reported as a failure.
      for (const auto& a : *known) {
        if (!its.contains(a)) continue;
        if (auto gone = client.RemoveNodeAccount(a); gone) accounts.push_back(a);
        else left.push_back(wrap(gone.error(), "the broker account {} stays", a));
      }
    }
  }

  std::ostream& o = call.out;
  o << fmt::format("removed {} ({})\n", r.Name, r.ID);
  auto line = [&](std::string_view what, const std::string& value) {
    if (!value.empty()) o << fmt::format("  {:<18} {}\n", what, value);
  };
  // Zero becomes an empty string, which line drops, so the report lists only what was there to
  // remove.
  auto number = [](int64_t n) { return n == 0 ? std::string() : std::to_string(n); };
  line("modules it ran", joined(r.Modules));
  line("seats it held", joined(r.Seats));
  line("enrolment tokens", number(r.Tokens));
  line("identity keys", number(keys));
  line("broker accounts", joined(accounts));
  line("bus users", number(r.BusUsers));
  line("machine ports", number(r.Ports));
  line("overlay address", r.Address);
  // A found tunnel is reported even with no peers, as "with 0 peer(s)", because the row depends on
  // the tunnel and not on the count.
  line("found tunnel", r.Tunnel ? fmt::format("with {} peer(s)", r.TunnelPeers) : "");
  line("pair credentials", number(r.Credentials));
  line("sealed secrets", number(r.Secrets));
  line("pins", number(r.Pins));
  line("settings layers", number(r.Layers));

  // Who is sent something else now.
  auto now = wouldSendOthers(ctx, *stores, name);
  // Both predictions are needed for a comparison. If both failed, the later error is the one
  // shown. The removal has already happened, so this is a remark in the output and not a failure.
  if (!before || !now) {
    o << fmt::format("the other machines could not be worked out to say which need a push: {} — `status` says\n",
                     (!now ? now.error() : before.error()).text());
  } else {
    std::vector<std::string> changed, unplanned;
    // If before was a=1, b=2 and now is a=3, c=4, then a has changed, c counts as changed because
    // it could not be predicted earlier, and b goes to unplanned below.
    for (const auto& [node, digest] : *now) {
      auto was = before->find(node);
      if (was == before->end() || was->second != digest) changed.push_back(node);
    }
    for (const auto& [node, digest] : *before) {
      if (!now->contains(node)) unplanned.push_back(node);
    }
    if (changed.empty()) o << "no other machine is sent anything different without it\n";
    else o << fmt::format("now need a push: {} — `push <node>` for each, or `push --behind`\n", joined(changed));
    if (!unplanned.empty()) {
      o << fmt::format("can no longer be worked out without it: {} — `plan <node>` says why\n", joined(unplanned));
    }
  }
  // The command fails only now, after the full report, so the operator sees both what was removed
  // and what stayed. The errors are joined in the order they occurred.
  if (!left.empty()) {
    Error e = left.front();
    for (std::size_t i = 1; i < left.size(); ++i) e = join(e, left[i]);
    return fail(wrap(e, "{} is removed from the inventory, and not everything else went with it", r.Name));
  }
  return {};
}

}  // namespace

Status checkNodeName(std::string_view name) {
  // nodeRemove uses the same test before it looks for broker accounts, so the two have to keep
  // agreeing on which names can have one.
  if (broker::safeName(name)) return {};
  return fail(
      errorf("{} cannot name a node: its name becomes its broker account and its queue, so it is lower-case "
             "letters, digits and dashes, starts with a letter or a digit, and is at most 63 characters",
             quote(name)));
}

Status nodeCommand(Call& call) {
  if (call.args.empty()) {
    return fail(
        "node add <name>, node list, node show <name>, or node public-domain <name> — what it is now; <name> "
        "<domain> to set it; <name> --clear to take it away");
  }
  // The arguments are passed on whole, so each handler finds its own name at index 0 and counts
  // it: node list expects one argument and node show two.
  const std::string& sub = call.args[0];
  if (sub == "add") return nodeAdd(call);
  if (sub == "list") return nodeList(call);
  if (sub == "show") return nodeShow(call);
  if (sub == "public-domain") return nodePublicDomain(call);
  if (sub == "account") return nodeAccount(call);
  if (sub == "remove") return nodeRemove(call);
  return fail(errorf("node has no {}; it has add, list, show, public-domain, account and remove", quote(sub)));
}

}  // namespace vesk::controller
