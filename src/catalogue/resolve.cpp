// Resolve and the catalogue it works from; the checks on the chosen modules are in
// resolve_checks.cpp.
#include "catalogue/resolve.h"

#include <algorithm>
#include <array>
#include <deque>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "catalogue/resolve_internal.h"

namespace vesk::catalogue {

namespace {

using json = nlohmann::json;

// Who offers one provision, and at which scopes.
struct Offering {
  std::vector<std::string> offerers;  // module names, sorted
  // A name with both flags set goes into disagreements, and Resolve turns it into a problem: one
  // requirement may not mean this node and the whole vesk at once.
  bool atVesk = false;
  bool atNode = false;
};

// Returned by reference when an id is out of range, so it needs static storage; a local would
// leave callers with a dangling reference.
const std::vector<std::string> none;

}  // namespace

// Filled by the constructor and then shared by copies of the catalogue. The pointers and string
// views inside it point at keys and values of its own two maps; std::map never moves its nodes, so
// they hold as long as nothing is erased.
struct Catalogue::Index {
  std::map<std::string, Entry, std::less<>> entries;
  std::map<std::string, Offering, std::less<>> offerings;
  std::vector<std::string> disagreements;
  // Numbered names: every key of offerings, in order; the module each one is, if any.
  std::unordered_map<std::string_view, uint32_t> ids;
  // An id is a position in both vectors, which therefore must grow together. A name that is
  // offered but is no module has a null in moduleAt.
  std::vector<const Offering*> offeringAt;
  std::vector<const Entry*> moduleAt;
};

Catalogue::Catalogue() : Catalogue(std::map<std::string, Manifest>{}) {}

// Works in passes because an id is a name's position among the sorted keys of offerings: the keys
// must be complete before numbers are given, and the numbers before offers and wants can be
// translated. With the keys "db", "mail" and "web" the ids are 0, 1 and 2.
Catalogue::Catalogue(std::map<std::string, Manifest> manifests) {
  auto index = std::make_shared<Index>();
  for (auto& [name, m] : manifests) {
    Entry e;
    // Offers, wants and declarations are taken before the manifest is moved into the entry;
    // afterwards m is emptied.
    e.offers = m.Offers();
    e.wants = m.Wants();
    e.declares = detail::declarationsOf(m);
    e.manifest = std::move(m);
    auto [it, _] = index->entries.emplace(name, std::move(e));
    const Entry& entry = it->second;
    index->offerings.try_emplace(name);  // so that the module is found by its key
    // The module's own name is always offered at the node scope; every other offer at its own.
    for (const auto& offer : entry.offers) {
      Offering& o = index->offerings[offer];
      // One module's offers are handled in one go, so a repeat of its name can only be the last
      // element, and looking at back() is enough to keep the list free of duplicates.
      if (o.offerers.empty() || o.offerers.back() != name) o.offerers.push_back(name);
    }
    index->offerings[entry.manifest->Module].atNode = true;
    for (const auto& offer : entry.manifest->Provides) {
      Offering& o = index->offerings[offer.Name];
      // Any scope other than "vesk" counts as the node scope.
      if (offer.At() == "vesk") o.atVesk = true;
      else o.atNode = true;
    }
  }
  index->ids.reserve(index->offerings.size());
  for (const auto& [name, o] : index->offerings) {
    // Entries are walked by name, so each offerers list is already sorted.
    if (o.atVesk && o.atNode) index->disagreements.push_back(name);
    // The size before the push is the position the name is about to take in offeringAt. The key is
    // a view of the map's own string, not of a temporary.
    index->ids.emplace(name, static_cast<uint32_t>(index->offeringAt.size()));
    index->offeringAt.push_back(&o);
    auto module = index->entries.find(name);
    index->moduleAt.push_back(module == index->entries.end() ? nullptr : &module->second);
  }
  // The member idOf reads index_, which is not set until the end of this constructor, so the
  // lookup is repeated here on the local index.
  auto idOf = [&](std::string_view name) {
    auto it = index->ids.find(name);
    return it == index->ids.end() ? unknown : it->second;
  };
  // offerIds and wantIds run parallel to offers and wants: choose and licenceNeeds pair wants[i]
  // with wantIds[i]. A want that no module offers keeps its place with the id unknown.
  for (auto& [_, e] : index->entries) {
    for (const auto& offer : e.offers) e.offerIds.push_back(idOf(offer));
    for (const auto& want : e.wants) e.wantIds.push_back(idOf(want));
  }
  index_ = std::move(index);
}

// Copying is cheap, as the copies share one index. References and pointers handed out stay valid
// while at least one of the copies lives.
Catalogue::Catalogue(const Catalogue&) = default;
// A moved-from catalogue has no index; it may be assigned to or destroyed, but the lookups below
// would dereference null.
Catalogue::Catalogue(Catalogue&&) noexcept = default;
Catalogue& Catalogue::operator=(const Catalogue&) = default;
Catalogue& Catalogue::operator=(Catalogue&&) noexcept = default;
Catalogue::~Catalogue() = default;

uint32_t Catalogue::idOf(std::string_view name) const {
  auto it = index_->ids.find(name);
  return it == index_->ids.end() ? unknown : it->second;
}

std::size_t Catalogue::names() const { return index_->offeringAt.size(); }

// The range check also serves the id unknown, which find and the resolver pass in without testing
// it. That value must therefore stay above every real id.
const Catalogue::Entry* Catalogue::moduleAt(uint32_t id) const {
  return id < index_->moduleAt.size() ? index_->moduleAt[id] : nullptr;
}

bool Catalogue::veskScopedAt(uint32_t id) const {
  return id < index_->offeringAt.size() && index_->offeringAt[id]->atVesk;
}

const std::vector<std::string>& Catalogue::offerersAt(uint32_t id) const {
  return id < index_->offeringAt.size() ? index_->offeringAt[id]->offerers : none;
}

const Catalogue::Entry* Catalogue::find(std::string_view name) const { return moduleAt(idOf(name)); }

// Null when the name is no module, even if it is a provision that modules offer. The pointer
// refers to the manifest held by the catalogue's entry.
const Manifest* Catalogue::manifest(std::string_view name) const {
  const Entry* e = find(name);
  return e == nullptr ? nullptr : &*e->manifest;
}

const std::vector<std::string>& Catalogue::offerers(std::string_view provision) const {
  return offerersAt(idOf(provision));
}

bool Catalogue::veskScoped(std::string_view provision) const { return veskScopedAt(idOf(provision)); }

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
  // Integers pass straight through. A float counts only if it has no fraction: 8080.0 gives 8080
  // and 8080.5 gives nothing.
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bounds are tested before the cast, since converting a double outside the range of
    // int64_t is undefined. They stay a little inside the real limits of about 9.22e18, and NaN
    // fails both comparisons.
    if (d >= -9.2e18 && d <= 9.2e18 && static_cast<double>(static_cast<int64_t>(d)) == d) {
      return static_cast<int64_t>(d);
    }
  }
  return std::nullopt;
}

}  // namespace

