#include "planning/planner.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/parallel.h"
#include "base/text.h"
#include "broker/settings.h"
#include "envfile/envfile.h"
#include "inventory/operator_key.h"

namespace vesk::planning {

namespace {

using catalogue::Held;
using catalogue::Manifest;
using catalogue::Provider;
using catalogue::Resolution;
using catalogue::World;

// The problems text a refused resolution carries.
Error refused(const catalogue::Refusal& r) { return r.error(); }

}  // namespace

// What every plan of one command shares about the rest of the vesk.
//
// Candidates are the nodes with assignments, in name order. The first pass resolves each one
// with only the seat holdings and no checks against the rest; it does not depend on which node
// is left out. The second pass resolves each candidate against the first pass's claims and
// offers; leaving node X out changes a candidate's second pass only when X offers something
// the candidate wants or claims a seat the candidate claims or looks up a provider by, so
// only those candidates are resolved again for X.
struct Planner::Shared {
  struct Candidate {
    std::string name;
    catalogue::Node node;
    bool ok1 = false;
    Resolution first;
    std::vector<std::pair<std::string, Provider>> offers;  // in the order they were found
    std::optional<Error> offerError;                       // servedOnNode failed for it
    std::set<std::string> wants;                           // provisions its resolution may look up
    // What it puts in the claims others see, and what it looks at in theirs: its claims per vesk
    // or per site (which other nodes' claims can contradict), and the seats delivering what it
    // wants (by which a provider is chosen among several), each by name and by seat. A claim
    // per node contradicts nothing elsewhere; it counts only when its seat delivers something.
    std::set<std::string> heldKeys;
    std::set<std::string> seatKeys;
    std::set<std::string> offered;                                        // the provisions it offers at the vesk scope
    std::optional<std::expected<Resolution, catalogue::Refusal>> second;  // against the whole first pass
  };
  std::vector<Candidate> candidates;
  std::map<std::string, std::size_t> index;
  std::map<std::string, std::vector<std::size_t>> wanters;    // provision → candidates wanting it
  std::map<std::string, std::vector<std::size_t>> seatUsers;  // key → candidates whose seatKeys have it
  std::map<std::string, std::vector<std::size_t>> claimers;   // key → candidates whose heldKeys have it
  std::map<std::string, std::vector<Provider>> offeredAll;    // sorted by node
  std::optional<World> base;                                  // the whole first pass, for the second

