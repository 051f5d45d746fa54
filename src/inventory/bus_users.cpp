/*
 * Keeps the users of the message bus and the people who may call tools, and derives from the
 * inventory the records the broker works from. Passwords are stored only as bcrypt hashes:
 * MintBusPassword makes one and returns it in clear, SeedBusUser records one already in use, and
 * BusPasswordMatches checks against a hash. BusRecords joins nodes, assignments, manifests, live
 * enrolment tokens and people. It shares the step from manifest to declaration with DeclaredFor,
 * so both judge a module by the same seat rules.
 */
#include "inventory/bus_users.h"

#include <crypt.h>
#include <sodium.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "catalogue/seats.h"
#include "inventory/assignments.h"
#include "inventory/modules.h"
#include "inventory/nodes.h"
#include "secrets/codec.h"
#include "store/store.h"

namespace vesk::inventory {

namespace {

// The result holds the method, the cost and the salt as well as the hash, so BusPasswordMatches
// needs nothing else to compute it again. The null salt input makes the library draw its own
// random bytes. The work area is large, so it is put on the heap.
Result<std::string> bcryptHash(const std::string& password) {
  auto data = std::make_unique<crypt_data>();
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt) == nullptr) {
    return fail("the system offers no bcrypt salt");
  }
  const char* hashed = crypt_rn(password.c_str(), salt, data.get(), sizeof *data);
  // The library reports failure either as null or as a string starting with "*", which no valid
  // hash does.
  if (hashed == nullptr || hashed[0] == '*') return fail("the system could not compute a bcrypt hash");
  // The hash points into the work area, so it must be copied before that is wiped.
  std::string out(hashed);
  sodium_memzero(data.get(), sizeof *data);
  return out;
}

// With replace, an existing user gets the new hash and details, and minted_at moves to now.
// Without it, an existing row stays untouched and the call still succeeds.
Status upsertUser(const Context& ctx, Inventory& inv, const BusUser& user, const std::string& hash, bool replace) {
  std::string sql =
      "insert into bus_user (username, kind, node, module, password_hash) values ($1, $2, $3, $4, $5) "
      "on conflict (username) do ";
  sql += replace ? "update set kind = excluded.kind, node = excluded.node, module = excluded.module, "
                   "password_hash = excluded.password_hash, minted_at = now()"
                 : "nothing";
  VESK_TRY(inv.store().q(ctx, sql, user.Username, user.Kind, user.Node, user.Module, hash));
  return {};
}

}  // namespace

bool BusPasswordMatches(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  // The stored hash is passed as the setting, so the same salt and cost are used again. A hash the
  // library cannot read gives null or "*", which counts as no match.
  const char* again = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
  if (again == nullptr || again[0] == '*') return false;
  std::string computed(again);
  // sodium_memcmp compares a fixed number of bytes, so the lengths must be equal first. Its
  // running time does not depend on where the two differ.
  return computed.size() == hash.size() && sodium_memcmp(computed.data(), hash.data(), hash.size()) == 0;
}

Result<std::string> MintBusPassword(const Context& ctx, Inventory& inv, const BusUser& user) {
  if (user.Username.empty() || user.Kind.empty()) return fail("a bus user needs a username and a kind");
  // sodium_init returns 1 when the library was started before, so only a negative value is a
  // failure.
  if (sodium_init() < 0) return fail(wrap(Error::make("libsodium cannot start"), "cannot generate a bus password"));
  // In base64 these 32 bytes become at most 44 characters. That is under the 72 bytes bcrypt takes
  // into account, and the text has no zero byte to cut it short in crypt_rn.
  std::string raw(32, '\0');
  randombytes_buf(raw.data(), raw.size());
  std::string password = secrets::base64URL(raw);
  sodium_memzero(raw.data(), raw.size());
  auto hash = bcryptHash(password);
  if (!hash) {
    secrets::wipe(password);
    return fail(wrap(hash.error(), "cannot hash a bus password"));
  }
  // The hash must be recorded before the password is returned, or the caller would hold one that
  // nothing accepts. On failure the password is wiped. A user who existed already loses the old
  // password here.
  if (auto s = upsertUser(ctx, inv, user, *hash, true); !s) {
    secrets::wipe(password);
    return fail(wrap(s.error(), "cannot record the bus user {}", user.Username));
  }
  return password;
}