// Copies what the manifest serves for the provision and replaces the port the module wanted with
// the one in ports. A served port 5432 with ports {5432: 15432} comes out as 15432; without an
// entry in ports it stays 5432. A provision that the manifest does not serve gives an empty
// result.
Values ServedOn(const Manifest& m, std::string_view provision, const std::map<int64_t, int64_t>& ports) {
  auto it = m.Serves.find(std::string(provision));
  if (it == m.Serves.end()) return {};
  Values out = it->second;
  auto port = out.find("port");
  if (port != out.end()) {
    if (auto n = wholeNumber(*port->second); n) {
      // A port that is not a whole number, or has no mapping, is left as the manifest wrote it.
      if (auto mapped = ports.find(*n); mapped != ports.end()) port->second = Json(json(mapped->second));
    }
  } else if (m.Listens.size() == 1) {
    // With no "port" written, the single port listened on is the answer, mapped if possible. A
    // module listening on none or on several gets no port added, because there would be nothing to
    // choose by.
    int64_t own = m.Listens.front().Port;
    auto mapped = ports.find(own);
    out.emplace("port", Json(json(mapped != ports.end() ? mapped->second : own)));
  }
  return out;
}

// Orders modules so that a provider comes before those wanting it, as far as cycles allow, and
// otherwise keeps the given order. With order [web, db] and web wanting something db offers, the
// result is [db, web]. Names the catalogue lacks are kept and treated as wanting nothing.
std::vector<std::string> providersFirst(const std::vector<std::string>& order, const Catalogue& catalogue) {
  const std::size_t n = order.size();
  std::vector<const Catalogue::Entry*> entries(n);
  for (std::size_t i = 0; i < n; ++i) entries[i] = catalogue.find(order[i]);

  // The first module of order offering each name is its provider.
  constexpr std::size_t nobody = SIZE_MAX;
  std::vector<std::size_t> provider(catalogue.names(), nobody);
  for (std::size_t i = 0; i < n; ++i) {
    if (entries[i] == nullptr) continue;
    for (uint32_t id : entries[i]->offerIds) {
      // An earlier module in order wins when several offer the same name, so the result depends on
      // order as well as on the catalogue.
      if (provider[id] == nobody) provider[id] = i;
    }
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
      static const std::vector<uint32_t> noWants;
      const std::vector<uint32_t>& wants = entries[i] == nullptr ? noWants : entries[i]->wantIds;
      bool descended = false;
      while (next < wants.size()) {
        // The position is advanced inside the frame before descending, so the frame continues with
        // its next want when it is on top again.
        const uint32_t id = wants[next++];
        if (id == Catalogue::unknown) continue;
        const std::size_t p = provider[id];
        // A module already being visited is passed over, which ends cycles. If a and b want each
        // other and a comes first, b is placed while a is still being visited, giving [b, a].
        if (p == nobody || p == i || marks[p] != Mark::none) continue;
        marks[p] = Mark::visiting;
        // This may reallocate the stack and leave i and next dangling, so the loop is left at once
        // and both are bound again from the new top.
        stack.emplace_back(p, 0);
        descended = true;
        break;
      }
      if (descended) continue;
      // i refers into the top frame, so it has to be used before the pop.
      marks[i] = Mark::placed;
      out.push_back(order[i]);
      stack.pop_back();
    }
  }
  return out;
}

