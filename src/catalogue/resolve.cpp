// Resolve and the catalogue it works from; the checks on the chosen modules are in
// resolve_checks.cpp.
#include "catalogue/resolve.h"

#include <algorithm>
#include <deque>
#include <set>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace vesk::catalogue {

namespace {

using json = nlohmann::json;

// Who offers one provision, and at which scopes.
struct Offering {
  std::vector<std::string> offerers;  // module names, sorted
  bool atVesk = false;
  bool atNode = false;
};

const std::vector<std::string> none;

}  // namespace

struct Catalogue::Index {
  std::map<std::string, Entry, std::less<>> entries;
  std::map<std::string, Offering, std::less<>> offerings;
  std::vector<std::string> disagreements;
};

Catalogue::Catalogue() : Catalogue(std::map<std::string, Manifest>{}) {}

Catalogue::Catalogue(std::map<std::string, Manifest> manifests) {
  auto index = std::make_shared<Index>();
  for (auto& [name, m] : manifests) {
    Entry e;
    e.offers = m.Offers();
    e.wants = m.Wants();
    e.manifest = std::move(m);
    auto [it, _] = index->entries.emplace(name, std::move(e));
    const Entry& entry = it->second;
    // The module's own name is always offered at the node scope; every other offer at its own.
    for (const auto& offer : entry.offers) {
      Offering& o = index->offerings[offer];
      if (o.offerers.empty() || o.offerers.back() != name) o.offerers.push_back(name);
    }
    index->offerings[entry.manifest.Module].atNode = true;
    for (const auto& offer : entry.manifest.Provides) {
      Offering& o = index->offerings[offer.Name];
      if (offer.At() == "vesk") o.atVesk = true;
      else o.atNode = true;
    }
  }
  for (auto& [name, o] : index->offerings) {
    // Entries are walked by name, so each offerers list is already sorted.
    if (o.atVesk && o.atNode) index->disagreements.push_back(name);
  }
  index_ = std::move(index);
}

Catalogue::Catalogue(const Catalogue&) = default;
Catalogue::Catalogue(Catalogue&&) noexcept = default;
Catalogue& Catalogue::operator=(const Catalogue&) = default;
Catalogue& Catalogue::operator=(Catalogue&&) noexcept = default;
Catalogue::~Catalogue() = default;

const Catalogue::Entry* Catalogue::find(std::string_view name) const {
  auto it = index_->entries.find(name);
  return it == index_->entries.end() ? nullptr : &it->second;
}

const Manifest* Catalogue::manifest(std::string_view name) const {
  const Entry* e = find(name);
  return e == nullptr ? nullptr : &e->manifest;
}

const std::vector<std::string>& Catalogue::offerers(std::string_view provision) const {
  auto it = index_->offerings.find(provision);
  return it == index_->offerings.end() ? none : it->second.offerers;
}

bool Catalogue::veskScoped(std::string_view provision) const {
  auto it = index_->offerings.find(provision);
  return it != index_->offerings.end() && it->second.atVesk;
}

const std::vector<std::string>& Catalogue::disagreements() const { return index_->disagreements; }

const std::map<std::string, Catalogue::Entry, std::less<>>& Catalogue::entries() const { return index_->entries; }

std::size_t Catalogue::size() const { return index_->entries.size(); }

std::string Refusal::text() const {
  std::string out = "these assignments cannot be applied:";
  for (const auto& p : Problems) {
    out += "\n  - ";
    out += p;
  }
  return out;
}

namespace {

// A JSON number that is a whole number, as an integer.
std::optional<int64_t> wholeNumber(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d >= -9.2e18 && d <= 9.2e18 && static_cast<double>(static_cast<int64_t>(d)) == d) {
      return static_cast<int64_t>(d);
    }
  }
  return std::nullopt;
}

}  // namespace

Values ServedOn(const Manifest& m, std::string_view provision, const std::map<int64_t, int64_t>& ports) {
  auto it = m.Serves.find(std::string(provision));
  if (it == m.Serves.end()) return {};
  Values out = it->second;
  auto port = out.find("port");
  if (port != out.end()) {
    if (auto n = wholeNumber(*port->second); n) {
      if (auto mapped = ports.find(*n); mapped != ports.end()) port->second = Json(json(mapped->second));
    }
  } else if (m.Listens.size() == 1) {
    int64_t own = m.Listens.front().Port;
    auto mapped = ports.find(own);
    out.emplace("port", Json(json(mapped != ports.end() ? mapped->second : own)));
  }
  return out;
}