  const World& baseWorld(const catalogue::SeatRegistry& seats, const std::vector<Held>& holdings);
};

Planner::Planner(StoresAccess stores, std::shared_ptr<Snapshot> snapshot, Seams seams)
    : stores_(std::move(stores)), snap_(std::move(snapshot)), seams_(std::move(seams)), catalogue_(snap_->resolving()) {
  for (const std::string& node : seams_.OnTheNetwork)
    where_.emplace_hint(where_.end(), node, node + "." + seams_.Suffix);
}

Planner::~Planner() = default;

Result<std::unique_ptr<Planner>> Planner::Open(const Context& ctx, StoresAccess stores, Seams seams) {
  VESK_ASSIGN_OR_RETURN(auto snap, Snapshot::Read(ctx, *stores.Inventory));
  return std::make_unique<Planner>(std::move(stores), std::move(snap), std::move(seams));
}

std::map<int64_t, int64_t> Planner::portsOn(const std::string& node, const std::string& module) const {
  return snap_->portsOn(node, module);
}

std::pair<std::map<int64_t, int64_t>, std::vector<catalogue::Layer>> Planner::portsGivenOn(
    const std::string& node, const Manifest& manifest) const {
  auto ports = portsOn(node, manifest.Module);
  auto layers = snap_->settingsFor(node, manifest.Module);
  if (seams_.GivenPorts) {
    if (auto given = seams_.GivenPorts(layers, manifest)) {
      for (const auto& [wanted, machine] : *given) ports[wanted] = machine;
    }
  }
  return {std::move(ports), std::move(layers)};
}

Result<catalogue::Values> Planner::servedOnNode(const std::string& node, const std::string& provision,
                                                const Manifest& manifest) const {
  auto [ports, layers] = portsGivenOn(node, manifest);
  catalogue::Values served = catalogue::ServedOn(manifest, provision, ports);
  if (served.empty()) return served;
  return catalogue::Settle(served, layers);
}

// ---- the rest of the vesk ----

namespace {

// What is kept of a resolution of the rest of the vesk: its modules and claims are looked at
// again, and the rest is let go to keep a command's memory small.
void onlyModulesAndClaims(Resolution& r) {
  r.Needs = {};
  r.Because = {};
}

void onlyModulesAndClaims(std::expected<Resolution, catalogue::Refusal>& r) {
  if (r) onlyModulesAndClaims(*r);
}

// A seat claim's keys: its name as written and the seat it names now.
void claimKeysOf(const catalogue::SeatRegistry& seats, const std::string& claim, std::set<std::string>& out) {
  out.insert(claim);
  if (const catalogue::Seat* s = seats.named(claim)) out.insert(s->Name);
}

}  // namespace

Result<catalogue::World> Planner::theRestOfTheVesk(const Context& ctx, const std::string& exclude) {
  return worldFor(ctx, exclude, true);
}

// The world of the node `exclude`. With whole off, only what resolving that node can look at
// is filled in: the claims of the nodes holding seats it claims or finds providers by, and the
// offers of what it wants; its resolution is the same as against the whole world.
Status Planner::ensureShared() {
  if (shared_) return {};
  {
    auto sh = std::make_unique<Shared>();
    const auto& where = whereEveryoneIs();
    World first;
    first.Holdings = snap_->holdings();
    first.Unchecked = true;
    const auto& seats = snap_->seats();
    for (const NodeRow& n : snap_->nodes()) {
      const auto& assigned = snap_->assigned(n.Name);
      if (assigned.empty()) continue;
      Shared::Candidate c;
      c.name = n.Name;
      c.node.Name = n.Name;
      c.node.Site = n.Site;
      if (!n.ProfileError) c.node.Capabilities = n.Capabilities;
      if (auto it = where.find(n.Name); it != where.end()) c.node.At = it->second;
      // Resolved against nothing, a node's modules and claims do not depend on its address.
      std::expected<Resolution, catalogue::Refusal> r;
      if (auto done = seams_.Unchecked.find(n.Name); done != seams_.Unchecked.end()) {
        r = std::move(done->second);
        seams_.Unchecked.erase(done);
      } else {
        r = catalogue::Resolve(catalogue_, assigned, c.node, first);
      }
      c.wants.insert(assigned.begin(), assigned.end());
      if (r) {
        c.ok1 = true;
        c.first = std::move(*r);
        for (const Manifest& m : c.first.Modules) {
          for (const std::string& w : m.Wants()) c.wants.insert(w);
          for (const std::string& offer : m.OffersAt("vesk")) {
            if (c.offerError) break;
            auto served = servedOnNode(n.Name, offer, m);
            if (!served) {
              c.offerError = served.error();
              break;
            }
            c.offers.emplace_back(offer, Provider{n.Name, c.node.At, std::move(*served), m.Module});
            c.offered.insert(offer);
          }
        }
        for (const Held& h : c.first.Claims) {
          const catalogue::Seat* seat = seats.named(h.Claim);
          if (h.Scope != "node") {
            claimKeysOf(seats, h.Claim, c.heldKeys);
            claimKeysOf(seats, h.Claim, c.seatKeys);
          } else if (seat && !seat->Delivers.empty()) {
            claimKeysOf(seats, h.Claim, c.heldKeys);
          }
        }
      }
      for (const std::string& w : c.wants) {
        if (const catalogue::Seat* s = seats.delivering(w)) claimKeysOf(seats, s->Name, c.seatKeys);
      }
      onlyModulesAndClaims(c.first);
      sh->index[c.name] = sh->candidates.size();
      sh->candidates.push_back(std::move(c));
    }
    for (std::size_t i = 0; i < sh->candidates.size(); ++i) {
      const auto& c = sh->candidates[i];
      for (const auto& w : c.wants) sh->wanters[w].push_back(i);
      for (const auto& k : c.seatKeys) sh->seatUsers[k].push_back(i);
      for (const auto& k : c.heldKeys) sh->claimers[k].push_back(i);
      for (const auto& [offer, p] : c.offers) sh->offeredAll[offer].push_back(p);
    }
    for (auto& [offer, list] : sh->offeredAll)
      std::stable_sort(list.begin(), list.end(), [](const Provider& a, const Provider& b) { return a.Node < b.Node; });
    shared_ = std::move(sh);
  }
  return {};
}

const catalogue::World& Planner::Shared::baseWorld(const catalogue::SeatRegistry&,
                                                   const std::vector<catalogue::Held>& holdings) {
  if (!base) {
    World w;
    w.Holdings = holdings;
    for (const auto& o : candidates) {
      if (o.ok1) w.Held.insert(w.Held.end(), o.first.Claims.begin(), o.first.Claims.end());
    }
    w.Offered = offeredAll;
    base = std::move(w);
  }
  return *base;
}

Result<catalogue::World> Planner::worldFor(const Context& ctx, const std::string& exclude, bool whole) {
  VESK_TRY(ensureShared());
  Shared& sh = *shared_;

  // A failure to say what some other node serves ends the whole computation.
  for (const auto& c : sh.candidates) {
    if (c.name != exclude && c.offerError) return fail(*c.offerError);
  }

  const Shared::Candidate* x = nullptr;
  if (auto it = sh.index.find(exclude); it != sh.index.end()) x = &sh.candidates[it->second];
  if (!whole && snap_->assigned(exclude).empty()) {
    // Nothing to resolve looks at the rest of the vesk.
    World out;
    out.Holdings = snap_->holdings();
    return out;
  }

  // The candidates the excluded node's absence can change.
  std::set<std::size_t> changed;
  if (x != nullptr && x->ok1) {
    for (const auto& offer : x->offered) {
      if (auto it = sh.wanters.find(offer); it != sh.wanters.end())
        changed.insert(it->second.begin(), it->second.end());
    }
    for (const auto& k : x->heldKeys) {
      if (auto it = sh.seatUsers.find(k); it != sh.seatUsers.end())
        changed.insert(it->second.begin(), it->second.end());
    }
  }

  // Which candidates' second pass is needed.
  std::set<std::size_t> needed;
  bool all = whole || x == nullptr || !x->ok1;
  if (all) {
    for (std::size_t i = 0; i < sh.candidates.size(); ++i) needed.insert(i);
  } else {
    for (const auto& k : x->seatKeys) {
      if (auto it = sh.claimers.find(k); it != sh.claimers.end()) needed.insert(it->second.begin(), it->second.end());
    }
  }

  // The offers of the first pass as seen without `exclude`.
  auto offeredWithout = [&](const std::vector<Provider>& list) {
    std::vector<Provider> kept;
    for (const Provider& p : list) {
      if (p.Node != exclude) kept.push_back(p);
    }
    return kept;
  };
  const bool excludedOffers = x != nullptr && !x->offered.empty();
  // The first pass as seen without `exclude`, made only when some candidate must be resolved
  // against it: copying every node's claims for every node planned would cost the square of
  // the vesk's size.
  std::optional<World> second;
  auto secondWorld = [&]() -> const World& {
    if (second) return *second;
    second.emplace();
    second->Holdings = snap_->holdings();
    for (const auto& c : sh.candidates) {
      if (c.name == exclude || !c.ok1) continue;
      second->Held.insert(second->Held.end(), c.first.Claims.begin(), c.first.Claims.end());
    }
    if (!excludedOffers) {
      second->Offered = sh.offeredAll;
    } else {
      for (const auto& [offer, list] : sh.offeredAll) {
        auto kept = offeredWithout(list);
        if (!kept.empty()) second->Offered.emplace(offer, std::move(kept));
      }
    }
    return *second;
  };

  World out;
  out.Holdings = snap_->holdings();
  for (std::size_t i : needed) {
    Shared::Candidate& c = sh.candidates[i];
    if (c.name == exclude || !c.ok1) continue;  // a node refused without the rest is refused with it
    const std::vector<Held>* claims = nullptr;
    std::optional<std::expected<Resolution, catalogue::Refusal>> fresh;
    if (x != nullptr && changed.count(i)) {
      fresh = catalogue::Resolve(catalogue_, snap_->assigned(c.name), c.node, secondWorld());
      if (*fresh) claims = &(*fresh)->Claims;
    } else {
      if (!c.second) {
        c.second = catalogue::Resolve(catalogue_, snap_->assigned(c.name), c.node,
                                      sh.baseWorld(snap_->seats(), snap_->holdings()));
        onlyModulesAndClaims(*c.second);
      }
      if (*c.second) claims = &(*c.second)->Claims;
    }
    if (claims) out.Held.insert(out.Held.end(), claims->begin(), claims->end());
  }
  if (all) {
    out.Offered = secondWorld().Offered;
  } else {
    for (const auto& w : x->wants) {
      auto it = sh.offeredAll.find(w);
      if (it == sh.offeredAll.end()) continue;
      if (!excludedOffers) {
        out.Offered.emplace(w, it->second);
      } else if (auto kept = offeredWithout(it->second); !kept.empty()) {
        out.Offered.emplace(w, std::move(kept));
      }
    }
  }
  return out;
}

Result<const std::vector<catalogue::SharedManifest>*> Planner::firstPassModules(const std::string& node) {
  VESK_TRY(ensureShared());
  auto it = shared_->index.find(node);
  if (it == shared_->index.end() || !shared_->candidates[it->second].ok1) return nullptr;
  return &shared_->candidates[it->second].first.Modules;
}

void Planner::portsChanged(const std::string& node) {
  if (!shared_) return;
  auto it = shared_->index.find(node);
  if (it == shared_->index.end()) return;
  auto& c = shared_->candidates[it->second];
  if (!c.ok1) return;
  // What the node serves may name its machine ports: say it again, and forget what was worked
  // out from the old answer when it changed.
  std::vector<std::pair<std::string, Provider>> offers;
  std::optional<Error> offerError;
  for (const Manifest& m : c.first.Modules) {
    for (const std::string& offer : m.OffersAt("vesk")) {
      if (offerError) break;
      auto served = servedOnNode(node, offer, m);
      if (!served) {
        offerError = served.error();
        break;
      }
      offers.emplace_back(offer, Provider{node, c.node.At, std::move(*served), m.Module});
    }
  }
  bool same = offers == c.offers && offerError.has_value() == c.offerError.has_value();
  if (same) return;
  c.offers = std::move(offers);
  c.offerError = offerError;
  shared_->offeredAll.clear();
  for (const auto& o : shared_->candidates) {
    for (const auto& [offer, p] : o.offers) shared_->offeredAll[offer].push_back(p);
  }
  for (auto& [offer, list] : shared_->offeredAll)
    std::stable_sort(list.begin(), list.end(), [](const Provider& a, const Provider& b) { return a.Node < b.Node; });
  for (auto& o : shared_->candidates) o.second.reset();
  shared_->base.reset();
  plans_.clear();
  contributed_.clear();
  routeNames_.reset();
  veskWide_.reset();
  generators_.reset();
}

// ---- planning one node ----

Result<Plan> Planner::planFor(const Context& ctx, const std::string& node) {
  VESK_ASSIGN_OR_RETURN(const Plan* plan, planned(ctx, node));
  return *plan;
}

Result<const Plan*> Planner::planned(const Context& ctx, const std::string& node) {
  auto it = plans_.find(node);
  if (it == plans_.end()) {
    Result<Plan> r = planAnew(ctx, node);
    it = plans_.insert_or_assign(node, std::move(r)).first;
  }
  if (!it->second) return fail(it->second.error());
  return &*it->second;
}

// What resolving a node takes, gathered: everything that reads the stores or the planner's
// shared state, so that the resolution itself may run anywhere.
struct Planner::Gathered {
  const std::vector<std::string>* assigned = nullptr;
  catalogue::Node node;
  World world;
};

Result<Planner::Gathered> Planner::gather(const Context& ctx, const std::string& node) {
  VESK_ASSIGN_OR_RETURN(const NodeRow* row, snap_->mustNode(node));
  Gathered g;
  g.assigned = &snap_->assigned(node);
  if (row->ProfileError) return fail(*row->ProfileError);
  catalogue::Node& n = g.node;
  n.Name = node;
  n.Site = row->Site;
  n.Capabilities = row->Capabilities;
  VESK_ASSIGN_OR_RETURN(g.world, worldFor(ctx, node, false));
  World& world = g.world;
  world.Pinned = snap_->pins(node);
  world.OffNetwork = seams_.OffNetwork;
  const auto& where = whereEveryoneIs();
  if (auto it = where.find(node); it != where.end()) n.At = it->second;
  if (seams_.Licences) {
    VESK_ASSIGN_OR_RETURN(auto licences, seams_.Licences(ctx, node));
    world.Licences = std::move(licences.first);
    world.Using = std::move(licences.second);
  }
  n.PublicDomain = row->PublicDomain;
  n.Account = row->Account;
  n.AccountHome = row->AccountHome;
  return g;
}

Result<Plan> Planner::planAnew(const Context& ctx, const std::string& node) {
  VESK_ASSIGN_OR_RETURN(Gathered g, gather(ctx, node));
  return planResolved(ctx, node, catalogue::Resolve(catalogue_, *g.assigned, g.node, g.world));
}

void Planner::planAhead(const Context& ctx, const std::vector<std::string>& nodes) {
  // A batch at a time: each node's world is gathered here, in order, the batch is resolved on
  // every core, and the plans are finished here in the same order, as planning them one by one
  // would (gathering a node's world never depends on the plans finished before it).
  constexpr std::size_t batch = 64;
  std::vector<const std::string*> todo;
  for (const std::string& n : nodes) {
    if (!plans_.contains(n)) todo.push_back(&n);
  }
  for (std::size_t from = 0; from < todo.size(); from += batch) {
    const std::size_t to = std::min(todo.size(), from + batch);
    std::vector<Result<Gathered>> gathered;
    gathered.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) gathered.push_back(gather(ctx, *todo[i]));
    std::vector<std::optional<std::expected<Resolution, catalogue::Refusal>>> resolved(gathered.size());
    forEachIndex(gathered.size(), [&](std::size_t i) {
      if (gathered[i])
        resolved[i] = catalogue::Resolve(catalogue_, *gathered[i]->assigned, gathered[i]->node, gathered[i]->world);
    });
    for (std::size_t i = 0; i < gathered.size(); ++i) {
      const std::string& node = *todo[from + i];
      if (plans_.contains(node)) continue;  // named twice
      Result<Plan> plan =
          gathered[i] ? planResolved(ctx, node, std::move(*resolved[i])) : Result<Plan>(fail(gathered[i].error()));
      plans_.insert_or_assign(node, std::move(plan));
    }
  }
}

