// overlay place | name | show: where a node is on the private network, the names of carried
// peers, and the network as the vesk computes it.
#include <ostream>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/text.h"
#include "controller/commands.h"
#include "controller/network.h"
#include "controller/planned.h"
#include "controller/status.h"
#include "controller/stores.h"
#include "inventory/addresses.h"
#include "inventory/nodes.h"
#include "inventory/tunnels.h"
#include "overlay/overlay.h"
#include "store/pg.h"

namespace vesk::controller {

namespace {

// Shared by the two usage refusals in overlayPlace: a missing or misplaced node name, and words
// left over after the flags.
constexpr std::string_view kPlaceSynopsis =
    "overlay place <node> [--endpoint host:port] [--site name] [--hub], or --nothing";

// Used both by the check before placing and after the store refuses a second hub, so the operator
// reads the same advice whichever one catches it.
std::string alreadyHub(const std::string& hub) {
  return fmt::format("{} is already the hub; a vesk has one. Re-place {} without --hub first if the hub is moving", hub,
                     hub);
}

// Cut to 8 characters for display only: "abcdefghij" becomes "abcdefgh…", and a key of 8 or fewer
// is shown whole.
std::string shortKey(const std::string& key) { return key.size() <= 8 ? key : key.substr(0, 8) + "…"; }

// Refuses all it can before storing: flags, then endpoint and site, then a second hub, then a port
// that disagrees with a tunnel being taken over. SetPlace then stores the placement, and the
// address is assigned from the range as it stands afterwards.
Status overlayPlace(Call& call) {
  // The node has to come straight after "place"; a flag in that position is refused instead of
  // being taken for a name.
  if (call.args.size() < 2 || call.args[1].starts_with("-")) return fail(std::string(kPlaceSynopsis));
  const std::string name = call.args[1];
  FlagSet fs("overlay place", &call.err);
  std::string* endpointFlag = fs.text("endpoint", "", "where this node can be dialled, or empty for nowhere");
  std::string* siteFlag = fs.text("site", "", "where this machine physically is, or empty if it roams");
  bool* hub = fs.boolean("hub", false, "this node is the hub every other routes through");
  bool* nothing = fs.boolean("nothing", false, "place it with nothing set: not dialable, no site, not the hub");
  VESK_TRY(fs.parse(std::span<const std::string>(call.args).subspan(2)));
  if (!fs.rest().empty()) return fail(std::string(kPlaceSynopsis));
  const std::string endpoint(trimSpace(*endpointFlag));
  const std::string site(trimSpace(*siteFlag));
  // Asks whether a flag was given, not whether it has a value, so an explicit empty endpoint
  // counts. Endpoint, site and hub are stored together: giving only a site passes an empty
  // endpoint and no hub along with it.
  if (!fs.given("endpoint") && !fs.given("site") && !fs.given("hub") && !fs.given("nothing")) {
    return fail(
        errorf("overlay place {} was given nothing to place it with, and all three are declared together — it "
               "would take away the endpoint other machines dial {} at, its site, and the hub if it is the "
               "hub. Say --endpoint/--site/--hub, or --nothing if that is what you meant",
               name, name));
  }
  // Tests the trimmed values, so an endpoint or site made of blanks does not conflict with
  // --nothing.
  if (*nothing && (!endpoint.empty() || !site.empty() || *hub)) {
    return fail(
        errorf("give {} a placement or --nothing, not both: they say opposite things and the vesk will not "
               "choose between them",
               name));
  }
  // Both are written into every WireGuard configuration as they are.
  VESK_TRY(overlay::CheckEndpoint(endpoint));
  VESK_TRY(overlay::CheckSite(site));

  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  auto& inv = stores->Inventory();
  // Looked up first so that the refusal can name the present hub. The node's own row is skipped,
  // which lets the hub be placed again as hub, for instance to change its endpoint.
  if (*hub) {
    VESK_ASSIGN_OR_RETURN(auto placements, inventory::Overlays(call.ctx, inv));
    for (const auto& p : placements) {
      if (p.Hub && p.Name != name) return fail(alreadyHub(p.Name));
    }
  }
  VESK_ASSIGN_OR_RETURN(auto node, inventory::NodeByName(call.ctx, inv, name));
  std::optional<inventory::Tunnel> takesOver;
  // Only an adopted node placed as hub can take a tunnel over. Having no tunnel is an ordinary
  // answer here; any other error stops the placement.
  if (*hub && node.Adopted) {
    auto tunnel = inventory::TunnelOf(call.ctx, inv, name);
    if (!tunnel && !is(tunnel.error(), inventory::ErrNoTunnel)) return fail(tunnel.error());
    if (tunnel) {
      VESK_ASSIGN_OR_RETURN(auto placements, inventory::Overlays(call.ctx, inv));
      for (const auto& p : placements) {
        // The tunnel is taken over only when the node's recorded key is the tunnel's public key.
        // The test for an empty key keeps a node without one from matching a tunnel whose key is
        // empty too.
        if (p.Name == name && !p.Key.empty() && p.Key == tunnel->PublicKey) takesOver = *tunnel;
      }
    }
    // Without an endpoint there is no port to compare, so the check is skipped.
    if (takesOver && !endpoint.empty()) {
      // Takes what follows the last colon, so colons inside the host part do no harm: "host:51820"
      // gives "51820", which is compared as text with the tunnel's port.
      std::string port = endpoint.substr(endpoint.rfind(':') + 1);
      if (port != std::to_string(takesOver->Port)) {
        return fail(
            errorf("{} takes over the tunnel it found on {}, which listens on port {}, and its endpoint {} "
                   "names another port: the peers dial the tunnel's port, so the hub's endpoint must be on it",
                   name, takesOver->Interface, takesOver->Port, quote(endpoint)));
      }
    }
  }
  // The range is read before anything is stored, and again once the hub is placed: a hub taking a
  // tunnel over brings the tunnel's range.
  VESK_TRY(overlayRange(call.ctx, inv));
  auto placed = inventory::SetPlace(call.ctx, inv, name, endpoint, site, *hub, "");
  // The earlier hub check can be overtaken by another process, so the constraint in the store has
  // the final say. The placements are read again to name the winner; if no other hub turns up, the
  // store's own error is returned.
  if (!placed) {
    // Another process made another node the hub since it was looked for.
    if (store::constraintOf(placed.error()) == "node_one_hub") {
      VESK_ASSIGN_OR_RETURN(auto placements, inventory::Overlays(call.ctx, inv));
      for (const auto& p : placements) {
        if (p.Hub && p.Name != name) return fail(alreadyHub(p.Name));
      }
    }
    return fail(placed.error());
  }
  VESK_ASSIGN_OR_RETURN(std::string range, overlayRange(call.ctx, inv));
  // Comes after SetPlace and the second reading of the range, because an address drawn from the
  // range read earlier could lie outside the tunnel's.
  VESK_ASSIGN_OR_RETURN(std::string address, inventory::AssignAddress(call.ctx, inv, node.ID, range));

  std::ostream& o = call.out;
  o << fmt::format("{} is at {} on the overlay\n", name, address);
  o << "  credentials issued for it before this placement keep their old broker address — `module issue` them "
       "again and push (ulvert/hq issue 059)\n";
  if (takesOver) {
    o << fmt::format(
        "  the hub — it takes over the tunnel it found on {}: range {}, port {}, {} peer(s) carried until "
        "they enrol\n",
        takesOver->Interface, takesOver->Range, takesOver->Port, takesOver->Peers.size());
  } else if (*hub) {
    o << "  the hub — every node not sharing a site routes through it\n";
  } else if (endpoint.empty()) {
    o << "  not dialable — it opens every path itself\n";
  }
  if (!site.empty()) o << fmt::format("  at {}, so it peers directly with anything else there\n", site);
  return {};
}

// Takes exactly an address and a name, in that order, and stores nothing for a name that CheckName
// refuses.
Status overlayName(Call& call) {
  if (call.args.size() != 3) return fail("overlay name <carried-address> <node-name>");
  const std::string& address = call.args[1];
  const std::string& name = call.args[2];
  // The name is answered for inside the vesk and written into every machine's names.
  VESK_TRY(overlay::CheckName(name));
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  VESK_TRY(inventory::NamePeer(call.ctx, stores->Inventory(), address, name));
  call.out << fmt::format(
      "the peer at {} is {} until it enrols — the vesk answers for {}.<suffix> from the operator's "
      "word, and enrolment under this key must use this name\n",
      address, name, name);
  return {};
}

// Plans every member through a planner that does not write, builds the network from the result,
// and prints three parts: the nodes with their peers, the placed nodes that could not be planned,
// and the peers carried over from a tunnel.
Status overlayShow(Call& call) {
  if (call.args.size() != 1) return fail("overlay show");
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  auto& inv = stores->Inventory();
  // Showing the network makes nothing.
  VESK_ASSIGN_OR_RETURN(auto planner, readingPlanner(call.ctx, *stores));
  // The same membership feeds the network and the refusals listed below, so both describe one
  // reading of the vesk.
  const Membership members = whoResolves(call.ctx, *planner, "private-network");
  VESK_ASSIGN_OR_RETURN(auto gen, network(call.ctx, inv, *planner, members));
  std::ostream& o = call.out;
  // Every placed node that cannot be planned, with why: it is off the network until it can be.
  VESK_ASSIGN_OR_RETURN(auto placements, inventory::Overlays(call.ctx, inv));
  // Gathered before anything is printed because two paths need it: the early return when the
  // network is empty, and the end of the node list.
  std::string unplanned;
  std::size_t unplannedCount = 0;
  for (const auto& p : placements) {
    auto refused = members.Refused.find(p.Name);
    // A node without an address was never placed, so its refusal is left out of this list and of
    // the count.
    if (p.Address.empty() || refused == members.Refused.end()) continue;
    ++unplannedCount;
    unplanned += fmt::format("  {:<16} {}\n", p.Name, p.Address);
    // A refusal can run over several lines; each is indented under its node.
    for (const auto& line : textLines(refused->second)) unplanned += fmt::format("    {}\n", line);
  }
  // The separator is passed in and printed only when there is something to report, so no stray
  // blank line appears otherwise.
  auto sayUnplanned = [&](const std::string& before) {
    if (unplannedCount == 0) return;
    o << fmt::format("{}{} placed node(s) cannot be planned, so they are not on the network:\n{}", before,
                     unplannedCount, unplanned);
  };
  if (gen->Nodes().empty()) {
    o << fmt::format("nobody is on the private network — assign {} to put a machine on it\n", "vesk-wireguard");
    sayUnplanned("\n");
    return {};
  }
  VESK_ASSIGN_OR_RETURN(auto adopted, inventory::AdoptedTunnel(call.ctx, inv));
  for (const auto& n : gen->Nodes()) {
    std::string line =
        fmt::format("{:<16} {:<14}", n.Name, n.Address.empty() ? "no address — run `overlay place`" : n.Address);
    if (n.Hub) {
      // A hub is in one of three states: it runs over the tunnel it took, it has a tunnel whose
      // key is not its own, or no tunnel was found. This branch needs both the name and TakenOver
      // to hold; the next one is reached when only the name matches.
      if (adopted.Hub == n.Name && adopted.TakenOver) {
        line += fmt::format("  hub — over the tunnel it took over on {} (range {}, port {})", adopted.Tunnel.Interface,
                            adopted.Tunnel.Range, adopted.Tunnel.Port);
      } else if (adopted.Hub == n.Name) {
        line += fmt::format(
            "  hub — found a tunnel on {} and did NOT take it over: its key is not the tunnel's; "
            "`vesk-host overlay take --tunnel {}` on the machine takes it",
            adopted.Tunnel.Interface, adopted.Tunnel.Interface);
      } else {
        line +=
            "  hub — found no tunnel; if the machine runs the predecessor's, `vesk-host overlay take --tunnel "
            "<iface>` there adopts it (ulvert/hq ADR 0105)";
      }
    } else if (trimSpace(n.Endpoint).empty()) {
      line += "  not dialable";
    }
    if (!n.Site.empty()) line += "  at " + n.Site;
    // The hub's takeover is already told above, so this covers the other nodes only.
    if (!n.Hub && n.TakesOver) line += "  takes over " + n.TakesOver->Interface;
    o << line << "\n";
    // A node that was left off still gets its line in the list, with the reason beneath it.
    if (auto off = gen->LeftOff().find(n.Name); off != gen->LeftOff().end())
      o << "    left off the private network: " << off->second << "\n";
    if (auto peers = gen->Graph().find(n.Name); peers != gen->Graph().end()) {
      for (const auto& p : peers->second) o << fmt::format("    → {:<14} {:<18} {}\n", p.Name, p.Allowed, p.Why);
    }
  }
  sayUnplanned("\n");
  VESK_ASSIGN_OR_RETURN(auto carried, inventory::CarriedPeers(call.ctx, inv));
  if (!carried.empty()) {
    o << fmt::format("\npeers of the tunnel {} took over — not nodes of the vesk until they enrol:\n", adopted.Hub);
    // A carried peer stays in this list after it enrols, and the last column then says under which
    // name.
    for (const auto& c : carried) {
      o << fmt::format(
          "  {:<16} {:<14} {}\n", "a peer of the tunnel (" + shortKey(c.PublicKey) + ")", c.Address,
          c.EnrolledAs.empty() ? "not yet enrolled" : "enrolled as " + c.EnrolledAs + ", which keeps this address");
    }
  }
  return {};
}

}  // namespace

// Dispatches on the first word and passes the arguments on whole, which is why each command counts
// its own word among them.
Status overlayCommand(Call& call) {
  if (call.args.empty()) {
    return fail("overlay place <node> [flags], overlay name <address> <name>, or overlay show");
  }
  const std::string& word = call.args[0];
  if (word == "place") return overlayPlace(call);
  if (word == "name") return overlayName(call);
  if (word == "show") return overlayShow(call);
  // Answered apart from unknown words so that the operator is pointed to the command that does the
  // work.
  if (word == "push") {
    return fail(
        "`overlay push` is now `push`, which sends a node its network AND what its assignments resolve to — "
        "the two are computed from one picture of the vesk, and sending them separately would let them "
        "disagree");
  }
  return fail(errorf("overlay has no {}; it has place, name and show", quote(word)));
}

}  // namespace vesk::controller