std::vector<std::string> providersFirst(const std::vector<std::string>& order, const Catalogue& catalogue) {
  const std::size_t n = order.size();
  std::vector<const Catalogue::Entry*> entries(n);
  for (std::size_t i = 0; i < n; ++i) entries[i] = catalogue.find(order[i]);

  // The first module of order offering each name is its provider.
  std::map<std::string_view, std::size_t> provider;
  for (std::size_t i = 0; i < n; ++i) {
    if (entries[i] == nullptr) continue;
    for (const auto& offer : entries[i]->offers) provider.emplace(offer, i);
  }

  enum class Mark : uint8_t { none, visiting, placed };
  std::vector<Mark> marks(n, Mark::none);
  std::vector<std::string> out;
  out.reserve(n);
  // Depth first, without recursion: each frame is a module and the next of its wants to look at.
  std::vector<std::pair<std::size_t, std::size_t>> stack;
  for (std::size_t root = 0; root < n; ++root) {
    if (marks[root] != Mark::none) continue;
    marks[root] = Mark::visiting;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      auto& [i, next] = stack.back();
      const std::vector<std::string>* wants = entries[i] == nullptr ? &none : &entries[i]->wants;
      bool descended = false;
      while (next < wants->size()) {
        auto p = provider.find((*wants)[next++]);
        if (p == provider.end() || p->second == i || marks[p->second] != Mark::none) continue;
        marks[p->second] = Mark::visiting;
        stack.emplace_back(p->second, 0);
        descended = true;
        break;
      }
      if (descended) continue;
      marks[i] = Mark::placed;
      out.push_back(order[i]);
      stack.pop_back();
    }
  }
  return out;
}

std::vector<Needed> perConsumer(const std::vector<Needed>& needs, const std::vector<std::string>& order,
                                const Catalogue& catalogue) {
  std::vector<const Catalogue::Entry*> entries;
  entries.reserve(order.size());
  for (const auto& name : order) entries.push_back(catalogue.find(name));

  std::vector<Needed> split;
  split.reserve(needs.size());
  for (const auto& need : needs) {
    bool wanted = false;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const Catalogue::Entry* e = entries[i];
      if (e == nullptr || !std::binary_search(e->wants.begin(), e->wants.end(), need.Name)) continue;
      wanted = true;
      auto files = e->manifest.SecretFiles(need.Name);
      if (files.empty() || (files.size() == 1 && files.front().Local.empty())) {
        Needed copy = need;
        copy.For = order[i];
        copy.Local.clear();
        split.push_back(std::move(copy));
        continue;
      }
      for (const auto& file : files) {
        Needed copy = need;
        copy.For = order[i];
        copy.Local = file.Local;
        split.push_back(std::move(copy));
      }
    }
    if (!wanted) split.push_back(need);
  }

  std::set<std::tuple<std::string_view, std::string_view, std::string_view, std::string_view>> seen;
  // The views in seen point into out, which never grows past what was reserved.
  std::vector<Needed> out;
  out.reserve(split.size());
  for (auto& need : split) {
    if (seen.contains(std::make_tuple(std::string_view(need.Name), std::string_view(need.For),
                                      std::string_view(need.Local), std::string_view(need.From)))) {
      continue;
    }
    out.push_back(std::move(need));
    const Needed& kept = out.back();
    seen.emplace(kept.Name, kept.For, kept.Local, kept.From);
  }
  return out;
}

namespace {

// One resolution in progress.
class Resolver {
 public:
  Resolver(const Catalogue& catalogue, const Node& node, const World& world)
      : catalogue_(catalogue), node_(node), world_(world) {}

  std::expected<Resolution, Refusal> run(const std::vector<std::string>& assigned);

 private:
  const std::string& because(std::string_view name) const {
    static const std::string nothing;
    auto it = because_.find(name);
    return it == because_.end() ? nothing : it->second;
  }
  void becauseIfNone(std::string_view name, std::string reason) {
    if (because_.find(name) == because_.end()) because_.emplace(std::string(name), std::move(reason));
  }
  void offerHere(const Catalogue::Entry& e) {
    here_.push_back(&e);
    for (const auto& offer : e.offers) offered_.insert(offer);
  }
  void choose(const Catalogue::Entry& e, std::string_view want);
  void localNeed(std::string_view want);
  void fromElsewhere(std::string_view want);
  void fromThisNode(std::string_view want);
  // The Needed for a provider elsewhere, unless one of the two nodes is off the private network.
  void useProvider(std::string_view want, const Provider& p);
  void licenceNeeds();

  const Catalogue& catalogue_;
  const Node& node_;
  const World& world_;