Result<Plan> Planner::planResolved(const Context& ctx, const std::string& node,
                                   std::expected<catalogue::Resolution, catalogue::Refusal> resolved) {
  if (!resolved) return fail(refused(resolved.error()));
  Plan plan;
  plan.Resolution = std::move(*resolved);
  for (catalogue::Needed& need : plan.Resolution.Needs) {
    if (need.ByRecord) {
      if (!seams_.KeyFor || !seams_.ManagerPublicKeyFor)
        return fail(
            errorf("{} on {} uses the licence {} and this control plane keeps no licences", need.For, node, need.From));
      VESK_ASSIGN_OR_RETURN(need.Sealed, seams_.KeyFor(ctx, need.From, node, need.For));
      VESK_ASSIGN_OR_RETURN(std::string manager, seams_.ManagerPublicKeyFor(ctx, need.From, node, need.For));
      if (!manager.empty()) {
        catalogue::Values serves = need.Serves;
        serves["manager_public_key"] = catalogue::Json(nlohmann::json(manager));
        need.Serves = std::move(serves);
        need.Manager = true;
      }
      continue;
    }
    auto sealed = pairFor(ctx, need, node);
    if (!sealed)
      return fail(wrap(sealed.error(), "{} on {} needs {} from {} and no credential could be made for it", need.For,
                       node, need.Name, need.From));
    need.Sealed = sealed->value_or("");
  }
  std::vector<std::string> unused;
  for (const Manifest& m : plan.Resolution.Modules) {
    auto layers = snap_->settingsFor(node, m.Module);
    if (layers.empty()) continue;
    for (auto& problem : catalogue::UnusedSettings(layers, m)) unused.push_back(std::move(problem));
    plan.Settings[m.Module] = std::move(layers);
  }
  if (!unused.empty()) return fail("these settings reach nothing:\n  - " + joinWords(unused, "\n  - "));
  return plan;
}