// Turns each need into one per consuming module and credential file. If app wants "db" with a
// single path and web lists two local names for it, one need for "db" becomes three: app with an
// empty Local, and web once under each local name. Only For and Local differ between the copies of
// a need.
std::vector<Needed> perConsumer(std::vector<Needed> needs, const std::vector<std::string>& order,
                                const Catalogue& catalogue) {
  std::vector<const Catalogue::Entry*> entries;
  entries.reserve(order.size());
  for (const auto& name : order) entries.push_back(catalogue.find(name));

  // Where each need goes, in order: the need, its consumer and its local name. The names are
  // views of the needs, the order and the manifests, which outlive this function's work.
  struct Copy {
    std::size_t need;
    std::string_view forModule, local;
  };
  std::vector<Copy> copies;
  copies.reserve(needs.size());
  // (Name, For, Local, From) of every copy kept, to drop repeats.
  std::set<std::array<std::string_view, 4>> kept;
  auto keep = [&](std::size_t i, std::string_view forModule, std::string_view local) {
    const Needed& n = needs[i];
    // From is part of the key, so needs of the same name from different nodes both survive. Of
    // equal ones the first stays, along with its Serves and At.
    if (kept.insert({n.Name, forModule, local, n.From}).second) copies.push_back(Copy{i, forModule, local});
  };
  for (std::size_t k = 0; k < needs.size(); ++k) {
    const Needed& need = needs[k];
    bool wanted = false;
    // A name without an id is looked for by binary search, which relies on wants being sorted.
    const uint32_t id = catalogue.idOf(need.Name);
    for (std::size_t i = 0; i < order.size(); ++i) {
      const Catalogue::Entry* e = entries[i];
      if (e == nullptr) continue;
      // A name the catalogue numbers is looked for by number, any other by name.
      if (id != Catalogue::unknown ? std::find(e->wantIds.begin(), e->wantIds.end(), id) == e->wantIds.end()
                                   : !std::binary_search(e->wants.begin(), e->wants.end(), need.Name)) {
        continue;
      }
      wanted = true;
      // The credential files of the need as SecretFiles gives them: one path, or one per local name.
      const Manifest& m = *e->manifest;
      // An entry in Secrets takes precedence: the local names in SecretsMany are then ignored and
      // the need gets one copy.
      const auto many = m.Secrets.contains(need.Name) ? m.SecretsMany.end() : m.SecretsMany.find(need.Name);
      if (many == m.SecretsMany.end() || many->second.empty()) {
        keep(k, order[i], "");
        continue;
      }
      for (const auto& [local, _] : many->second) keep(k, order[i], local);
    }
    // A need that no module in order wants is kept with the consumer and local name it came with
    // instead of being lost.
    if (!wanted) keep(k, need.For, need.Local);
  }

  // The last copy of each need takes it; the others copy it.
  std::vector<std::size_t> last(needs.size(), SIZE_MAX);
  // Later copies overwrite earlier ones, leaving the index of the final copy. If need 0 has copies
  // 0, 1 and 2, last[0] is 2: copies 0 and 1 duplicate the need, and copy 2 may move it because
  // nothing reads it afterwards.
  for (std::size_t c = 0; c < copies.size(); ++c) last[copies[c].need] = c;
  std::vector<Needed> out;
  out.reserve(copies.size());
  for (std::size_t c = 0; c < copies.size(); ++c) {
    const Copy& copy = copies[c];
    // Set aside before the need may be moved from: the views may point into it.
    std::string forModule(copy.forModule), local(copy.local);
    Needed& made =
        last[copy.need] == c ? out.emplace_back(std::move(needs[copy.need])) : out.emplace_back(needs[copy.need]);
    made.For = std::move(forModule);
    made.Local = std::move(local);
  }
  return out;
}

