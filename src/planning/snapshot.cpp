/*
 * Reads nodes, manifests, settings, ports, credentials and seats from the database in one
 * read-only transaction, then answers lookups from memory. Read leaves the sealed values out;
 * loadSealed and loadOwn fetch them later in queries of their own and must run before such a value
 * is used. Because those queries come after the transaction, they also drop rows that have since
 * gone. The record methods change only memory, adding what a command makes as it goes. Credentials
 * are also indexed by provider through pointers to the main map's keys, so map and index must
 * change together.
 */
#include "planning/snapshot.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "catalogue/json.h"
#include "inventory/nodes.h"
#include "inventory/settings_layers.h"

namespace vesk::planning {

namespace {

using nlohmann::json;

// The capabilities of a stored profile, name → present, as the inventory reads them.
Result<std::map<std::string, bool>> capabilitiesOf(const std::string& node, const std::string& profile) {
  VESK_ASSIGN_OR_RETURN(auto list, inventory::CapabilitiesIn(node, profile));
  std::map<std::string, bool> out;
  if (!list) return out;
  // A capability listed more than once counts as present if one of its entries says so: false then
  // true gives true. One listed only as absent keeps an entry with false.
  for (const inventory::Capability& c : *list) out[c.Name] = out[c.Name] || c.Present;
  return out;
}

using inventory::detail::layerValues;

// Shared empty values for the lookups that return a reference, so that a node without entries has
// something lasting to refer to.
const std::vector<std::string> kNoModules;
const std::map<std::string, std::string> kNoPins;
const std::map<std::string, std::map<int64_t, PortRow>> kNoPorts;
const std::set<std::string> kNothingTaken;

// Whether a credential (s) is sealed to the keys its consumer (c) and provider (p) have now.
constexpr const char* kPairFits =
    "coalesce(c.sealing_key <> '' and p.sealing_key <> '' and s.consumer_key = c.sealing_key and "
    "s.provider_key = p.sealing_key, false)";

}  // namespace

// An error in a query or a stored manifest fails the whole read, and no snapshot is returned.
Result<std::shared_ptr<Snapshot>> Snapshot::Read(const Context& ctx, inventory::Inventory& inv) {
  auto snap = std::make_shared<Snapshot>();
  Snapshot& s = *snap;
  VESK_TRY(inv.store().tx(ctx, [&](store::Conn& c) -> Status {
    int n = 0;
    // Queries go through q so that they are counted for statements_; calling c.query directly
    // would leave one out.
    auto q = [&](std::string_view sql) -> Result<store::Rows> {
      ++n;
      return c.query(ctx, sql);
    };
    // Must be the first statement, as PostgreSQL refuses to change the isolation level once a
    // query has run in the transaction. Repeatable read makes the selects below see one state of
    // the database, so a row cannot name a node that an earlier select missed.
    VESK_TRY(c.script(ctx, "set transaction isolation level repeatable read, read only"));

    VESK_ASSIGN_OR_RETURN(store::Rows modules, q("select name, manifest::text from module"));
    for (int i = 0; i < modules.size(); ++i) {
      std::string name = modules.text(i, 0);
      auto m = catalogue::DecodeManifest(modules.text(i, 1));
      if (!m) return fail(wrap(m.error(), "the manifest stored for {} cannot be read", name));
      s.catalogue_.emplace(std::move(name), std::move(*m));
    }
    // Built after the loop, when all manifests are in the catalogue.
    s.resolving_ = catalogue::Catalogue(s.catalogue_);

    // The "C" collation sorts by bytes, so the order does not change with the database's locale
    // and agrees with how std::string compares.
    VESK_ASSIGN_OR_RETURN(store::Rows nodes,
                          q("select id, name, adopted, account, account_home, coalesce(public_domain, ''), "
                            "coalesce(sealing_key, ''), coalesce(site, ''), coalesce(host(overlay_address), ''), "
                            "profile::text from node order by name collate \"C\""));
    s.nodes_.reserve(static_cast<std::size_t>(nodes.size()));
    for (int i = 0; i < nodes.size(); ++i) {
      NodeRow r;
      r.ID = nodes.text(i, 0);
      r.Name = nodes.text(i, 1);
      r.Adopted = nodes.boolean(i, 2);
      r.Account = nodes.text(i, 3);
      r.AccountHome = nodes.text(i, 4);
      r.PublicDomain = nodes.text(i, 5);
      r.SealingKey = nodes.text(i, 6);
      r.Site = nodes.text(i, 7);
      r.OverlayAddress = nodes.text(i, 8);
      // A node without a profile has no capabilities and no error. A profile that cannot be read
      // is kept as an error on its node, so one bad profile does not stop the others from being
      // read, unlike a bad manifest.
      if (!nodes.isNull(i, 9)) {
        auto caps = capabilitiesOf(r.Name, nodes.text(i, 9));
        if (caps) {
          r.Capabilities = std::move(*caps);
        } else {
          r.ProfileError = caps.error();
        }
      }
      // The size before push_back is the index the row is about to get, so this line has to stay
      // ahead of it. An index, unlike a pointer, still holds when the vector is copied.
      s.byName_.emplace(r.Name, s.nodes_.size());
      s.nodes_.push_back(std::move(r));
    }

    VESK_ASSIGN_OR_RETURN(store::Rows assigned,
                          q("select n.name, a.module from assignment a join node n on n.id = a.node "
                            "order by n.name collate \"C\", a.module collate \"C\""));
    // Appending keeps the order of the query, so each node's modules are in byte order.
    for (int i = 0; i < assigned.size(); ++i) s.assigned_[assigned.text(i, 0)].push_back(assigned.text(i, 1));

    VESK_ASSIGN_OR_RETURN(store::Rows pins, q("select n.name, p.name, f.name from provision_pin p "
                                              "join node n on n.id = p.node join node f on f.id = p.provider"));
    // Keyed by node and then provision; the value is the name of the providing node.
    for (int i = 0; i < pins.size(); ++i) s.pins_[pins.text(i, 0)][pins.text(i, 1)] = pins.text(i, 2);

    VESK_ASSIGN_OR_RETURN(store::Rows held, q("select h.seat, h.scope, n.name, h.module, coalesce(n.site, '') "
                                              "from seat_holding h join node n on n.id = h.node order by h.seat"));
    for (int i = 0; i < held.size(); ++i)
      s.holdings_.push_back({held.text(i, 0), held.text(i, 1), held.text(i, 2), held.text(i, 3), held.text(i, 4)});

    VESK_ASSIGN_OR_RETURN(store::Rows layers, q("select n.name, s.module, s.\"values\"::text from settings s "
                                                "left join node n on n.id = s.node"));
    for (int i = 0; i < layers.size(); ++i) {
      VESK_ASSIGN_OR_RETURN(catalogue::Values values, layerValues(layers.text(i, 2)));
      // The left join keeps settings that belong to no node. Their node name is null, and they
      // become the layer for the whole vesk.
      if (layers.isNull(i, 0)) {
        s.veskLayers_[layers.text(i, 1)] = catalogue::Layer{std::string(catalogue::WholeVesk), std::move(values)};
      } else {
        std::string node = layers.text(i, 0);
        s.nodeLayers_[{node, layers.text(i, 1)}] = catalogue::Layer{node, std::move(values)};
      }
    }

    VESK_ASSIGN_OR_RETURN(store::Rows ports, q("select n.name, p.module, p.wanted, p.machine, p.fixed "
                                               "from port_assignment p join node n on n.id = p.node"));
    for (int i = 0; i < ports.size(); ++i) {
      VESK_ASSIGN_OR_RETURN(int64_t wanted, ports.integer(i, 2));
      VESK_ASSIGN_OR_RETURN(int64_t machine, ports.integer(i, 3));
      // Keyed by node, module and wanted port. A row with wanted 80 and machine 20080 lets port 80
      // of that module be looked up as 20080.
      s.ports_[ports.text(i, 0)][ports.text(i, 1)][wanted] = PortRow{machine, ports.boolean(i, 4)};
    }

    // The credentials without their sealed values, which are most of their size.
    VESK_ASSIGN_OR_RETURN(store::Rows pairs,
                          q(std::string("select s.name, c.name, s.consumer_module, p.name, s.local, ") + kPairFits +
                            " from secret s join node c on c.id = s.consumer "
                            "join node p on p.id = s.provider"));
    for (int i = 0; i < pairs.size(); ++i) {
      // The two sealed texts are empty and the last field says they have not been read, which lets
      // loadSealed fill the row in or drop it. Going through recordPair keeps the provider index
      // in step.
      s.recordPair({pairs.text(i, 0), pairs.text(i, 1), pairs.text(i, 2), pairs.text(i, 3), pairs.text(i, 4)},
                   PairRow{"", "", pairs.boolean(i, 5), false});
    }

    VESK_ASSIGN_OR_RETURN(store::Rows own, q("select n.name, s.module, s.name, s.node_key, s.origin "
                                             "from module_secret s join node n on n.id = s.node"));
    // The sealed text is left empty here and Loaded is false, while the node key and origin are
    // already usable.
    for (int i = 0; i < own.size(); ++i)
      s.own_[{own.text(i, 0), own.text(i, 1), own.text(i, 2)}] = OwnRow{"", own.text(i, 3), own.text(i, 4), false};

    VESK_ASSIGN_OR_RETURN(store::Rows taken, q("select n.name, t.module from taken t join node n on n.id = t.node"));
    for (int i = 0; i < taken.size(); ++i) s.taken_[taken.text(i, 0)].insert(taken.text(i, 1));

    // The seat registry in force for this command: the stored seats (the built-in ones when
    // the table is empty) and their former names.
    VESK_ASSIGN_OR_RETURN(store::Rows seats, q("select name, scope, delivers, decided from seat order by name"));
    std::vector<catalogue::Seat> seatList;
    for (int i = 0; i < seats.size(); ++i) {
      catalogue::Seat seat;
      seat.Name = seats.text(i, 0);
      seat.Scope = seats.text(i, 1);
      seat.Delivers = seats.text(i, 2);
      seat.Decision = seats.text(i, 3);
      seatList.push_back(std::move(seat));
    }
    if (seatList.empty()) seatList = catalogue::DefaultSeats();
    VESK_ASSIGN_OR_RETURN(store::Rows aliases, q("select alias, seat from seat_alias"));
    std::map<std::string, std::string> aliasMap;
    for (int i = 0; i < aliases.size(); ++i) aliasMap[aliases.text(i, 0)] = aliases.text(i, 1);
    // Shared and constant, so copies of the snapshot use the same registry.
    s.seats_ = std::make_shared<const catalogue::SeatRegistry>(std::move(seatList), std::move(aliasMap));
    // The twelve selects above go through q, so a complete read records 15.
    s.statements_ = n + 3;  // with begin, the isolation level and commit
    return {};
  }));
  return snap;
}

// Written out because pairsByProvider_ points at keys inside pairs_: a memberwise copy would leave
// the new index pointing into the other snapshot. The index is rebuilt from the new map instead. A
// member added to the class has to be added to this list too, or copies will have it at its
// default.
Snapshot::Snapshot(const Snapshot& other)
    : catalogue_(other.catalogue_),
      resolving_(other.resolving_),
      nodes_(other.nodes_),
      byName_(other.byName_),
      assigned_(other.assigned_),
      pins_(other.pins_),
      holdings_(other.holdings_),
      veskLayers_(other.veskLayers_),
      nodeLayers_(other.nodeLayers_),
      ports_(other.ports_),
      pairs_(other.pairs_),
      own_(other.own_),
      sealedLoaded_(other.sealedLoaded_),
      ownLoaded_(other.ownLoaded_),
      taken_(other.taken_),
      seats_(other.seats_),
      statements_(other.statements_) {
  for (const auto& [key, row] : pairs_) pairsByProvider_[std::get<3>(key)].insert(&key);
}

// Gives null for an unknown name. The pointer is into nodes_ and lasts no longer than the
// snapshot.
const NodeRow* Snapshot::node(const std::string& name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : &nodes_[it->second];
}

// For callers that cannot go on without the node: an unknown name becomes ErrNoSuchNode with the
// name attached.
Result<const NodeRow*> Snapshot::mustNode(const std::string& name) const {
  if (const NodeRow* n = node(name)) return n;
  return fail(wrapAfter(inventory::ErrNoSuchNode, name));
}

const std::vector<std::string>& Snapshot::assigned(const std::string& node) const {
  auto it = assigned_.find(node);
  return it == assigned_.end() ? kNoModules : it->second;
}

const std::map<std::string, std::string>& Snapshot::pins(const std::string& node) const {
  auto it = pins_.find(node);
  return it == pins_.end() ? kNoPins : it->second;
}

// Returns at most two layers, the whole vesk's first and the node's own second. A module without
// settings gets an empty list.
std::vector<catalogue::Layer> Snapshot::settingsFor(const std::string& node, const std::string& module) const {
  std::vector<catalogue::Layer> out;
  if (auto it = veskLayers_.find(module); it != veskLayers_.end()) out.push_back(it->second);
  if (auto it = nodeLayers_.find({node, module}); it != nodeLayers_.end()) out.push_back(it->second);
  return out;
}

// Reduces each recorded port to its machine number and leaves out whether it is fixed; portsOfNode
// gives the full rows.
std::map<int64_t, int64_t> Snapshot::portsOn(const std::string& node, const std::string& module) const {
  std::map<int64_t, int64_t> out;
  const auto& byModule = portsOfNode(node);
  if (auto it = byModule.find(module); it != byModule.end()) {
    for (const auto& [wanted, row] : it->second) out[wanted] = row.Machine;
  }
  return out;
}

const std::map<std::string, std::map<int64_t, PortRow>>& Snapshot::portsOfNode(const std::string& node) const {
  auto it = ports_.find(node);
  return it == ports_.end() ? kNoPorts : it->second;
}

const PairRow* Snapshot::pair(const PairKey& key) const {
  auto it = pairs_.find(key);
  return it == pairs_.end() ? nullptr : &it->second;
}

std::vector<std::pair<PairKey, const PairRow*>> Snapshot::pairsFrom(const std::string& provider) const {
  // The key orders by provision, consumer, consumer module, provider, local; the provider is
  // fixed here, so the map's order is the order asked for.
  std::vector<std::pair<PairKey, const PairRow*>> out;
  auto it = pairsByProvider_.find(provider);
  if (it == pairsByProvider_.end()) return out;
  // The key is copied but the row is a pointer into pairs_, so the list must not be used after a
  // loadSealed that may erase rows.
  for (const PairKey* key : it->second) out.emplace_back(*key, &pairs_.at(*key));
  return out;
}

const OwnRow* Snapshot::own(const std::string& node, const std::string& module, const std::string& name) const {
  auto it = own_.find({node, module, name});
  return it == own_.end() ? nullptr : &it->second;
}

const std::set<std::string>& Snapshot::taken(const std::string& node) const {
  auto it = taken_.find(node);
  return it == taken_.end() ? kNothingTaken : it->second;
}

// Reads the sealed credentials in which the node is consumer or provider. The first two nodes
// asked for get a query each; the third reads everything, after which no call queries again. For
// a, b, c the set holds 0, 1 and 2 names on entry, so c sets all.
Status Snapshot::loadSealed(const Context& ctx, inventory::Inventory& inv, const std::string& node) {
  if (sealedLoaded_.all || sealedLoaded_.nodes.contains(node)) return {};
  const bool all = sealedLoaded_.nodes.size() >= 2;
  const std::string sql = std::string(
                              "select s.name, c.name, s.consumer_module, p.name, s.local, s.for_consumer, "
                              "s.for_provider, ") +
                          kPairFits +
                          " from secret s join node c on c.id = s.consumer join node p on p.id = s.provider";
  auto rows = all ? inv.store().q(ctx, sql) : inv.store().q(ctx, sql + " where c.name = $1 or p.name = $1", node);
  if (!rows) return fail(wrap(rows.error(), "reading the credentials {} holds", node));
  std::set<PairKey> seen;
  for (int i = 0; i < rows->size(); ++i) {
    PairKey key{rows->text(i, 0), rows->text(i, 1), rows->text(i, 2), rows->text(i, 3), rows->text(i, 4)};
    seen.insert(key);
    // This also covers a pair between two nodes that was read for the first of them and comes back
    // when the second is loaded.
    if (auto it = pairs_.find(key); it != pairs_.end() && it->second.Sealed) continue;  // made by this command
    recordPair(key, PairRow{rows->text(i, 5), rows->text(i, 6), rows->boolean(i, 7)});
  }
  // Drops credentials the first read saw but this query did not return, which means they were
  // deleted in between. Rows whose sealed values are present are kept, since this command may have
  // made them.
  for (auto it = pairs_.begin(); it != pairs_.end();) {
    const auto& [key, row] = *it;
    // Has to match the query's where clause. If it were wider, rows the query never asked for
    // would look deleted and be erased.
    bool asked = all || std::get<1>(key) == node || std::get<3>(key) == node;
    if (asked && !row.Sealed && !seen.contains(key)) {
      // The index entry goes first, because it points at the key that erasing the row destroys;
      // left behind, it would have pairsFrom follow a dangling pointer.
      if (auto p = pairsByProvider_.find(std::get<3>(key)); p != pairsByProvider_.end()) p->second.erase(&key);
      it = pairs_.erase(it);
    } else {
      ++it;
    }
  }
  // Marked only once the rows are in, so after a failed query the next call tries again.
  if (all) sealedLoaded_.all = true;
  else sealedLoaded_.nodes.insert(node);
  return {};
}

// Works as loadSealed does, for the modules' own secrets: one query each for the first two nodes,
// everything at the third. There is no second index to keep in step here.
Status Snapshot::loadOwn(const Context& ctx, inventory::Inventory& inv, const std::string& node) {
  if (ownLoaded_.all || ownLoaded_.nodes.contains(node)) return {};
  const bool all = ownLoaded_.nodes.size() >= 2;
  const std::string sql =
      "select n.name, s.module, s.name, s.sealed, s.node_key, s.origin from module_secret s "
      "join node n on n.id = s.node";
  auto rows = all ? inv.store().q(ctx, sql) : inv.store().q(ctx, sql + " where n.name = $1", node);
  if (!rows) return fail(wrap(rows.error(), "reading the secrets of the modules on {}", node));
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (int i = 0; i < rows->size(); ++i) {
    std::tuple<std::string, std::string, std::string> key{rows->text(i, 0), rows->text(i, 1), rows->text(i, 2)};
    seen.insert(key);
    if (auto it = own_.find(key); it != own_.end() && it->second.Loaded) continue;  // made by this command
    own_[key] = OwnRow{rows->text(i, 3), rows->text(i, 4), rows->text(i, 5)};
  }
  // Removes secrets that have gone from the database since the first read, within what was asked
  // for. Entries marked Loaded stay even if the query did not return them.
  std::erase_if(own_, [&](const auto& entry) {
    return (all || std::get<0>(entry.first) == node) && !entry.second.Loaded && !seen.contains(entry.first);
  });
  if (all) ownLoaded_.all = true;
  else ownLoaded_.nodes.insert(node);
  return {};
}

// Replaces an earlier assignment for the same wanted port, so later lookups in this command see
// the new one.
void Snapshot::recordPort(const std::string& node, const std::string& module, int64_t wanted, PortRow row) {
  ports_[node][module][wanted] = row;
}

void Snapshot::recordPair(const PairKey& key, PairRow row) {
  // When the key is already there only the row is replaced. The map keeps its own key in place, so
  // the pointer in the index stays good and only a new key has to be added to it.
  auto [it, fresh] = pairs_.insert_or_assign(key, std::move(row));
  if (fresh) pairsByProvider_[std::get<3>(key)].insert(&it->first);
}

// The row's Loaded field must be set if a later loadOwn is to leave the entry alone; otherwise it
// is overwritten from the database or erased.
void Snapshot::recordOwn(const std::string& node, const std::string& module, const std::string& name, OwnRow row) {
  own_[{node, module, name}] = std::move(row);
}

void Snapshot::recordHolding(catalogue::Held held) {
  // The old holder of the claim goes first, so recording a new one replaces it and does not leave
  // two.
  std::erase_if(holdings_, [&](const catalogue::Held& h) { return h.Claim == held.Claim; });
  // Finds the first holding with a greater claim and inserts before it, which keeps a sorted list
  // sorted. With claims a and c held, b goes between them; a claim greater than the rest goes at
  // the end.
  auto at =
      std::find_if(holdings_.begin(), holdings_.end(), [&](const catalogue::Held& h) { return held.Claim < h.Claim; });
  holdings_.insert(at, std::move(held));
}

}  // namespace vesk::planning