std::map<std::string, std::map<int64_t, int64_t>> Planner::seatsOn(
    const std::string& node, const std::vector<catalogue::SharedManifest>& modules, bool adopted,
    const std::set<std::string>& taken) const {
  std::set<std::string> here;
  for (const Manifest& m : modules) here.insert(m.Module);
  std::map<std::string, std::map<int64_t, int64_t>> out;
  std::map<std::string, bool> byHere;  // seat → whether its entry came from a module on this node
  for (const auto& [name, m] : snap_->catalogue()) {
    std::vector<std::string> veskSeats;
    for (const auto& c : m.Claims) {
      if (c.At() == "vesk") veskSeats.push_back(c.Name);
    }
    if (veskSeats.empty()) continue;
    std::map<int64_t, int64_t> ports;
    if (adopted && !taken.count(name)) {
      if (seams_.GivenPorts) {
        if (auto given = seams_.GivenPorts(snap_->settingsFor(node, name), m)) ports = std::move(*given);
      }
    } else {
      ports = portsGivenOn(node, m).first;
    }
    if (ports.empty()) continue;
    bool runsHere = here.count(name) > 0;
    for (const std::string& seat : veskSeats) {
      auto it = out.find(seat);
      if (it != out.end() && !runsHere) continue;
      out[seat] = ports;
      byHere[seat] = runsHere;
    }
  }
  return out;
}

Result<Certified> Planner::certificateFor(const Context& ctx, const std::string& node) {
  if (!stores_.Identity) return fail("no identity store was given to planning");
  VESK_ASSIGN_OR_RETURN(identity::Identity * id, stores_.Identity(ctx));
  VESK_ASSIGN_OR_RETURN(const NodeRow* row, snap_->mustNode(node));
  VESK_ASSIGN_OR_RETURN(std::string servingKey, id->ServingKeyOf(ctx, row->ID));
  if (servingKey.empty())
    return fail(
        errorf("{} wants a certificate and has never told the vesk what key it serves with; it joins again to "
               "report one",
               node));
  const auto& where = whereEveryoneIs();
  auto it = where.find(node);
  if (it == where.end())
    return fail(
        errorf("{} wants a certificate and is not on the private network, so it has no name inside the vesk "
               "to be certified for",
               node));
  VESK_ASSIGN_OR_RETURN(std::string cert, id->Certify(ctx, row->ID, it->second, servingKey));
  VESK_ASSIGN_OR_RETURN(identity::Authority authority, id->EstablishAuthority(ctx));
  return Certified{std::move(cert), authority.Certificate};
}

}  // namespace vesk::planning