namespace {

// One resolution in progress. Names the catalogue numbers are tracked by number; names it does
// not know are never offered here nor chosen, and only ever handled.
class Resolver {
 public:
  // One flag byte for each numbered name, so any id other than unknown can index flags_ directly.
  Resolver(const Catalogue& catalogue, const Node& node, const World& world)
      : catalogue_(catalogue), node_(node), world_(world), flags_(catalogue.names(), 0) {}

  std::expected<Resolution, Refusal> run(const std::vector<std::string>& assigned);

 private:
  // chosen: the module is part of the result. offered: a module assigned or chosen here offers the
  // name. handled: the search for the name is over, whether it gave a need, a problem or nothing,
  // and it is not tried again.
  enum : uint8_t { chosen = 1, offered = 2, handled = 4 };
  struct Want {
    std::string_view name;
    uint32_t id;
  };

  bool has(uint32_t id, uint8_t flag) const { return id != Catalogue::unknown && (flags_[id] & flag) != 0; }
  void markHandled(const Want& w) {
    if (w.id != Catalogue::unknown) flags_[w.id] |= handled;
    else handledUnknown_.insert(w.name);
  }
  bool isHandled(const Want& w) const {
    return w.id != Catalogue::unknown ? (flags_[w.id] & handled) != 0 : handledUnknown_.contains(w.name);
  }
  const std::string& because(std::string_view name) const {
    static const std::string nothing;
    auto it = because_.find(name);
    return it == because_.end() ? nothing : it->second;
  }
  // The first reason given for a name stays. lower_bound serves both as the test and as the
  // insertion hint. reason may be a view of another value in because_, which is fine since
  // inserting into a std::map leaves its elements where they are.
  void becauseIfNone(std::string_view name, std::string_view reason, std::string_view prefix = {}) {
    auto it = because_.lower_bound(name);
    if (it != because_.end() && it->first == name) return;
    std::string text;
    text.reserve(prefix.size() + reason.size());
    text.append(prefix).append(reason);
    because_.emplace_hint(it, std::string(name), std::move(text));
  }
  // An assigned module comes through here twice, when it is queued and when it is chosen. Setting
  // the flags again changes nothing, and the repeat in here_ does not alter which module localNeed
  // finds first.
  void offerHere(const Catalogue::Entry& e) {
    here_.push_back(&e);
    for (uint32_t id : e.offerIds) flags_[id] |= offered;
  }
  void choose(const Catalogue::Entry& e, std::string_view want);
  void localNeed(std::string_view want, uint32_t id);
  void fromElsewhere(const Want& want);
  void fromThisNode(const Want& want);
  // The Needed for a provider elsewhere, unless one of the two nodes is off the private network.
  void useProvider(std::string_view want, const Provider& p);
  void licenceNeeds();

