// What composition needs beyond a node's resolution, and the declaration that comes of it.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "broker/settings.h"
#include "catalogue/compose.h"
#include "envfile/envfile.h"
#include "inventory/held_secrets.h"
#include "inventory/operator_key.h"
#include "inventory/ports.h"
#include "planning/planner.h"

namespace vesk::planning {

namespace {

using catalogue::Manifest;
using catalogue::Resolution;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace
// ---- what composition needs ----

Result<const Planner::Contributed*> Planner::contributedBy(const std::string& node, const Plan& plan) {
  // The result is kept per node name, a failure included, so on a later call for the same node the
  // plan passed in is not looked at. The pointer handed back points into the kept entry and lasts
  // only as long as that entry does.
  auto made = contributed_.find(node);
  if (made == contributed_.end())
    made = contributed_.emplace(node, catalogue::contributions(plan.Resolution, plan.Settings, {}, {})).first;
  if (!made->second) return fail(made->second.error());
  return &*made->second;
}

// Builds one grant for each credential this node provides: plans the consumer, looks up what the
// consuming module contributes to the provision, and pairs that with the value sealed for the
// provider. The grants come out in the order pairsFrom gives.
Result<std::vector<catalogue::Grant>> Planner::grantsFor(const Context& ctx, const std::string& node) {
  // This has to come before pairsFrom. The first read of the snapshot leaves ForProvider empty,
  // and loading can erase rows, which would leave pointers taken earlier dangling.
  VESK_TRY(snap_->loadSealed(ctx, *stores_.Inventory, node));
  auto pairs = snap_->pairsFrom(node);
  const auto& where = whereEveryoneIs();
  std::vector<catalogue::Grant> out;
  for (const auto& [key, row] : pairs) {
    const auto& [provision, consumer, consumerModule, provider, local] = key;
    // Copied before the consumer is planned, so the grant does not depend on the snapshot's row
    // staying as it is while that happens.
    std::string sealed = row->ForProvider;
    auto found = planned(ctx, consumer);
    // A consumer that cannot be planned loses its grant here, but the provider's own composition
    // goes on. The failures returned further down stop it altogether.
    if (!found) continue;
    const Plan* plan = *found;
    VESK_ASSIGN_OR_RETURN(const Contributed* given, contributedBy(consumer, *plan));
    auto contributed = catalogue::ContributionsFrom(*given, plan->Resolution, provision, consumerModule);
    bool contributes = contributed.has_value();
    // A consumer that contributes nothing still gets a grant, with empty values and no From,
    // because its credential has to reach the provider all the same.
    catalogue::Values values = contributes ? std::move(*contributed) : catalogue::Values{};
    std::map<std::string, std::map<int64_t, int64_t>> ports{{consumerModule, portsOn(consumer, consumerModule)}};
    values = catalogue::atMachinePort(values, consumerModule, ports);
    std::string slug;
    for (const Manifest& m : plan->Resolution.Modules) {
      if (m.Module == consumerModule) slug = m.Slug;
    }
    // The identity is checked only for a consumer that contributes. The module's slug is used when
    // it has one; with an empty slug, or no such module in the plan, the module's name is checked
    // in its place.
    if (contributes) VESK_TRY(catalogue::CheckIdentity(consumer, slug.empty() ? consumerModule : slug));
    catalogue::Grant g;
    g.Provision = provision;
    g.Consumer = consumer;
    if (auto it = where.find(consumer); it != where.end()) g.At = it->second;
    if (contributes) g.From = consumerModule;
    g.Values = std::move(values);
    g.Slug = slug;
    g.Sealed = sealed;
    g.Local = local;
    out.push_back(std::move(g));
  }
  return out;
}

// Maps each routed name, in lower case, to the overlay address of the node that serves it. The
// answer is kept in routeNames_ after the first success; an early error return leaves it unset, so
// the next call works it out again.
Result<std::map<std::string, std::string>> Planner::routeNamesInTheVesk(const Context& ctx) {
  if (routeNames_) return *routeNames_;
  std::map<std::string, std::string> addresses;
  for (const NodeRow& n : snap_->nodes()) {
    // Trimming only decides whether the address counts as blank. The address is stored as it was
    // read.
    if (!trimSpace(n.OverlayAddress).empty()) addresses[n.Name] = n.OverlayAddress;
  }
  std::map<std::string, std::string> out;
  // Only a name served on a node with an overlay address is kept; contributions cannot fail
  // (nothing in them is kept from settings), so with no such node there is nothing to find.
  if (!addresses.empty()) {
    for (const NodeRow& n : snap_->nodes()) {
      // A node whose modules contribute to nothing names nothing: leave it unplanned. (A node
      // refused without the rest of the vesk is refused with it too.)
      VESK_ASSIGN_OR_RETURN(const std::vector<catalogue::SharedManifest>* modules, firstPassModules(n.Name));
      bool contributes = false;
      // A null list is treated like modules that contribute nothing, so the node is skipped. An
      // error from firstPassModules, by contrast, ends the whole search.
      if (modules) {
        for (const Manifest& m : *modules)
          contributes = contributes || !m.Contributes.empty() || !m.ContributesMany.empty();
      }
      if (!contributes) continue;
      auto found = planned(ctx, n.Name);
      if (!found) continue;
      const Plan* plan = *found;
      for (const Manifest& m : plan->Resolution.Modules) {
        // A set, so that a provision found in both Contributes and ContributesMany is looked up
        // once.
        std::set<std::string> provisions;
        for (const auto& [p, v] : m.Contributes) provisions.insert(p);
        for (const auto& [p, v] : m.ContributesMany) provisions.insert(p);
        for (const std::string& p : provisions) {
          VESK_ASSIGN_OR_RETURN(const Contributed* given, contributedBy(n.Name, *plan));
          auto contributed = catalogue::ContributionsFrom(*given, plan->Resolution, p, m.Module);
          if (!contributed) continue;
          const catalogue::Values& values = *contributed;
          auto label = values.find("label");
          auto name = values.find("name");
          // A contribution names a route only if it has both a label and a name, and the name is a
          // non-empty string. The label's value is not read; its presence is enough.
          if (label == values.end() || name == values.end() || !name->second->is_string()) continue;
          std::string text = name->second->get<std::string>();
          if (text.empty()) continue;
          // The name belongs to the node that provides the provision, which need not be the one
          // contributing it. If a module on node a contributes "App" to a provision its plan takes
          // from node b, the entry is "app" with b's overlay address. Without a matching need, the
          // contributing node itself is taken as serving.
          std::string serving = n.Name;
          for (const auto& need : plan->Resolution.Needs) {
            if (need.Name == p && need.For == m.Module) {
              serving = need.From;
              break;
            }
          }
          // A name served from a node without an overlay address is dropped. When two
          // contributions give the same name apart from case, the one met later replaces the
          // earlier.
          if (auto a = addresses.find(serving); a != addresses.end()) out[lower(text)] = a->second;
        }
      }
    }
  }
  routeNames_ = out;
  return out;
}

// Passes no list of missing things, so gaps are not reported, and a module secret that cannot be
// used gets no entry in Needed instead of an empty one.
Result<catalogue::Rendering> Planner::renderingFor(const Context& ctx, const std::string& node,
                                                   const catalogue::SettingsBy& settings, const Generators& generators,
                                                   bool choosing, const Resolution& resolution) {
  return renderingWith(ctx, node, settings, generators, choosing && !stores_.ReadOnly, resolution, nullptr);
}

// With choosing set, ports may be assigned and module secrets obtained through portFor and
// ownSecretFor. Without it, only what is on record is used, and what is lacking is described in
// missing when the caller gave a list. The steps depend on their order: Given is filled before the
// conflict check and the port step, and Taken before the seats.
Result<catalogue::Rendering> Planner::renderingWith(const Context& ctx, const std::string& node,
                                                    const catalogue::SettingsBy& settings, const Generators& generators,
                                                    bool choosing, const Resolution& resolution,
                                                    std::vector<std::string>* missing) {
  // What a push would make and this composition goes without, said once each.
  auto without = [missing](std::string what) {
    if (missing && std::find(missing->begin(), missing->end(), what) == missing->end())
      missing->push_back(std::move(what));
  };
  catalogue::Rendering with;
  // 1. What this node grants its consumers.
  VESK_ASSIGN_OR_RETURN(with.Grants, grantsFor(ctx, node));
  // 2. The ports already assigned, for when nothing may be chosen.
  VESK_ASSIGN_OR_RETURN(const NodeRow* row, snap_->mustNode(node));
  std::map<std::string, std::map<int64_t, int64_t>> existing;
  if (!choosing) {
    for (const auto& [module, ports] : snap_->portsOfNode(node))
      for (const auto& [wanted, p] : ports) existing[module][wanted] = p.Machine;
  }
  // A static empty list, because layersOf returns a reference and needs something lasting to refer
  // to when a module has no settings.
  static const std::vector<catalogue::Layer> kNoLayers;
  auto layersOf = [&](const std::string& module) -> const std::vector<catalogue::Layer>& {
    auto it = settings.find(module);
    return it == settings.end() ? kNoLayers : it->second;
  };
  // 3. The ports settings give.
  for (const Manifest& m : resolution.Modules) {
    if (!seams_.GivenPorts) break;
    VESK_ASSIGN_OR_RETURN(auto given, seams_.GivenPorts(layersOf(m.Module), m));
    // Modules without given ports get no entry, which is how the next two steps tell them apart.
    if (!given.empty()) with.Given[m.Module] = std::move(given);
  }
  // 4. One holder per machine port.
  std::map<int64_t, std::string> holder;
  for (const Manifest& m : resolution.Modules) {
    auto g = with.Given.find(m.Module);
    if (g == with.Given.end()) continue;
    for (const auto& [wanted, machine] : g->second) {
      // emplace does not overwrite, so it->second is the first holder. If a is given 8080 for its
      // port 80 and b is given 8080 for its port 90, the second emplace finds a and the
      // composition fails naming both. Two ports of one module given the same machine port pass
      // this check.
      auto [it, fresh] = holder.emplace(machine, m.Module);
      if (!fresh && it->second != m.Module)
        return fail(wrapAfter(inventory::ErrPortTaken, fmt::format("{} and {} are both given machine port {} on {}",
                                                                   it->second, m.Module, machine, node)));
    }
  }
  // 5. The machine port of every listening.
  for (const Manifest& m : resolution.Modules) {
    auto g = with.Given.find(m.Module);
    for (const catalogue::Listening& l : m.Listens) {
      int64_t machine = 0;
      // A port given by settings wins over the manifest. Otherwise MachineSide supplies the
      // number, which stands unless it also says that one must be chosen; then it is assigned when
      // choosing, or looked up among the recorded ports when not.
      if (g != with.Given.end() && g->second.count(l.Port)) {
        machine = g->second.at(l.Port);
      } else {
        auto [side, choose] = m.MachineSide(l.Port);
        machine = side;
        if (choose) {
          if (choosing) {
            auto assigned = portFor(ctx, node, m.Module, l.Port, l.Fixed);
            if (!assigned)
              return fail(wrap(assigned.error(), "{} needs {} reachable on {} and it could not be assigned", m.Module,
                               l.Port, node));
            machine = *assigned;
          } else if (auto e = existing.find(m.Module); e != existing.end() && e->second.count(l.Port)) {
            machine = e->second.at(l.Port);
          } else {
            // With nothing on record, machine keeps the number MachineSide returned and is still
            // written to Ports below, so every listening has an entry.
            without(fmt::format("a machine port for port {} of {} is chosen at its next push", l.Port, m.Module));
          }
        }
      }
      with.Ports[m.Module][l.Port] = machine;
    }
  }
  // 6. The modules' own secrets.
  if (!choosing && std::any_of(resolution.Modules.begin(), resolution.Modules.end(),
                               [](const Manifest& m) { return !m.OwnSecrets.empty(); }))
    VESK_TRY(snap_->loadOwn(ctx, *stores_.Inventory, node));
  for (const Manifest& m : resolution.Modules) {
    for (const auto& [name, path] : m.OwnSecrets) {
      if (choosing) {
        VESK_ASSIGN_OR_RETURN(with.Needed[m.Module][name], ownSecretFor(ctx, node, m.Module, name));
      } else if (const OwnRow* own = snap_->own(node, m.Module, name);
                 own && !row->SealingKey.empty() && own->NodeKey == row->SealingKey) {
        with.Needed[m.Module][name] = own->Sealed;
      } else if (missing) {
        // Composed without it, so that what else the node would be sent is still known.
        with.Needed[m.Module][name] = "";
        // This message names the module and not the secret, so a module with three secrets on a
        // node without a key adds one line, since without() drops repeats.
        if (row->SealingKey.empty()) {
          without(
              fmt::format("no secret for {} can be made before it joins: {}", m.Module, inventory::noKeysYet({node})));
        } else if (own && own->Origin == "accepted") {
          without(
              fmt::format("the secret {} of {} was given to the vesk and {} has a new sealing key since: "
                          "`secret accept {} {} {}` gives it again",
                          quote(name), m.Module, node, node, m.Module, name));
        } else {
          without(fmt::format("a secret for {} is made at its next push", m.Module));
        }
      }
    }
  }
  // 7. The certificate, when a module asks for one.
  for (const Manifest& m : resolution.Modules) {
    // A node has one certificate however many modules ask for it, hence the break after the first.
    if (!m.Certificate) continue;
    VESK_ASSIGN_OR_RETURN(Certified c, certificateFor(ctx, node));
    with.Certificate = std::move(c.Certificate);
    with.Authority = std::move(c.Authority);
    break;
  }
  // 8. The vesk's addresses and names, and 9. its routed names: the same for every node.
  if (!veskWide_) {
    VeskWide made;
    std::vector<std::string> vesk;
    for (const std::string& n : seams_.OnTheNetwork) {
      // Names the snapshot does not know, and nodes without an overlay address, are left out.
      if (const NodeRow* r = snap_->node(n); r && !r->OverlayAddress.empty()) vesk.push_back(r->OverlayAddress);
    }
    // Sorted so that the same set of addresses gives the same list whatever order OnTheNetwork
    // has.
    std::sort(vesk.begin(), vesk.end());
    made.Vesk = std::move(vesk);
    std::map<std::string, std::string> accounts;
    for (const NodeRow& n : snap_->nodes()) {
      if (!n.Account.empty()) accounts[n.Name] = n.Account;
    }
    made.Accounts = std::move(accounts);
    made.Machines = seams_.Names;
    // Starts from the machine names and lays the routed names over them, so a routed name replaces
    // an equal machine name in Names. Machines keeps the names without the routes.
    std::map<std::string, std::string> names = seams_.Names;
    VESK_ASSIGN_OR_RETURN(auto routes, routeNamesInTheVesk(ctx));
    for (auto& [name, address] : routes) names[name] = address;
    made.Names = std::move(names);
    // The number held is the same for every VeskWide, so only the pointer tells one from another:
    // renderings made from the same one share it.
    made.Same = std::make_shared<const int>(0);
    veskWide_ = std::move(made);
  }
  with.Vesk = veskWide_->Vesk;
  with.VeskRange = seams_.VeskRange;
  if (seams_.ArtifactStore) with.ArtifactStore = seams_.ArtifactStore(node);
  with.Built = seams_.Built;
  with.Names = veskWide_->Names;
  with.Machines = veskWide_->Machines;
  with.Accounts = veskWide_->Accounts;
  with.Same = veskWide_->Same;
  // 10. The broker's port, when a module here listens on it.
  if (auto address = envfile::Placed(broker::kAddressVariable); address && !address->empty()) {
    // The last colon is taken, so that colons within the host part do not cut the address short.
    auto colon = address->rfind(':');
    if (colon != std::string::npos) {
      try {
        std::size_t used = 0;
        int64_t port = std::stoll(address->substr(colon + 1), &used);
        // The whole tail must be a number. "host:7000" has four characters after the colon and
        // stoll uses four, so the port is 7000; for "host:70a0" it uses two of four and the
        // address is ignored.
        if (used == address->size() - colon - 1) {
          bool listens = false;
          for (const Manifest& m : resolution.Modules)
            for (const auto& l : m.Listens) listens = listens || l.Port == port;
          if (listens) with.Foundation.push_back(port);
        }
      } catch (...) {
      }
    }
  }
  // 11. The operator-sealed export, when a module keeps it.
  for (const Manifest& m : resolution.Modules) {
    // The export is fetched at most once, and only if some module keeps something.
    if (m.Keeps.empty()) continue;
    VESK_ASSIGN_OR_RETURN(with.Kept, inventory::OperatorExport(ctx, *stores_.Inventory));
    break;
  }
  // 12. Adoption.
  with.Adopted = row->Adopted;
  // Taken stays empty for a node that is not adopted. It has to be set before seatsOn, which is
  // passed it.
  if (row->Adopted) with.Taken = snap_->taken(node);
  // 13. Seats.
  with.Seats = seatsOn(node, resolution.Modules, row->Adopted, with.Taken);
  // 14. The bus's users.
  if (seams_.BusUsers) {
    VESK_ASSIGN_OR_RETURN(with.BusUsers, seams_.BusUsers(ctx, resolution.Modules));
  }
  // 15.
  with.Suffix = seams_.Suffix;
  with.Settings = settings;
  with.Generators = generators;
  with.Firewall = seams_.Firewall;
  with.Adoption = seams_.Adoption;
  return with;
}

// Composes and declares in one go. The Missing list of the composition is dropped here, so a
// caller that has to report it should call compositionFor and DeclarationOf itself.
Result<Declaration> Planner::declarationWith(const Context& ctx, const std::string& node,
                                             const catalogue::SettingsBy& settings, const Generators& generators,
                                             bool choosing, const Resolution& resolution, catalogue::NamesIn names) {
  VESK_ASSIGN_OR_RETURN(Composition c, compositionFor(ctx, node, settings, generators, choosing, resolution));
  return DeclarationOf(c, names);
}

// Gathers all that DeclarationOf needs: the rendering, the shared text of name entries, and a copy
// of the resolution whose needs have their credentials filled in.
Result<Composition> Planner::compositionFor(const Context& ctx, const std::string& node,
                                            const catalogue::SettingsBy& settings, const Generators& generators,
                                            bool choosing, const Resolution& resolution) {
  Composition c;
  // A planner that never writes composes without choosing, whatever it is asked.
  if (stores_.ReadOnly) choosing = false;
  VESK_ASSIGN_OR_RETURN(c.With, renderingWith(ctx, node, settings, generators, choosing, resolution, &c.Missing));
  // renderingFor gave the node the vesk's names from here.
  if (!veskWide_->Entries)
    veskWide_->Entries = std::make_shared<const std::string>(NamesEntries(veskWide_->Names.get()));
  c.Entries = veskWide_->Entries;
  c.Resolution = resolution;
  // The credentials planning found on record without reading their sealed values.
  for (catalogue::Needed& need : c.Resolution.Needs) {
    // Needs marked ByRecord, or already holding a sealed value, are left as they are. For the rest
    // there are three outcomes: an error fails the composition, an empty answer is noted in
    // Missing and leaves Sealed empty, and a value is moved into the need.
    if (need.ByRecord || !need.Sealed.empty()) continue;
    auto value = pairFor(ctx, need, node, true);
    if (!value)
      return fail(wrap(value.error(), "{} on {} needs {} from {} and no credential could be made for it", need.For,
                       node, need.Name, need.From));
    if (!*value) {
      c.Missing.push_back(
          fmt::format("the {} credential of {} from {} is made at its next push", need.Name, need.For, need.From));
      continue;
    }
    need.Sealed = std::move(**value);
  }
  return c;
}

// Works from the composition alone, without the planner or its snapshot, so one composition can be
// declared with either treatment of names.
Result<Declaration> DeclarationOf(const Composition& c, catalogue::NamesIn names) {
  const catalogue::Rendering& with = c.With;
  VESK_ASSIGN_OR_RETURN(catalogue::Composed composed, catalogue::Compose(c.Resolution, with, names));
  Declaration d;
  d.Resources = std::move(composed.Resources);
  // Only the marked form carries the entries beside the resources.
  if (names == catalogue::NamesIn::Marked) d.Names = c.Entries;
  // Splits an adopted node's modules into those taken over and those not. With a and b planned and
  // a and old on record as taken, Taken is [a], old is dropped for not being planned, and b's
  // resources are listed by id under Untaken.
  if (with.Adopted) {
    Adoption a;
    std::set<std::string> planned;
    for (const Manifest& m : c.Resolution.Modules) planned.insert(m.Module);
    for (const std::string& t : with.Taken) {
      if (planned.count(t)) a.Taken.push_back(t);
    }
    for (const catalogue::Json& r : d.Resources) {
      const auto& j = r.get();
      if (!j.contains("id") || !j["id"].is_string()) continue;
      std::string id = j["id"].get<std::string>();
      auto owner = composed.Owner.find(id);
      if (owner == composed.Owner.end() || !planned.count(owner->second) || with.Taken.count(owner->second)) continue;
      // Resources whose id starts with "adoption." are not listed, even when they belong to a
      // module that is not taken.
      if (id.rfind("adoption.", 0) == 0) continue;
      a.Untaken[owner->second].push_back(id);
    }
    d.Adoption = std::move(a);
  }
  return d;
}

// Asks for choosing, so composing may assign ports and make secrets; a read-only planner has that
// switched off again in compositionFor.
Result<Declaration> Planner::declarationFor(const Context& ctx, const std::string& node,
                                            const catalogue::SettingsBy& settings, const Resolution& resolution) {
  // Made once for every node the command composes, and again only when what they are made
  // from changed (portsChanged).
  if (!generators_) {
    Generators made;
    if (seams_.MakeGenerators) {
      VESK_ASSIGN_OR_RETURN(made, seams_.MakeGenerators(ctx));
    }
    generators_ = std::move(made);
  }
  const Generators generators = *generators_;  // a copy: choosing may drop the cache midway
  return declarationWith(ctx, node, settings, generators, true, resolution);
}

}  // namespace vesk::planning
