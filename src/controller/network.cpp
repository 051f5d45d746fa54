/*
 * Decides which nodes belong to the private network and turns their stored placements, tunnels and
 * carried peers into an overlay generator. Membership is found in two ways: networkSeams resolves
 * each node alone, straight from the snapshot, while whoResolves asks the planner for full plans
 * and hands the result to network. The seams are built first and hold closures that look into the
 * shared PlannerHolder when called, so the holder's planner has to be set before generators are
 * asked for.
 */
#include "controller/network.h"

#include <iostream>

#include "controller/bus.h"
#include "controller/cli.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/parallel.h"
#include "base/text.h"
#include "catalogue/adoption.h"
#include "catalogue/firewall.h"
#include "catalogue/resolve.h"
#include "inventory/nodes.h"
#include "inventory/tunnels.h"

namespace vesk::controller {

namespace {

// The requirement is matched as a whole string against what each resolved module offers. The list
// is kept in a local so that both iterators come from the same container.
bool offers(const catalogue::Resolution& r, const std::string& requirement) {
  for (const catalogue::Manifest& m : r.Modules) {
    auto o = m.Offers();
    if (std::find(o.begin(), o.end(), requirement) != o.end()) return true;
  }
  return false;
}

// disagrees(placement, tunnel): why the placement of a node taking the tunnel over does not fit
// the tunnel; empty when it does.
std::string disagrees(const inventory::Overlay& placement, const inventory::Tunnel& tunnel) {
  std::vector<std::string> reasons;
  std::string tunnelAddress = tunnel.Address.substr(0, tunnel.Address.find('/'));
  if (tunnelAddress != placement.Address) {
    reasons.push_back(fmt::format("its address is {} and the tunnel's is {}",
                                  placement.Address.empty() ? "unset" : placement.Address, tunnelAddress));
  }
  if (!trimSpace(placement.Endpoint).empty()) {
    // The last colon is taken because an IPv6 host has colons of its own: [fd00::1]:51820 gives
    // 51820. An endpoint without a colon gives an empty port, which equals no number and so counts
    // as a disagreement. A blank endpoint is not compared at all.
    auto colon = placement.Endpoint.rfind(':');
    std::string port = colon == std::string::npos ? std::string() : placement.Endpoint.substr(colon + 1);
    if (port != std::to_string(tunnel.Port)) {
      reasons.push_back(fmt::format("its endpoint {} is not on the tunnel's port {}", placement.Endpoint, tunnel.Port));
    }
  }
  return joinWords(reasons, "; ");
}

// onTheNetwork: the placed nodes with an address and assigned modules that, resolved against
// nothing of the rest of the vesk, run a module offering the private network. Those
// resolutions are kept in unchecked, for planning's first pass.
std::set<std::string> onTheNetwork(
    const planning::Snapshot& snap, const std::vector<inventory::Overlay>& placements,
    std::map<std::string, std::expected<catalogue::Resolution, catalogue::Refusal>>& unchecked,
    std::map<std::string, std::string>& off) {
  const catalogue::Catalogue& cat = snap.resolving();
  // One world is shared by all the jobs and is not changed after this, so no node's result depends
  // on another's or on the order they run in.
  catalogue::World nothing;
  nothing.Holdings = snap.holdings();
  nothing.Unchecked = true;
  struct Job {
    // Both pointers are borrowed, so what they point at has to stay in place until the last loop
    // over jobs is done.
    const std::string* name;
    const std::vector<std::string>* assigned;
    catalogue::Node view;
    std::expected<catalogue::Resolution, catalogue::Refusal> resolved;
  };
  std::vector<Job> jobs;
  // Every node with assignments is resolved, placed or not, so that one off the network can be
  // told what it lacks.
  std::set<std::string> placed;
  // A placement without an address does not count: its node is later told that it is not placed.
  for (const auto& p : placements) {
    if (!p.Address.empty()) placed.insert(p.Name);
  }
  for (const auto& p : snap.nodes()) {
    const auto& assigned = snap.assigned(p.Name);
    // A node with no assignments gets no job, and therefore no entry in unchecked either.
    if (assigned.empty()) continue;
    const planning::NodeRow* row = snap.node(p.Name);
    if (!row) continue;
    Job& job = jobs.emplace_back(Job{&p.Name, &assigned, {}, {}});
    job.view.Name = row->Name;
    job.view.Site = row->Site;
    // When the profile could not be read, the capabilities stay empty and the node is still
    // resolved, as one that has none.
    if (!row->ProfileError) job.view.Capabilities = row->Capabilities;
  }
  // Each resolution reads only the catalogue and its own node: they run on every core.
  forEachIndex(jobs.size(), [&](std::size_t i) {
    // Each call writes to its own element and the vector no longer grows, so the jobs need no
    // lock.
    Job& job = jobs[i];
    job.resolved = catalogue::Resolve(cat, *job.assigned, job.view, nothing);
  });
  std::set<std::string> on, joins;
  for (Job& job : jobs) {
    // The offers are read before the resolution is moved out below. A refusal is stored in
    // unchecked too, but it puts the node in neither set.
    if (job.resolved && offers(*job.resolved, "private-network")) {
      joins.insert(*job.name);
      if (placed.contains(*job.name)) on.insert(*job.name);
    }
    unchecked.insert_or_assign(*job.name, std::move(job.resolved));
  }
  // A node in on is both placed and joining, so the three messages cover what remains: neither,
  // joining but not placed, and placed but not joining. A node whose resolution was refused is
  // worded as one that runs nothing that joins.
  for (const auto& n : snap.nodes()) {
    if (on.contains(n.Name)) continue;
    const std::string& name = n.Name;
    if (!placed.contains(name) && !joins.contains(name)) {
      off[name] = fmt::format(
          "is not placed on it and runs nothing that joins it — `overlay place {} …` and `assign {} networking`", name,
          name);
    } else if (!placed.contains(name)) {
      off[name] = fmt::format("is not placed on it — `overlay place {} …`", name);
    } else {
      off[name] = fmt::format("runs nothing that joins it — `assign {} networking`", name);
    }
  }
  return on;
}

}  // namespace

Result<std::string> overlayRange(const Context& ctx, inventory::Inventory& inv) {
  VESK_ASSIGN_OR_RETURN(std::string setting, overlay::RangeSetting());
  VESK_ASSIGN_OR_RETURN(auto adopted, inventory::AdoptedTunnel(ctx, inv));
  // The taken-over tunnel's range, when it lies inside the setting: a stored range wider than
  // the vesk's would route everything to the hub, so it is not believed.
  if (!adopted.Hub.empty() && adopted.TakenOver && !adopted.Tunnel.Range.empty() &&
      overlay::CheckReportedRange(adopted.Tunnel.Range, setting)) {
    // Lying inside the setting is not enough: a range that fails this check is returned as an
    // error and does not fall back to the setting.
    VESK_TRY(overlay::CheckRange(adopted.Tunnel.Range));
    return adopted.Tunnel.Range;
  }
  return setting;
}

Membership whoResolves(const Context& ctx, planning::Planner& planner, const std::string& requirement) {
  Membership m;
  std::vector<std::string> names;
  for (const planning::NodeRow& n : planner.snapshot().nodes()) names.push_back(n.Name);
  // All the names are handed over before the loop below asks for the plans one at a time.
  planner.planAhead(ctx, names);
  for (const planning::NodeRow& n : planner.snapshot().nodes()) {
    auto plan = planner.planned(ctx, n.Name);
    // One node that cannot be planned does not stop the others; its error text is kept for network
    // to quote. A node that plans well but lacks the requirement ends up in neither On nor
    // Refused.
    if (!plan) {
      m.Refused[n.Name] = plan.error().text();
      continue;
    }
    if (offers((*plan)->Resolution, requirement)) m.On.insert(n.Name);
  }
  return m;
}

Result<std::optional<std::pair<std::string, std::string>>> artifactStoreOnNetwork(planning::Planner& planner,
                                                                                  const std::set<std::string>& on) {
  const auto& cat = planner.snapshot().catalogue();
  bool any =
      std::any_of(cat.begin(), cat.end(), [](const auto& e) { return e.second.Serves.contains("artifact-store"); });
  // Finding no store is a success holding an empty optional, which callers must tell apart from a
  // failed lookup.
  std::optional<std::pair<std::string, std::string>> none;
  if (!any) return none;
  for (const std::string& node : on) {  // a set: sorted by name
    for (const std::string& module : planner.snapshot().assigned(node)) {
      auto m = cat.find(module);
      // A module unknown to the catalogue is skipped, and so is one that serves a store without a
      // port. A failure to read what is served ends the whole search instead.
      if (m == cat.end() || !m->second.Serves.contains("artifact-store")) continue;
      auto served = planner.servedOnNode(node, "artifact-store", m->second);
      if (!served) return fail(wrap(served.error(), "reading where {} puts the artifact store", node));
      auto port = served->find("port");
      if (port == served->end()) continue;
      const auto& v = port->second.get();
      // The port may be JSON text or a number. Text is taken with get because dump would keep its
      // quotes; the number 5000 dumps as 5000.
      return std::optional<std::pair<std::string, std::string>>(
          std::pair{node, v.is_string() ? v.get<std::string>() : v.dump()});
    }
  }
  return none;
}

Result<std::shared_ptr<overlay::Generator>> network(const Context& ctx, inventory::Inventory& inv,
                                                    planning::Planner& planner, const Membership& members) {
  VESK_ASSIGN_OR_RETURN(auto placements, inventory::Overlays(ctx, inv));
  VESK_ASSIGN_OR_RETURN(auto tunnels, inventory::Tunnels(ctx, inv));
  VESK_ASSIGN_OR_RETURN(auto carried, inventory::CarriedPeers(ctx, inv));
  std::vector<overlay::Node> nodes;
  for (const auto& p : placements) {
    // Placement alone is not enough. A member without a placement is left out as well, since the
    // loop runs over placements.
    if (!members.On.contains(p.Name)) continue;
    overlay::Node n;
    n.Name = p.Name;
    n.Key = p.Key;
    n.Endpoint = p.Endpoint;
    n.Site = p.Site;
    n.Hub = p.Hub;
    n.Address = p.Address;
    if (auto t = tunnels.find(p.Name); t != tunnels.end() && t->second.NodeAdopted) {
      const inventory::Tunnel& tunnel = t->second.Tunnel;
      std::string why = disagrees(p, tunnel);
      // A single disagreement fails the whole network, before any generator exists, so a tunnel in
      // use is not taken over with a different address or port.
      if (!why.empty()) {
        return fail(
            errorf("{} takes over the tunnel on {} and its placement disagrees with it: {}. Re-place it — "
                   "`overlay place {} --hub --endpoint <host>:{} …` — and push again; nothing was composed",
                   p.Name, tunnel.Interface, why, p.Name, tunnel.Port));
      }
      n.TakesOver = overlay::TakeOver{tunnel.Interface, tunnel.Unit, tunnel.Config, tunnel.MTU, tunnel.Port};
    }
    // Carried peers are attached to hub nodes only.
    if (n.Hub) {
      for (const auto& c : carried) n.Carried.push_back({c.PublicKey, c.Address});
    }
    nodes.push_back(std::move(n));
  }
  // With no nodes the result is an empty generator, not an error, and the range is not even read.
  if (nodes.empty()) return std::make_shared<overlay::Generator>();
  VESK_ASSIGN_OR_RETURN(std::string range, overlayRange(ctx, inv));
  auto made = overlay::From(std::move(nodes), range, "");
  if (!made) {
    // Nodes that could not be planned are missing from the list, so their absence may be what made
    // it invalid, for instance when the hub is among them. Their reasons are added to the error
    // for that case.
    if (members.Refused.empty()) return fail(made.error());
    std::vector<std::string> lines;
    for (const auto& [node, why] : members.Refused) lines.push_back(fmt::format("  {}: {}", node, why));
    return fail(Error::make(fmt::format("{}\n\nand {} node(s) could not be resolved at all, which is probably why:\n{}",
                                        made.error().text(), members.Refused.size(), joinWords(lines, "\n"))));
  }
  auto gen = std::make_shared<overlay::Generator>(std::move(*made));
  auto store = artifactStoreOnNetwork(planner, members.On);
  if (!store) return fail(wrap(store.error(), "finding the artifact store this network reaches"));
  if (*store) {
    VESK_ASSIGN_OR_RETURN(std::string suffix, overlay::Suffix());
    // A store on node n1 at port 5000, with the suffix example, is trusted as n1.example:5000.
    gen->TrustRegistry(fmt::format("{}.{}:{}", (*store)->first, suffix, (*store)->second));
  }
  return gen;
}

Result<planning::Generators> generators(const Context& ctx, inventory::Inventory& inv, planning::Planner& planner) {
  // Composition asks for "vesk-addressing" and graph for "private-network", so a node whose
  // modules offer just one of the two appears in one result and not in the other.
  VESK_ASSIGN_OR_RETURN(auto gen, network(ctx, inv, planner, whoResolves(ctx, planner, "vesk-addressing")));
  planning::Generators out;
  out["vesk-wireguard"] = std::move(gen);
  return out;
}

Result<std::shared_ptr<overlay::Generator>> graph(const Context& ctx, inventory::Inventory& inv,
                                                  planning::Planner& planner) {
  return network(ctx, inv, planner, whoResolves(ctx, planner, "private-network"));
}

Result<planning::Seams> networkSeams(const Context& ctx, inventory::Inventory& inv, const planning::Snapshot& snap,
                                     std::shared_ptr<PlannerHolder> holder) {
  planning::Seams seams;
  VESK_ASSIGN_OR_RETURN(auto placements, inventory::Overlays(ctx, inv));
  VESK_ASSIGN_OR_RETURN(seams.Suffix, overlay::Suffix());
  VESK_ASSIGN_OR_RETURN(seams.VeskRange, overlayRange(ctx, inv));
  std::map<std::string, std::string> off;
  // This call fills seams.Unchecked and off as well as returning the set, so it has to come before
  // off is moved into the shared map.
  seams.OnTheNetwork = onTheNetwork(snap, placements, seams.Unchecked, off);
  seams.OffNetwork = std::make_shared<const std::map<std::string, std::string>>(std::move(off));
  // namesInTheVesk: the nodes on the network, then the carried peers the operator named.
  for (const auto& p : placements) {
    if (seams.OnTheNetwork.contains(p.Name)) seams.Names[p.Name + "." + seams.Suffix] = p.Address;
  }
  VESK_ASSIGN_OR_RETURN(auto carried, inventory::CarriedPeers(ctx, inv));
  for (const auto& c : carried) {
    if (c.Named.empty() || !c.EnrolledAs.empty()) continue;
    // emplace keeps an existing entry: a node on the network wins over a carried peer of the same
    // name, and between two such peers the first wins.
    seams.Names.emplace(c.Named + "." + seams.Suffix, c.Address);
  }
  seams.GivenPorts = [](const std::vector<catalogue::Layer>& layers,
                        const catalogue::Manifest& m) -> Result<std::map<int64_t, int64_t>> {
    return catalogue::GivenPorts(layers, m);
  };
  seams.Firewall = catalogue::Firewall();
  seams.Adoption = adoption::Envelope();
  // The bus's user list, on the machine that holds the bus; its notice goes with the command's.
  seams.BusUsers = [&inv](const Context& c, const std::vector<catalogue::SharedManifest>& modules) {
    return composeBusUsers(c, inv, modules, noticesOf(c));
  };
  // The inventory is captured by reference and has to outlive the seams. The holder is shared, so
  // a planner set after this closure is made is still seen when it runs.
  seams.MakeGenerators = [holder, &inv](const Context& c) -> Result<planning::Generators> {
    if (!holder->planner) return fail("the private network was asked for before planning began");
    return generators(c, inv, *holder->planner);
  };
  // The closure below gets its own copies, because seams itself is returned from here.
  const std::set<std::string> on = seams.OnTheNetwork;
  const std::string suffix = seams.Suffix;
  // artifactStoreAddress: the holder on the network by its vesk name; else, when this node holds
  // it itself, the loopback address; else none.
  seams.ArtifactStore = [holder, on, suffix](const std::string& node) -> std::string {
    if (!holder->planner) return "";
    auto onNetwork = artifactStoreOnNetwork(*holder->planner, on);
    if (onNetwork && *onNetwork) return fmt::format("{}.{}:{}", (*onNetwork)->first, suffix, (*onNetwork)->second);
    std::set<std::string> all;
    for (const auto& n : holder->planner->snapshot().nodes()) all.insert(n.Name);
    auto anywhere = artifactStoreOnNetwork(*holder->planner, all);
    if (anywhere && *anywhere && (*anywhere)->first == node) return "127.0.0.1:" + (*anywhere)->second;
    return "";
  };
  return seams;
}

}  // namespace vesk::controller