  const Catalogue& catalogue_;
  const Node& node_;
  const World& world_;

  std::vector<uint8_t> flags_;
  // Views of the assigned names or of wants held by the catalogue, both of which outlive the
  // resolver.
  std::unordered_set<std::string_view> handledUnknown_;
  std::map<std::string, std::string, std::less<>> because_;
  std::vector<const Catalogue::Entry*> chosen_;
  std::vector<const Catalogue::Entry*> here_;  // modules whose offers are marked offered here
  std::vector<Want> queue_;
  std::size_t head_ = 0;
  std::vector<Needed> needs_;
  std::vector<std::string> problems_;
};

// Adds a module once, marks its offers and queues its wants; this is how the search spreads from
// the assigned modules to everything they require.
void Resolver::choose(const Catalogue::Entry& e, std::string_view want) {
  const uint32_t id = catalogue_.idOf(e.manifest->Module);
  if (id == Catalogue::unknown || (flags_[id] & chosen) != 0) return;
  flags_[id] |= chosen;
  chosen_.push_back(&e);
  offerHere(e);
  const std::string& name = e.manifest->Module;
  // because(want) names the module that asked. If app wants "db" and pg is chosen for it, the
  // reason for pg becomes "required by app". An assigned module keeps "assigned".
  becauseIfNone(name, because(want), "required by ");
  for (std::size_t i = 0; i < e.wants.size(); ++i) {
    becauseIfNone(e.wants[i], name);
    queue_.push_back(Want{e.wants[i], e.wantIds[i]});
  }
}

// Records a need met on this node, using the first module here that serves values for the name.
// The name is not marked handled, so another want of it may add the need again; perConsumer drops
// such repeats.
void Resolver::localNeed(std::string_view want, uint32_t id) {
  Values served;
  const std::string key(want);
  for (const Catalogue::Entry* e : here_) {
    if (!e->manifest->Serves.contains(key)) continue;
    served = ServedOn(*e->manifest, want);
    if (!served.empty()) break;
  }
  // A node-scoped name with nothing served gives a consumer nothing to connect to, so no need is
  // recorded. A vesk-scoped one is recorded even without values.
  if (!catalogue_.veskScopedAt(id) && served.empty()) return;
  Needed n;
  n.Name = want;
  n.From = node_.Name;
  // A node without an overlay address reaches its own provider over loopback.
  n.At = node_.At.empty() ? "127.0.0.1" : node_.At;
  n.Serves = std::move(served);
  n.For = because(want);
  needs_.push_back(std::move(n));
}

void Resolver::useProvider(std::string_view want, const Provider& p) {
  if (node_.At.empty() || p.At.empty()) {
    // Each end that is off the network, with what it lacks.
    std::vector<std::string> off;
    auto why = [&](const std::string& node) {
      if (world_.OffNetwork) {
        if (auto it = world_.OffNetwork->find(node); it != world_.OffNetwork->end()) return node + " " + it->second;
      }
      return node + " is not on it";
    };
    if (node_.At.empty()) off.push_back(why(node_.Name));
    // When the provider is this same node, its absence from the network has been explained by the
    // line before.
    if (p.At.empty() && p.Node != node_.Name) off.push_back(why(p.Node));
    problems_.push_back(fmt::format("{} needs {} from {}, and they are not both on the private network: {}", node_.Name,
                                    quote(want), p.Node, joinWords(off, "; ")));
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

// Picks the provider for a vesk-scoped name. A single provider is taken unless a pin names another
// node; among several a pin decides, then the holder that HolderAmong finds. Whatever remains
// undecided becomes a problem.
void Resolver::fromElsewhere(const Want& w) {
  // Marked before anything else, so that a name wanted by many modules yields at most one need or
  // one problem.
  markHandled(w);
  if (world_.Unchecked) return;
  const std::string_view want = w.name;
  static const std::vector<Provider> nobody;
  const std::string key(want);
  auto offered = world_.Offered.find(key);
  const std::vector<Provider>& where = offered == world_.Offered.end() ? nobody : offered->second;
  auto pin = world_.Pinned.find(key);
  const bool pinned = pin != world_.Pinned.end();
  auto names = [&] {
    std::vector<std::string> out;
    out.reserve(where.size());
    for (const auto& p : where) out.push_back(p.Node);
    std::sort(out.begin(), out.end());
    return joinWords(out, ", ");
  };

  if (where.size() == 1) {
    const Provider& p = where.front();
    // A pin is not overruled by there being just one provider: pinned to beta with only alpha
    // providing, the result is a problem and not alpha.
    if (pinned && pin->second != p.Node) {
      problems_.push_back(fmt::format("{} was told to get {} from {}, and only {} provides it", node_.Name, quote(want),
                                      pin->second, p.Node));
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
                                      node_.Name, quote(want), pin->second, pin->second, names()));
      return;
    }
    if (auto holder = HolderAmong(want, where, world_.Held); holder) {
      useProvider(want, *holder);
      return;
    }
    problems_.push_back(fmt::format("{} nodes provide {}, wanted by {} — say which with `pin {} {} <node>`: {}",
                                    where.size(), quote(want), because(want), node_.Name, want, names()));
    return;
  }
  // No node provides the name, so the message turns to the catalogue for modules that could be
  // assigned to do so.
  const auto& offerers = catalogue_.offerersAt(w.id);
  std::string remedy;
  if (offerers.size() == 1) remedy = "— assign " + offerers.front() + " to a node";
  else if (offerers.size() > 1) remedy = "— assign one of these to a node: " + joinWords(offerers, ", ");
  else remedy = "and nothing in the catalogue could";
  problems_.push_back(
      fmt::format("nothing in this vesk provides {}, wanted by {} {}", quote(want), because(want), remedy));
}

// A name with exactly one offering module brings that module onto the node. With several the
// choice is left to the operator as a problem.
void Resolver::fromThisNode(const Want& w) {
  const std::string_view want = w.name;
  const auto& candidates = catalogue_.offerersAt(w.id);
  if (candidates.size() == 1) {
    if (const Catalogue::Entry* e = catalogue_.find(candidates.front()); e != nullptr) choose(*e, want);
    return;
  }
  markHandled(w);
  if (candidates.size() > 1) {
    problems_.push_back(fmt::format("{} is wanted by {} and {} modules provide it — choose one and assign it: {}",
                                    quote(want), because(want), candidates.size(), joinWords(candidates, ", ")));
    return;
  }
  if (world_.Unchecked) return;
  auto licences = world_.Licences.find(std::string(want));
  // Licences exist for the name, so it is left without a problem here; licenceNeeds settles it for
  // each module later.
  if (licences != world_.Licences.end() && !licences->second.empty()) return;
  problems_.push_back(fmt::format("nothing provides {}, wanted by {}", quote(want), because(want)));
}

// Runs after perConsumer because these needs already belong to one module. Passed through it, the
// record chosen for one module would be copied to every other module wanting the same name.
void Resolver::licenceNeeds() {
  if (world_.Licences.empty()) return;
  for (const Catalogue::Entry* e : chosen_) {
    const std::string& module = e->manifest->Module;
    for (std::size_t i = 0; i < e->wants.size(); ++i) {
      const std::string& name = e->wants[i];
      auto licences = world_.Licences.find(name);
      // A name that a module on this node offers needs no licence, even when licences for it
      // exist.
      if (licences == world_.Licences.end() || licences->second.empty() || has(e->wantIds[i], offered)) continue;
      if (auto using_ = world_.Using.find(module); using_ != world_.Using.end()) {
        if (auto record = using_->second.find(name); record != using_->second.end()) {
          Needed n;
          n.Name = name;
          // From holds the name of the licence record here, not of a node; ByRecord marks the
          // difference, and At stays empty.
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

// Problems are gathered through all the steps instead of stopping at the first, so that a refusal
// lists them together. A resolution is built and returned only when none were found.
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
  queue_.reserve(assigned.size() * 4);
  for (const auto& name : assigned) {
    const uint32_t id = catalogue_.idOf(name);
    if (const Catalogue::Entry* e = catalogue_.moduleAt(id); e != nullptr) {
      std::vector<std::string> missing;
      for (const auto& cap : e->manifest->Capabilities) {
        auto has = node_.Capabilities.find(cap);
        // A capability the node reports as false is missing just like one it does not report.
        if (has == node_.Capabilities.end() || !has->second) missing.push_back(cap);
      }
      if (!missing.empty()) {
        unhostable.push_back(catalogue::Unhostable{name, std::move(missing)});
        // A module set aside is neither queued nor counted as offering, and raises no problem
        // here; it is listed in Unhostable of a successful resolution.
        continue;
      }
      // Done for the assigned modules before the queue runs, so their order does not matter. If
      // app wants "db" and pg, assigned after it, offers "db", the name is already offered when
      // app's wants are looked at.
      offerHere(*e);
    }
    because_.insert_or_assign(name, "assigned");
    // A name that is no module is queued too and then resolved like any requirement, so a
    // provision can be assigned.
    queue_.push_back(Want{name, id});
  }

  // 4. The queue, first in, first out.
  while (head_ < queue_.size()) {
    // Taken by value, as choose may append to queue_ and reallocate it while the want is in use.
    const Want want = queue_[head_++];
    if (has(want.id, chosen) || isHandled(want)) continue;
    // A module's own name must not end here even though it is offered: it still has to reach
    // choose, which adds the module and queues its wants.
    if (has(want.id, offered) && catalogue_.moduleAt(want.id) == nullptr) {
      localNeed(want.name, want.id);
    } else if (catalogue_.veskScopedAt(want.id)) {
      fromElsewhere(want);
    } else {
      fromThisNode(want);
    }
  }

  // 5. One need per consumer and credential file.
  std::vector<std::string> order;
  order.reserve(chosen_.size());
  for (const Catalogue::Entry* e : chosen_) order.push_back(e->manifest->Module);
  needs_ = perConsumer(std::move(needs_), order, catalogue_);

  // 6. Licence needs.
  licenceNeeds();

  // 7. Providers first.
  std::vector<const Catalogue::Entry*> placed;
  placed.reserve(chosen_.size());
  for (const auto& name : providersFirst(order, catalogue_)) placed.push_back(catalogue_.find(name));

  // 8–10. Checks on the chosen modules.
  std::vector<detail::Declaring> declaring;
  declaring.reserve(placed.size());
  for (const Catalogue::Entry* e : placed) declaring.push_back(detail::Declaring{&*e->manifest, &e->declares});
  Resolution r;
  r.Modules.reserve(placed.size());
  for (const Catalogue::Entry* e : placed) r.Modules.push_back(e->manifest);
  for (auto& p : checkCapabilities(r.Modules, node_)) problems_.push_back(std::move(p));
  auto [claims, claimProblems] = checkClaims(r.Modules, node_, world_.Held, world_.Holdings);
  for (auto& p : claimProblems) problems_.push_back(std::move(p));
  for (auto& p : detail::resourceProblems(declaring)) problems_.push_back(std::move(p));

  // 11.
  if (!problems_.empty()) {
    // Sorting makes the refusal read the same whatever order the problems were found in.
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
    // A new Resolver for each call, since run uses up its flags, queue and results and cannot be
    // repeated on the same object.
    return Resolver(catalogue, node, world).run(assigned);
  } catch (const std::exception& e) {
    // Only running out of memory can get here; it is reported like any other refusal.
    return std::unexpected(Refusal{{std::string("resolution failed: ") + e.what()}});
  }
}

}  // namespace vesk::catalogue