  std::map<std::string, std::string, std::less<>> because_;
  std::vector<const Catalogue::Entry*> chosen_;
  std::unordered_set<std::string_view> chosenNames_;
  std::vector<const Catalogue::Entry*> here_;  // modules whose offers are marked offered here
  std::unordered_set<std::string_view> offered_;
  std::unordered_set<std::string_view> handled_;
  std::deque<std::string_view> queue_;
  std::vector<Needed> needs_;
  std::vector<std::string> problems_;
};

void Resolver::choose(const Catalogue::Entry& e, std::string_view want) {
  const std::string& name = e.manifest.Module;
  if (!chosenNames_.insert(name).second) return;
  chosen_.push_back(&e);
  offerHere(e);
  becauseIfNone(name, "required by " + because(want));
  for (const auto& w : e.wants) {
    becauseIfNone(w, name);
    queue_.push_back(w);
  }
}

void Resolver::localNeed(std::string_view want) {
  Values served;
  for (const Catalogue::Entry* e : here_) {
    served = ServedOn(e->manifest, want);
    if (!served.empty()) break;
  }
  if (!catalogue_.veskScoped(want) && served.empty()) return;
  Needed n;
  n.Name = want;
  n.From = node_.Name;
  n.At = node_.At.empty() ? "127.0.0.1" : node_.At;
  n.Serves = std::move(served);
  n.For = because(want);
  needs_.push_back(std::move(n));
}

void Resolver::useProvider(std::string_view want, const Provider& p) {
  if (node_.At.empty() || p.At.empty()) {
    problems_.push_back(fmt::format(
        "{} needs {} from {}, and they are not both on the private network — assign {} to whichever is missing it",
        node_.Name, quote(want), p.Node, "networking"));
    return;
  }
  Needed n;
  n.Name = want;
  n.From = p.Node;
  n.At = p.At;
  n.Serves = p.Serves;
  n.For = because(want);
  needs_.push_back(std::move(n));
}

void Resolver::fromElsewhere(std::string_view want) {
  handled_.insert(want);
  if (world_.Unchecked) return;
  static const std::vector<Provider> nobody;
  const std::string key(want);
  auto offered = world_.Offered.find(key);
  const std::vector<Provider>& where = offered == world_.Offered.end() ? nobody : offered->second;
  std::vector<std::string> names;
  names.reserve(where.size());
  for (const auto& p : where) names.push_back(p.Node);
  std::sort(names.begin(), names.end());
  auto pin = world_.Pinned.find(key);
  const bool pinned = pin != world_.Pinned.end();

  if (where.size() == 1) {
    const Provider& p = where.front();
    if (pinned && pin->second != p.Node) {
      problems_.push_back(fmt::format("{} was told to get {} from {}, and only {} provides it", node_.Name,
                                      quote(want), pin->second, p.Node));
      return;
    }
    useProvider(want, p);
    return;
  }
  if (where.size() > 1) {
    if (pinned) {
      for (const auto& p : where) {
        if (p.Node == pin->second) {
          useProvider(want, p);
          return;
        }
      }
      problems_.push_back(fmt::format("{} was told to get {} from {}, and {} does not provide it — these do: {}",
                                      node_.Name, quote(want), pin->second, pin->second, joinWords(names, ", ")));
      return;
    }
    if (auto holder = HolderAmong(want, where, world_.Held); holder) {
      useProvider(want, *holder);
      return;
    }
    problems_.push_back(fmt::format("{} nodes provide {}, wanted by {} — say which with `pin {} {} <node>`: {}",
                                    where.size(), quote(want), because(want), node_.Name, want,
                                    joinWords(names, ", ")));
    return;
  }
  const auto& offerers = catalogue_.offerers(want);
  std::string remedy;
  if (offerers.size() == 1) remedy = "— assign " + offerers.front() + " to a node";
  else if (offerers.size() > 1) remedy = "— assign one of these to a node: " + joinWords(offerers, ", ");
  else remedy = "and nothing in the catalogue could";
  problems_.push_back(
      fmt::format("nothing in this vesk provides {}, wanted by {} {}", quote(want), because(want), remedy));
}

void Resolver::fromThisNode(std::string_view want) {
  const auto& candidates = catalogue_.offerers(want);
  if (candidates.size() == 1) {
    if (const Catalogue::Entry* e = catalogue_.find(candidates.front()); e != nullptr) choose(*e, want);
    return;
  }
  handled_.insert(want);
  if (candidates.size() > 1) {
    problems_.push_back(fmt::format("{} is wanted by {} and {} modules provide it — choose one and assign it: {}",
                                    quote(want), because(want), candidates.size(), joinWords(candidates, ", ")));
    return;
  }
  auto licences = world_.Licences.find(std::string(want));
  if ((licences != world_.Licences.end() && !licences->second.empty()) || world_.Unchecked) return;
  problems_.push_back(fmt::format("nothing provides {}, wanted by {}", quote(want), because(want)));
}

void Resolver::licenceNeeds() {
  for (const Catalogue::Entry* e : chosen_) {
    const std::string& module = e->manifest.Module;
    for (const auto& name : e->wants) {
      auto licences = world_.Licences.find(name);
      if (licences == world_.Licences.end() || licences->second.empty() || offered_.contains(name)) continue;
      if (auto using_ = world_.Using.find(module); using_ != world_.Using.end()) {
        if (auto record = using_->second.find(name); record != using_->second.end()) {
          Needed n;
          n.Name = name;
          n.From = record->second.Name;
          n.Serves = record->second.Serves;
          n.For = module;
          n.ByRecord = true;
          needs_.push_back(std::move(n));
          continue;
        }
      }
      if (world_.Unchecked) continue;
      std::vector<std::string> names;
      names.reserve(licences->second.size());
      for (const auto& r : licences->second) names.push_back(r.Name);
      std::sort(names.begin(), names.end());
      problems_.push_back(fmt::format(
          "{} on {} needs {} and has not been told which one to use — say which with `licence use <name> {} {}`: {}",
          module, node_.Name, quote(name), node_.Name, module, joinWords(names, ", ")));
    }
  }
}

std::expected<Resolution, Refusal> Resolver::run(const std::vector<std::string>& assigned) {
  // 1. Scope agreement.
  for (const auto& p : catalogue_.disagreements()) {
    problems_.push_back(fmt::format(
        "the catalogue disagrees about {}: some modules provide it here and others from anywhere in the vesk, so "
        "the same requirement would mean two things",
        quote(p)));
  }

  // 3. Assigned modules: set aside those the node cannot host, queue the rest.
  std::vector<catalogue::Unhostable> unhostable;
  for (const auto& name : assigned) {
    if (const Catalogue::Entry* e = catalogue_.find(name); e != nullptr) {
      std::vector<std::string> missing;
      for (const auto& cap : e->manifest.Capabilities) {
        auto has = node_.Capabilities.find(cap);
        if (has == node_.Capabilities.end() || !has->second) missing.push_back(cap);
      }
      if (!missing.empty()) {
        unhostable.push_back(catalogue::Unhostable{name, std::move(missing)});
        continue;
      }
      offerHere(*e);
    }
    because_.insert_or_assign(name, "assigned");
    queue_.push_back(name);
  }

  // 4. The queue, first in, first out.
  while (!queue_.empty()) {
    std::string_view want = queue_.front();
    queue_.pop_front();
    if (chosenNames_.contains(want) || handled_.contains(want)) continue;
    if (offered_.contains(want) && catalogue_.find(want) == nullptr) {
      localNeed(want);
    } else if (catalogue_.veskScoped(want)) {
      fromElsewhere(want);
    } else {
      fromThisNode(want);
    }
  }

  // 5. One need per consumer and credential file.
  std::vector<std::string> order;
  order.reserve(chosen_.size());
  for (const Catalogue::Entry* e : chosen_) order.push_back(e->manifest.Module);
  needs_ = perConsumer(needs_, order, catalogue_);

  // 6. Licence needs.
  licenceNeeds();

  // 7. Providers first.
  Resolution r;
  for (const auto& name : providersFirst(order, catalogue_)) r.Modules.push_back(*catalogue_.manifest(name));

  // 8–10. Checks on the chosen modules.
  for (auto& p : checkCapabilities(r.Modules, node_)) problems_.push_back(std::move(p));
  auto [claims, claimProblems] = checkClaims(r.Modules, node_, world_.Held, world_.Holdings);
  for (auto& p : claimProblems) problems_.push_back(std::move(p));
  for (auto& p : checkResources(r.Modules)) problems_.push_back(std::move(p));

  // 11.
  if (!problems_.empty()) {
    std::sort(problems_.begin(), problems_.end());
    return std::unexpected(Refusal{std::move(problems_)});
  }
  r.Node = node_.Name;
  r.At = node_.At;
  r.PublicDomain = node_.PublicDomain;
  r.Account = node_.Account;
  r.AccountHome = node_.AccountHome;
  r.Because = std::move(because_);
  r.Claims = std::move(claims);
  r.Needs = std::move(needs_);
  r.Unhostable = std::move(unhostable);
  return r;
}

}  // namespace

std::expected<Resolution, Refusal> Resolve(const Catalogue& catalogue, const std::vector<std::string>& assigned,
                                           const Node& node, const World& world) {
  try {
    return Resolver(catalogue, node, world).run(assigned);
  } catch (const std::exception& e) {
    // Only running out of memory can get here; it is reported like any other refusal.
    return std::unexpected(Refusal{{std::string("resolution failed: ") + e.what()}});
  }
}

}  // namespace vesk::catalogue
