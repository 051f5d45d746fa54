/*
 * Keeps the node table: it adds nodes, sets their account, public domain and place in the overlay,
 * and stores what nodes report about themselves. The functions that store reports find the node by
 * id, while the settings and most reads go by name. Each update is a single statement, and zero
 * affected rows is how an unknown node is noticed, with no lookup beforehand. Reported JSON is
 * kept in the node's row and interpreted when read, with "nothing reported" kept apart from an
 * empty report.
 */
#include "inventory/nodes.h"

#include "inventory/accounts.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/wire.h"
#include "inventory/epoch.h"
#include "store/store.h"

namespace vesk::inventory {

namespace {

using detail::epochAt;
using nlohmann::json;

// nodeAt reads these columns by position, 0 to 7, so a column added or moved here needs the same
// change there. Times are selected as epoch seconds in text form, which is what epochAt is given.
constexpr std::string_view kNodeColumns =
    "id, name, extract(epoch from created)::text, extract(epoch from last_seen)::text, adopted, "
    "extract(epoch from adopted_since)::text, account, account_home";

Node nodeAt(const store::Rows& r, int i) {
  Node n;
  n.ID = r.text(i, 0);
  n.Name = r.text(i, 1);
  // Created is not optional, so a time that is not there becomes the clock's epoch; LastSeen and
  // AdoptedSince stay empty instead.
  n.Created = epochAt(r, i, 2).value_or(TimePoint{});
  n.LastSeen = epochAt(r, i, 3);
  n.Adopted = r.boolean(i, 4);
  n.AdoptedSince = epochAt(r, i, 5);
  n.Account = r.text(i, 6);
  n.AccountHome = r.text(i, 7);
  return n;
}

// Functions that work by id pass the id here, so the text after ErrNoSuchNode can be either a name
// or an id.
Error noSuchNode(std::string_view name) { return wrapAfter(ErrNoSuchNode, name); }

using wire::member;

}  // namespace

// Tells three cases apart: a missing or null "capabilities" gives no value, an empty list gives an
// empty vector, and anything else that is not a list is an error. Single entries are read
// leniently: {"name": "gpu", "present": "yes"} keeps the name and leaves Present at its default,
// because "yes" is not a boolean.
Result<std::optional<std::vector<Capability>>> CapabilitiesIn(const std::string& name, const std::string& profile) {
  // With exceptions turned off, broken text comes back as a discarded value, which has to be
  // checked before use.
  json doc = json::parse(profile, nullptr, false);
  if (doc.is_discarded()) return fail(errorf("the profile {} reported cannot be read", name));
  const json* list = member(doc, "capabilities");
  if (list == nullptr || list->is_null()) return std::optional<std::vector<Capability>>();
  if (!list->is_array()) return fail(errorf("the profile {} reported has capabilities that are not a list", name));
  std::vector<Capability> out;
  for (const json& e : *list) {
    Capability c;
    if (const json* v = member(e, "name"); v && v->is_string()) c.Name = v->get<std::string>();
    if (const json* v = member(e, "present"); v && v->is_boolean()) c.Present = v->get<bool>();
    if (const json* v = member(e, "detail"); v && v->is_string()) c.Detail = v->get<std::string>();
    out.push_back(std::move(c));
  }
  return std::optional<std::vector<Capability>>(std::move(out));
}

// A recorded home wins; otherwise it is derived from the account: "deploy" gives "/home/deploy",
// and root is the exception with "/root". Without an account the answer is empty, meaning unknown.
std::string Node::Home() const {
  if (!AccountHome.empty()) return AccountHome;
  if (Account.empty()) return "";
  if (Account == "root") return "/root";
  return "/home/" + Account;
}

// No value means the node has never been heard from, which is different from a silence of zero.
std::optional<Duration> Node::Silent(TimePoint now) const {
  if (!LastSeen) return std::nullopt;
  return std::chrono::duration_cast<Duration>(now - *LastSeen);
}

// Each unit is rounded down: 180 seconds is still "here", 181 gives "3m", 3600 gives "1h", 47
// hours and 59 minutes gives "47h", and 48 hours gives "2d". A lastSeen later than now gives a
// negative age and also reads as "here", which can happen because the database's clock sets it.
std::string HeardFrom(std::optional<TimePoint> lastSeen, TimePoint now) {
  if (!lastSeen) return "never spoken";
  int64_t age = std::chrono::floor<std::chrono::seconds>(now - *lastSeen).count();
  if (age <= 180) return "here";
  if (age < 3600) return "out of touch " + std::to_string(age / 60) + "m";
  int64_t hours = age / 3600;
  if (hours < 48) return "out of touch " + std::to_string(hours) + "h";
  return "out of touch " + std::to_string(hours / 24) + "d";
}

bool Overlay::Reachable() const { return !trimSpace(Endpoint).empty(); }

Result<Node> AddNodeAs(const Context& ctx, Inventory& inv, std::string_view name, bool adopted) {
  std::string n(trimSpace(name));
  if (n.empty()) return fail("a node needs a name: it is how a token is issued for it");
  // A node's name is its broker account's: it must not be a module's account already.
  VESK_TRY(AccountIsFree(ctx, inv, AccountHolder{"node", n, ""}));
  // The case has no else, so adopted_since stays null for a node that is not adopted.
  auto r = inv.store().q(ctx,
                         "insert into node (name, adopted, adopted_since) "
                         "values ($1, $2, case when $2::boolean then now() end) returning " +
                             std::string(kNodeColumns),
                         n, adopted);
  if (!r) {
    // The unique constraint decides whether a name is taken, so when two calls add the same name
    // at once, one of them gets ErrNameTaken. This depends on the constraint's name in the schema;
    // other database errors are passed on unchanged.
    if (store::constraintOf(r.error()) == "node_name_key") return fail(wrapAfter(ErrNameTaken, n));
    return fail(r.error());
  }
  return nodeAt(*r, 0);
}

Result<Node> AddNode(const Context& ctx, Inventory& inv, std::string_view name) {
  return AddNodeAs(ctx, inv, name, false);
}

Result<std::vector<Node>> Nodes(const Context& ctx, Inventory& inv) {
  VESK_ASSIGN_OR_RETURN(auto r, inv.store().q(ctx, "select " + std::string(kNodeColumns) +
                                                       " from node order by created, name collate \"C\""));
  std::vector<Node> out;
  for (int i = 0; i < r.size(); ++i) out.push_back(nodeAt(r, i));
  return out;
}

Result<Node> NodeByName(const Context& ctx, Inventory& inv, const std::string& name) {
  VESK_ASSIGN_OR_RETURN(auto r,
                        inv.store().q(ctx, "select " + std::string(kNodeColumns) + " from node where name = $1", name));
  if (r.empty()) return fail(noSuchNode(name));
  return nodeAt(r, 0);
}

// Both values are stored as given and replace the old ones. An empty home makes Node::Home derive
// it from the account.
Status SetAccount(const Context& ctx, Inventory& inv, const std::string& name, const std::string& account,
                  const std::string& home) {
  VESK_ASSIGN_OR_RETURN(auto r, inv.store().q(ctx, "update node set account = $2, account_home = $3 where name = $1",
                                              name, account, home));
  if (r.affected() == 0) return fail(noSuchNode(name));
  return {};
}

// A blank domain is stored as null, which clears it; PublicDomainOf then returns empty text.
Status SetPublicDomain(const Context& ctx, Inventory& inv, const std::string& name, std::string_view domain) {
  std::string d(trimSpace(domain));
  VESK_ASSIGN_OR_RETURN(auto r,
                        inv.store().q(ctx, "update node set public_domain = nullif($2, '') where name = $1", name, d));
  if (r.affected() == 0) return fail(noSuchNode(name));
  return {};
}

Result<std::string> PublicDomainOf(const Context& ctx, Inventory& inv, const std::string& name) {
  VESK_ASSIGN_OR_RETURN(auto r,
                        inv.store().q(ctx, "select coalesce(public_domain, '') from node where name = $1", name));
  if (r.empty()) return fail(noSuchNode(name));
  return r.text(0, 0);
}

Status Seen(const Context& ctx, Inventory& inv, const std::string& nodeID) {
  VESK_ASSIGN_OR_RETURN(auto r, inv.store().q(ctx, "update node set last_seen = now() where id = $1", nodeID));
  if (r.affected() == 0) return fail(noSuchNode(nodeID));
  return {};
}

// Parsing is only a check that the text is a JSON object; the text itself is what gets stored. The
// capabilities inside are not checked here, so a malformed list shows up when Profile reads it. A
// report also counts as hearing from the node, so last_seen moves too.
Status RecordProfile(const Context& ctx, Inventory& inv, const std::string& nodeID, std::string_view profile) {
  json doc = json::parse(profile, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("a node's profile is a JSON object, and this is not one");
  VESK_ASSIGN_OR_RETURN(
      auto r, inv.store().q(ctx, "update node set profile = $2::jsonb, last_seen = now() where id = $1", nodeID,
                            std::string(profile)));
  if (r.affected() == 0) return fail(noSuchNode(nodeID));
  return {};
}

// No value covers both a node that has sent no profile and one whose profile does not mention
// capabilities.
Result<std::optional<std::vector<Capability>>> Profile(const Context& ctx, Inventory& inv, const std::string& name) {
  VESK_ASSIGN_OR_RETURN(auto r, inv.store().q(ctx, "select profile::text from node where name = $1", name));
  if (r.empty()) return fail(noSuchNode(name));
  if (r.isNull(0, 0)) return std::optional<std::vector<Capability>>();
  return CapabilitiesIn(name, r.text(0, 0));
}

// Reduces the profile to the names marked present. A node without a profile and one with nothing
// present both give an empty set; use Profile to tell them apart.
Result<std::set<std::string>> ProfileOf(const Context& ctx, Inventory& inv, const std::string& name) {
  VESK_ASSIGN_OR_RETURN(auto caps, Profile(ctx, inv, name));
  std::set<std::string> present;
  if (caps) {
    for (const Capability& c : *caps) {
      if (c.Present) present.insert(c.Name);
    }
  }
  return present;
}

Result<std::string> detail::ownedList(const std::vector<std::string>& owned) {
  // Starting from an explicit array makes an empty input come out as "[]"; a default json value
  // would come out as "null".
  json list = json::array();
  for (const auto& id : owned) list.push_back(id);
  // The JSON library checks the encoding when it writes the text, not when strings are added, so
  // bad UTF-8 throws here and is turned into an ordinary error.
  try {
    return list.dump();
  } catch (const json::exception&) {
    return fail("a node reported owning a resource whose id is not UTF-8 text");
  }
}

// Replaces the whole list instead of merging, so an id missing from the new report is no longer
// owned as far as the vesk knows.
Status RecordOwned(const Context& ctx, Inventory& inv, const std::string& nodeID,
                   const std::vector<std::string>& owned) {
  VESK_ASSIGN_OR_RETURN(std::string text, detail::ownedList(owned));
  VESK_ASSIGN_OR_RETURN(
      auto r,
      inv.store().q(ctx, "update node set owned = $2::jsonb, owned_reported = now(), last_seen = now() where id = $1",
                    nodeID, text));
  if (r.affected() == 0) return fail(noSuchNode(nodeID));
  return {};
}

Result<std::optional<OwnedList>> Owned(const Context& ctx, Inventory& inv, const std::string& nodeID) {
  VESK_ASSIGN_OR_RETURN(auto r, inv.store().q(ctx,
                                              "select owned::text, extract(epoch from owned_reported)::text "
                                              "from node where id = $1",
                                              nodeID));
  if (r.empty()) return fail(noSuchNode(nodeID));
  auto at = epochAt(r, 0, 1);
  // No value means the node has never reported; a reported empty list still gives an OwnedList,
  // with no IDs in it.
  if (r.isNull(0, 0) || !at) return std::optional<OwnedList>();
  json doc = json::parse(r.text(0, 0), nullptr, false);
  // This also catches text that does not parse, since a discarded value is not an array. Entries
  // that are not strings are skipped below.
  if (!doc.is_array()) return fail("what the node said it owns cannot be read: it is not a list");
  OwnedList out;
  out.Reported = *at;
  for (const json& e : doc) {
    if (e.is_string()) out.IDs.push_back(e.get<std::string>());
  }
  return std::optional<OwnedList>(std::move(out));
}

// For an empty key the update writes the old one back, so the row still counts as affected and an
// unknown id is still noticed.
Status RecordSealingKey(const Context& ctx, Inventory& inv, const std::string& nodeID, const std::string& key) {
  // An empty key changes nothing, but the node must still be one the vesk knows.
  VESK_ASSIGN_OR_RETURN(auto r, inv.store().q(ctx,
                                              "update node set sealing_key = coalesce(nullif($2, ''), sealing_key) "
                                              "where id = $1",
                                              nodeID, key));
  if (r.affected() == 0) return fail(noSuchNode(nodeID));
  return {};
}

Result<std::string> SealingKeyOf(const Context& ctx, Inventory& inv, const std::string& name) {
  VESK_ASSIGN_OR_RETURN(auto r, inv.store().q(ctx, "select coalesce(sealing_key, '') from node where name = $1", name));
  if (r.empty()) return fail(noSuchNode(name));
  return r.text(0, 0);
}

// Unlike a sealing key, a blank overlay key is refused instead of ignored, and the key is stored
// without surrounding spaces.
Status RecordOverlayKey(const Context& ctx, Inventory& inv, const std::string& nodeID, std::string_view key) {
  std::string k(trimSpace(key));
  if (k.empty()) return fail("a node reported an empty overlay key");
  VESK_ASSIGN_OR_RETURN(auto r, inv.store().q(ctx, "update node set overlay_key = $2 where id = $1", nodeID, k));
  if (r.affected() == 0) return fail(noSuchNode(nodeID));
  return {};
}

Result<std::vector<Overlay>> Overlays(const Context& ctx, Inventory& inv) {
  // The columns follow the order of Overlay's members, which are filled by position. host() gives
  // the address without its prefix length, so a trailing "/24" is not returned.
  VESK_ASSIGN_OR_RETURN(auto r, inv.store().q(ctx,
                                              "select id, name, coalesce(overlay_key, ''), coalesce(endpoint, ''), "
                                              "coalesce(site, ''), is_hub, coalesce(host(overlay_address), '') "
                                              "from node order by name collate \"C\""));
  std::vector<Overlay> out;
  for (int i = 0; i < r.size(); ++i) {
    out.push_back(
        Overlay{r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3), r.text(i, 4), r.boolean(i, 5), r.text(i, 6)});
  }
  return out;
}

// Writes all four values at once, and empty text clears the endpoint, site or address, so a caller
// changing one must pass the others again. A blank address has to become null before the cast,
// because empty text is not a valid inet; other malformed text fails as a database error.
Status SetPlace(const Context& ctx, Inventory& inv, const std::string& name, const std::string& endpoint,
                const std::string& site, bool hub, const std::string& address) {
  VESK_ASSIGN_OR_RETURN(auto r, inv.store().q(ctx,
                                              "update node set endpoint = nullif($2, ''), site = nullif($3, ''), "
                                              "is_hub = $4, overlay_address = nullif(btrim($5::text), '')::inet "
                                              "where name = $1",
                                              name, endpoint, site, hub, address));
  if (r.affected() == 0) return fail(noSuchNode(name));
  return {};
}

}  // namespace vesk::inventory
