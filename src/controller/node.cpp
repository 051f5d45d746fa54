// node add | list | show | public-domain | account: the machines the vesk knows about.
#include <ostream>

#include "base/flags.h"
#include "base/text.h"
#include "controller/adoption.h"
#include "controller/commands.h"
#include "controller/stores.h"
#include "inventory/assignments.h"
#include "inventory/nodes.h"
#include "overlay/overlay.h"

namespace vesk::controller {

namespace {

constexpr std::string_view kPublicDomainSynopsis =
    "node public-domain <name> — what it is now; <name> <domain> to set it; <name> --clear to take it away";

std::vector<std::string> after(const std::vector<std::string>& args, std::size_t n) {
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(std::min(n, args.size())), args.end());
}

TimePoint now() { return std::chrono::system_clock::now(); }

Status nodeAdd(Call& call) {
  FlagSet fs("node add", &call.err);
  bool* adopted =
      fs.boolean("adopted", false, "the machine is in use: keep what is found on it until each module is taken");
  VESK_ASSIGN_OR_RETURN(auto words, parseAround(fs, after(call.args, 1)));
  if (words.size() != 1) return fail("node add <name> [--adopted]");
  // A node's name is written into the private network's configurations and the vesk's names.
  if (std::string name(trimSpace(words[0])); !name.empty()) VESK_TRY(overlay::CheckName(name));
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
  const std::optional<std::vector<inventory::Capability>>& profile = *reported;
  std::vector<std::string> assigned;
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
  if (words.size() == 2 && *clear) {
    return fail(
        errorf("give {} a domain or --clear, not both: {} and --clear say opposite things and the vesk will "
               "not choose between them",
               name, quote(words[1])));
  }
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  auto& inv = stores->Inventory();
  auto none = [&](std::string_view then) {
    call.out << fmt::format("{} has no public domain, so it composes no routed names\n", name) << then;
  };
  if (words.size() == 1 && !*clear) {
    VESK_ASSIGN_OR_RETURN(auto domain, inventory::PublicDomainOf(call.ctx, inv, name));
    if (domain.empty()) none(fmt::format("  `node public-domain {} <domain>` gives it one\n", name));
    else call.out << fmt::format("{} composes its routed names under {}\n", name, domain);
    return {};
  }
  const std::string domain(words.size() == 2 ? trimSpace(words[1]) : std::string_view{});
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
  const std::string home = words.size() == 3 ? words[2] : "";
  VESK_TRY(inventory::SetAccount(call.ctx, inv, name, words[1], home));
  call.out << fmt::format(
      "{} logs a person in as {}\n  run `push {}` once ssh-client is assigned, to send its operator config\n", name,
      words[1], name);
  return {};
}

}  // namespace

Status nodeCommand(Call& call) {
  if (call.args.empty()) {
    return fail(
        "node add <name>, node list, node show <name>, or node public-domain <name> — what it is now; <name> "
        "<domain> to set it; <name> --clear to take it away");
  }
  const std::string& sub = call.args[0];
  if (sub == "add") return nodeAdd(call);
  if (sub == "list") return nodeList(call);
  if (sub == "show") return nodeShow(call);
  if (sub == "public-domain") return nodePublicDomain(call);
  if (sub == "account") return nodeAccount(call);
  return fail(errorf("node has no {}; it has add, list, show, public-domain and account", quote(sub)));
}

}  // namespace vesk::controller