Status SeedBusUser(const Context& ctx, Inventory& inv, const std::string& password, const BusUser& user) {
  if (user.Username.empty() || user.Kind.empty() || password.empty()) {
    return fail("a bus user needs a username, a kind and the credential it is using");
  }
  VESK_ASSIGN_OR_RETURN(std::string hash, bcryptHash(password));
  // An existing user is not overwritten, so seeding again with an old credential cannot undo a
  // password minted since.
  if (auto s = upsertUser(ctx, inv, user, hash, false); !s) {
    return fail(wrap(s.error(), "cannot record the bus user {}", user.Username));
  }
  return {};
}

Result<std::map<std::string, BusUser>> BusUsers(const Context& ctx, Inventory& inv) {
  VESK_ASSIGN_OR_RETURN(auto r, inv.store().q(ctx, "select username, kind, node, module, password_hash from bus_user"));
  std::map<std::string, BusUser> out;
  for (int i = 0; i < r.size(); ++i) {
    BusUser u{r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3), r.text(i, 4)};
    out.emplace(u.Username, u);
  }
  return out;
}

// The flag tells an unknown user, which is not an error here, from a recorded one; the hash is
// empty when it is false.
Result<std::pair<std::string, bool>> BusUserHash(const Context& ctx, Inventory& inv, const std::string& username) {
  VESK_ASSIGN_OR_RETURN(auto r, inv.store().q(ctx, "select password_hash from bus_user where username = $1", username));
  if (r.empty()) return std::pair<std::string, bool>{"", false};
  return std::pair<std::string, bool>{r.text(0, 0), true};
}

Status ForgetBusUser(const Context& ctx, Inventory& inv, const std::string& username) {
  VESK_TRY(inv.store().q(ctx, "delete from bus_user where username = $1", username));
  return {};
}

Status ForgetBusUsersOf(const Context& ctx, Inventory& inv, const std::string& node) {
  // Users that belong to no node have an empty node column, so an empty argument would match them
  // all.
  if (node.empty()) return fail("forgetting the bus users of no node would forget every user that has none");
  VESK_TRY(inv.store().q(ctx, "delete from bus_user where node = $1", node));
  return {};
}

Status RecordPerson(const Context& ctx, Inventory& inv, const std::string& name,
                    const std::vector<std::string>& invokes) {
  if (name.empty()) return fail("a person needs a name: it becomes their user on the bus");
  if (invokes.empty()) {
    return fail(
        errorf("{} may call nothing, so there is no reason for them to reach the vesk. Name the tools, or `*` for an "
               "administrator",
               name));
  }
  // The list travels as one JSON parameter and is unpacked into an array by the database.
  // Recording a name again replaces the list and does not merge it: ["a", "b"] followed by ["c"]
  // leaves just ["c"].
  VESK_TRY(inv.store().q(
      ctx,
      "insert into person (name, invokes) values ($1, array(select jsonb_array_elements_text($2::jsonb))) "
      "on conflict (name) do update set invokes = excluded.invokes",
      name, nlohmann::json(invokes).dump()));
  return {};
}

Result<std::vector<Person>> People(const Context& ctx, Inventory& inv) {
  VESK_ASSIGN_OR_RETURN(
      auto r, inv.store().q(ctx, "select name, array_to_json(invokes)::text from person order by name collate \"C\""));
  std::vector<Person> out;
  for (int i = 0; i < r.size(); ++i) {
    Person p{r.text(i, 0), {}};
    // The array column comes back as JSON text. If it does not parse to an array, the person is
    // still listed, with no tools.
    nlohmann::json j = nlohmann::json::parse(r.text(i, 1), nullptr, false);
    if (j.is_array()) {
      for (const auto& x : j) {
        if (x.is_string()) p.Invokes.push_back(x.get<std::string>());
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

Status ForgetPerson(const Context& ctx, Inventory& inv, const std::string& name) {
  if (name.empty()) return fail("forgetting nobody would forget everybody");
  // A person's bus user is named "person." plus their name, so "ops" has the user "person.ops".
  // Both rows go in one transaction, so a credential cannot outlive the person it belongs to.
  return inv.store().tx(ctx, [&](store::Conn& c) -> Status {
    VESK_TRY(c.q(ctx, "delete from person where name = $1", name));
    VESK_TRY(c.q(ctx, "delete from bus_user where username = $1", "person." + name));
    return {};
  });
}

Result<std::vector<std::string>> NodesWithALiveToken(const Context& ctx, Inventory& inv) {
  // A token is live while it is neither redeemed nor expired. Distinct is needed because a node
  // may have several such tokens and must be named once.
  auto r =
      inv.store().q(ctx,
                    "select distinct n.name collate \"C\" as name from enrolment_token t join node n on n.id = t.node "
                    "where t.redeemed is null and t.expires > now() order by 1");
  if (!r) return fail(wrap(r.error(), "cannot read which machines hold a live token"));
  std::vector<std::string> out;
  for (int i = 0; i < r->size(); ++i) out.push_back(r->text(i, 0));
  return out;
}

namespace {

broker::Seat seatOf(const catalogue::SeatDeclaration& d) {
  return broker::Seat{d.Name, d.Accepts, d.Emits, d.Serves, {}};
}

broker::Declared declaredFor(const std::map<std::string, broker::Seat>& seats, const catalogue::Manifest& m) {
  broker::Declared d;
  d.Module = m.Module;
  d.Emits = m.Emits;
  d.Serves = m.Tools;
  // An entry is split at its first dot. If "store" is a known seat, "store.backup.done" becomes a
  // watch on that seat for "backup.done"; if not, the whole string stays an ordinary event in
  // Consumes.
  for (const auto& c : m.Consumes) {
    std::size_t dot = c.find('.');
    if (dot != std::string::npos) {
      if (auto s = seats.find(c.substr(0, dot)); s != seats.end()) {
        // The watch carries only the seat's name and this one event, not all the seat emits. Two
        // events of one seat give two entries.
        d.Watches.push_back(broker::Seat{s->first, {}, {c.substr(dot + 1)}, {}, {}});
        continue;
      }
    }
    d.Consumes.push_back(c);
  }
  // Claims, and the uses below, add the seat with its full lists. A name that matches no known
  // seat adds nothing.
  for (const auto& claim : m.Claims) {
    if (auto s = seats.find(claim.Name); s != seats.end()) d.Holds.push_back(s->second);
  }
  for (const auto& used : m.Uses) {
    if (auto s = seats.find(used); s != seats.end()) d.Uses.push_back(s->second);
  }
  return d;
}

// Every seat a manifest declares, then every seat in force whose holder speaks on the bus.
std::map<std::string, broker::Seat> seatDeclarations(const std::map<std::string, catalogue::Manifest>& known) {
  std::map<std::string, broker::Seat> seats;
  for (const auto& [name, m] : known) {
    // Manifests are visited in order of module name, so when two declare the same seat, the later
    // name's declaration stands.
    for (const auto& d : m.DefinesSeats) seats[d.Name] = seatOf(d);
  }
  for (const auto& s : catalogue::Seats()) {
    // A seat in force with nothing to say on the bus is skipped, so it does not replace a
    // manifest's declaration of the same name. The others do replace it, because they are written
    // last.
    if (s.Accepts.empty() && s.Emits.empty() && s.Serves.empty()) continue;
    seats[s.Name] = broker::Seat{s.Name, s.Accepts, s.Emits, s.Serves, {}};
  }
  return seats;
}

}  // namespace

Result<broker::Declared> DeclaredFor(const Context& ctx, Inventory& inv, const catalogue::Manifest& manifest) {
  // The whole catalogue is read because the seats this manifest names may be declared by other
  // modules.
  auto known = Catalogue(ctx, inv);
  if (!known) return fail(wrap(known.error(), "cannot read the catalogue"));
  return declaredFor(seatDeclarations(*known), manifest);
}

Result<broker::Records> BusRecords(const Context& ctx, Inventory& inv) {
  auto nodes = Nodes(ctx, inv);
  if (!nodes) return fail(wrap(nodes.error(), "cannot read the vesk's machines"));
  auto known = Catalogue(ctx, inv);
  if (!known) return fail(wrap(known.error(), "cannot read the catalogue"));
  const std::map<std::string, broker::Seat> seats = seatDeclarations(*known);
  broker::Records out;
  for (const Node& n : *nodes) {
    out.Nodes.push_back(n.Name);
    auto assigned = Assigned(ctx, inv, n.Name);
    if (!assigned) return fail(wrap(assigned.error(), "cannot read what {} runs", n.Name));
    for (const auto& module : *assigned) {
      auto m = known->find(module);
      // Leaving the module out would give its node a shorter list of rights with no sign of why,
      // so the whole derivation fails instead.
      if (m == known->end()) {
        return fail(errorf("{} is assigned to {} and is not in the catalogue, so what it may say cannot be derived",
                           module, n.Name));
      }
      // A node with no modules gets no entry in Assigned, but it is still listed in Nodes.
      out.Assigned[n.Name].push_back(declaredFor(seats, m->second));
    }
  }
  VESK_ASSIGN_OR_RETURN(out.Enrolling, NodesWithALiveToken(ctx, inv));
  VESK_ASSIGN_OR_RETURN(auto people, People(ctx, inv));
  for (auto& p : people) out.People[p.Name] = std::move(p.Invokes);
  return out;
}

}  // namespace vesk::inventory
