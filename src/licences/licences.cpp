/*
 * Keeps licences, their holders and their refresh grants in the database, and hands out only
 * sealed values. A key reaches holders through Accept, which seals one supplied by an operator, or
 * through Refresh and SubmitRefresh, which seal a new access token inside a transaction guarded by
 * a lock for that licence. The module named as manager is treated apart throughout: sealing skips
 * it, and it is delivered the refresh grant instead. KeyFor answers from the database and Book
 * from a copy in memory, both through the same delivery rule. A licence has to be added before it
 * can be given holders, a manager or a grant.
 */
#include "licences/licences.h"

#include "base/text.h"
#include "licences/adapters.h"
#include "secrets/codec.h"
#include "secrets/sealing.h"

// Declared in the global namespace, so its definition has to be there too and not inside
// vesk::licences.
std::vector<vesk::store::EmbeddedFile> licencesMigrationFiles();

namespace vesk::licences {

namespace {

// Use and SetRefreshGrant insert without looking the licence up first, and read this SQLSTATE as
// the licence not existing.
constexpr std::string_view kForeignKeyViolation = "23503";

// licenceAt reads these columns by position, 0 to 5, so the order here and there must change
// together. A null manager becomes an empty string, which is what the rest of the code tests for
// "no manager".
constexpr std::string_view kLicenceColumns =
    "name, vendor, serves::text, to_char(added_at at time zone 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), "
    "coalesce(manager, ''), coalesce(manager_module, '')";

Licence licenceAt(const store::Rows& r, int i) {
  return Licence{r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3), r.text(i, 4), r.text(i, 5)};
}

// Takes a connection so that Refresh and SubmitRefresh can read the row inside their own
// transaction, after taking the lease. The overload below borrows a connection for callers outside
// one.
Result<Licence> read(const Context& ctx, store::Conn& c, const std::string& name) {
  VESK_ASSIGN_OR_RETURN(auto r,
                        c.query(ctx, fmt::format("select {} from licence where name = $1", kLicenceColumns), {name}));
  if (r.empty()) return fail(noSuchLicence(name));
  return licenceAt(r, 0);
}

Result<Licence> read(const Context& ctx, Licences& l, const std::string& name) {
  VESK_ASSIGN_OR_RETURN(auto lease, l.store().acquire(ctx));
  return read(ctx, *lease, name);
}

bool blank(std::string_view s) { return trimSpace(s).empty(); }

// The key delivered to a holder: the refresh token to the manager, the sealed access token
// through the vendor's adapter (as stored when the vendor has none) to any other.
std::string delivered(const Licence& licence, const std::string& node, const std::string& module, const Grant& grant,
                      const Holder* holder) {
  // The manager is tested first, so a manager that is also a holder gets the refresh token and not
  // whatever its holder row contains. With no grant stored it gets an empty string; there is no
  // fallback to the access token.
  if (!licence.Manager.empty() && licence.Manager == node && licence.ManagerModule == module) {
    return grant.Present ? grant.Sealed : "";
  }
  if (holder == nullptr || holder->Sealed.empty()) return "";
  auto adapter = For(licence.Vendor);
  if (!adapter) return holder->Sealed;
  return (*adapter)->Deliver(holder->Sealed);
}

// Node and module must both match: another module on the manager's node is an ordinary holder and
// has the access token sealed to it. The empty check keeps a licence without a manager from
// matching an empty node name.
bool isManager(const Licence& l, const std::string& node, const std::string& module) {
  return !l.Manager.empty() && l.Manager == node && l.ManagerModule == module;
}

// The lock belongs to the transaction, so it is released when that ends and has no unlock call; on
// a connection outside a transaction it would be gone as soon as the statement finished. It is
// keyed by a hash of the name, so two licences whose hashes collide merely wait for each other.
Status takeLease(const Context& ctx, store::Conn& c, const std::string& licence) {
  if (auto r = c.q(ctx, "select pg_advisory_xact_lock(hashtext($1))", licence); !r) {
    return fail(wrap(r.error(), "cannot take the refresh lease on {}", quote(licence)));
  }
  return {};
}

// Seals the access token to every holder but the manager and, when a rotated refresh token is
// given, keeps it; inside the caller's transaction.
Result<int64_t> resealAndPublish(const Context& ctx, store::Conn& c, const Licence& licence,
                                 const std::string& accessToken, const SealingKeys& keys, const std::string& newSealed,
                                 const std::string& newManagerKey) {
  VESK_ASSIGN_OR_RETURN(auto holders, c.q(ctx,
                                          "select node, module from licence_holder where licence = $1 "
                                          "order by node collate \"C\", module collate \"C\"",
                                          licence.Name));
  int64_t count = 0;
  for (int i = 0; i < holders.size(); ++i) {
    std::string node = holders.text(i, 0), module = holders.text(i, 1);
    if (isManager(licence, node, module)) continue;
    VESK_ASSIGN_OR_RETURN(std::string key, keys(ctx, node));
    // One holder without a key ends the whole reseal instead of being passed over. The error
    // leaves through the transaction body, unlike in Accept, which stores holder by holder and
    // reports how far it came.
    if (blank(key)) return fail(errorf("{} has no sealing key, so the new access token cannot be sealed to it", node));
    VESK_ASSIGN_OR_RETURN(std::string sealed, secrets::Seal(key, accessToken));
    // The key is stored beside the value, so the row records which key the box was sealed to.
    VESK_TRY(c.q(ctx,
                 "update licence_holder set sealed = $4, node_key = $5 "
                 "where licence = $1 and node = $2 and module = $3",
                 licence.Name, node, module, sealed, key));
    ++count;
  }
  // An empty newSealed means the vendor did not rotate the refresh token, and the stored grant
  // stays as it is.
  if (!newSealed.empty()) {
    if (blank(newManagerKey)) {
      return fail(
          errorf("the refresh returned a re-sealed refresh token for {} with no manager key", quote(licence.Name)));
    }
    // Box and manager key are replaced together, because the next Refresh reads both from this row
    // and passes them on as a pair.
    VESK_TRY(c.q(ctx,
                 "insert into refresh_grant (licence, sealed, manager_key) values ($1, $2, $3) "
                 "on conflict (licence) do update set sealed = excluded.sealed, manager_key = excluded.manager_key, "
                 "updated_at = now()",
                 licence.Name, newSealed, newManagerKey));
  }
  // The manager is not counted: three holders of which one is the manager give 2. With no other
  // holder the count is 0, and a rotated refresh token has still been kept.
  return count;
}

// The second argument completes the sentence after "so", and must therefore be a clause without a
// full stop. The licence is quoted in the sentence but bare in the command, where it is meant to
// be typed.
std::string noManager(const std::string& licence, std::string_view what) {
  return fmt::format("{} has no manager named, so {}. Name one:\n  licence manager {} <node>", quote(licence), what,
                     licence);
}

}  // namespace

Result<std::vector<store::Migration>> Migrations() {
  return store::LoadMigrations(licencesMigrationFiles(), "migrations");
}

Result<std::unique_ptr<Licences>> Licences::Open(const Context& ctx, std::ostream* warn) {
  VESK_ASSIGN_OR_RETURN(auto s, store::Store::Open(ctx, kContext, warn));
  return std::make_unique<Licences>(std::move(s));
}

Error noSuchLicence(const std::string& name) { return errorf("this vesk has no licence called {}", quote(name)); }

// Adding a name again changes its vendor and what it serves; the statement leaves the manager
// columns alone, so a manager already named stays.
Status Add(const Context& ctx, Licences& l, const std::string& name, const std::string& vendor,
           const std::string& serves) {
  if (blank(name) || blank(vendor)) return fail("a licence needs a name and a vendor");
  // Blank text is stored as an empty JSON object. Other text goes to the database as given, and
  // the cast to jsonb refuses it if it is not valid JSON.
  std::string s = blank(serves) ? "{}" : serves;
  VESK_TRY(l.store().q(ctx,
                       "insert into licence (name, vendor, serves) values ($1, $2, $3::jsonb) "
                       "on conflict (name) do update set vendor = excluded.vendor, serves = excluded.serves",
                       name, vendor, s));
  return {};
}

Result<std::vector<Licence>> All(const Context& ctx, Licences& l) {
  VESK_ASSIGN_OR_RETURN(
      auto r, l.store().query(ctx, fmt::format("select {} from licence order by name collate \"C\"", kLicenceColumns)));
  std::vector<Licence> out;
  for (int i = 0; i < r.size(); ++i) out.push_back(licenceAt(r, i));
  return out;
}

Status Forget(const Context& ctx, Licences& l, const std::string& name) {
  VESK_ASSIGN_OR_RETURN(auto r, l.store().q(ctx, "delete from licence where name = $1", name));
  if (r.affected() == 0) return fail(noSuchLicence(name));
  return {};
}

// Repeating a use changes nothing, so a value already sealed to that holder survives. A new row is
// inserted without a sealed value; the holder receives one at the next Accept or refresh.
Status Use(const Context& ctx, Licences& l, const std::string& licence, const std::string& node,
           const std::string& module) {
  auto r = l.store().q(ctx,
                       "insert into licence_holder (licence, node, module) values ($1, $2, $3) "
                       "on conflict (licence, node, module) do nothing",
                       licence, node, module);
  if (!r) {
    if (store::sqlState(r.error()) == kForeignKeyViolation) return fail(noSuchLicence(licence));
    return fail(r.error());
  }
  return {};
}

// Removing a holder that is not there succeeds, and so does naming an unknown licence, because the
// number of deleted rows is not checked.
Status StopUsing(const Context& ctx, Licences& l, const std::string& licence, const std::string& node,
                 const std::string& module) {
  VESK_TRY(l.store().q(ctx, "delete from licence_holder where licence = $1 and node = $2 and module = $3", licence,
                       node, module));
  return {};
}

Result<std::vector<Holder>> HoldersOf(const Context& ctx, Licences& l, const std::string& licence) {
  VESK_ASSIGN_OR_RETURN(auto r, l.store().q(ctx,
                                            "select licence, node, module, coalesce(sealed, '') from licence_holder "
                                            "where licence = $1 order by node collate \"C\", module collate \"C\"",
                                            licence));
  std::vector<Holder> out;
  for (int i = 0; i < r.size(); ++i) out.push_back(Holder{r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3)});
  return out;
}

// When a module holds several licences, the first by byte order wins, so the choice is stable
// between calls: of "b", "a" and "Z" it is "Z", since capitals sort before small letters. An empty
// string means it holds none.
Result<std::string> Chosen(const Context& ctx, Licences& l, const std::string& node, const std::string& module) {
  VESK_ASSIGN_OR_RETURN(auto r, l.store().q(ctx,
                                            "select licence from licence_holder where node = $1 and module = $2 "
                                            "order by licence collate \"C\" limit 1",
                                            node, module));
  return r.empty() ? std::string() : r.text(0, 0);
}

Result<std::string> KeyFor(const Context& ctx, Licences& l, const std::string& licence, const std::string& node,
                           const std::string& module) {
  auto lic = read(ctx, l, licence);
  // A licence that cannot be read gives an empty key, the same answer as for a holder with nothing
  // sealed to it.
  if (!lic) return std::string();
  VESK_ASSIGN_OR_RETURN(Grant grant, RefreshGrant(ctx, l, licence));
  VESK_ASSIGN_OR_RETURN(auto r, l.store().q(ctx,
                                            "select coalesce(sealed, '') from licence_holder "
                                            "where licence = $1 and node = $2 and module = $3",
                                            licence, node, module));
  std::optional<Holder> holder;
  if (!r.empty()) holder = Holder{licence, node, module, r.text(0, 0)};
  // The holder may be absent here, which matters for a manager: it needs no holder row to be given
  // the refresh token.
  return delivered(*lic, node, module, grant, holder ? &*holder : nullptr);
}

// Each holder is stored by its own statement, not in one transaction, so the count returned beside
// an error tells how many rows already have the new key. With three ordinary holders of which the
// second has no sealing key, the result is 1 and an error: the first has the new key, the third
// was not tried. Calling it again seals to all of them afresh.
std::pair<int64_t, Status> Accept(const Context& ctx, Licences& l, const std::string& licence, const std::string& key,
                                  const SealingKeys& keys) {
  if (blank(key)) return {0, fail("an empty key is not a key")};
  auto lic = read(ctx, l, licence);
  if (!lic) return {0, fail(lic.error())};
  auto adapter = For(lic->Vendor);
  if (!adapter) return {0, fail(adapter.error())};
  auto holders = HoldersOf(ctx, l, licence);
  if (!holders) return {0, fail(holders.error())};
  if (holders->empty()) {
    return {0, fail(errorf("nothing uses {} yet, and the vesk does not keep a key it cannot seal to somebody. Put a "
                           "consumer on it first, then supply the key",
                           quote(licence)))};
  }
  int64_t count = 0;
  for (const Holder& h : *holders) {
    // The manager's holder row is skipped because delivery gives it the refresh token and never
    // reads that row. If the manager is the only holder, the result is 0 with success.
    if (isManager(*lic, h.Node, h.Module)) continue;
    auto nodeKey = keys(ctx, h.Node);
    if (!nodeKey) return {count, fail(nodeKey.error())};
    if (blank(*nodeKey)) {
      return {count, fail(errorf("{} has no sealing key, so nothing can be sealed to it — it joins again to get one",
                                 h.Node))};
    }
    // The node's key serves as both consumer and provider key; the adapter returns only the
    // consumer's box, and that is what gets stored.
    auto sealed = (*adapter)->Accept(key, *nodeKey, *nodeKey);
    if (!sealed) return {count, fail(sealed.error())};
    auto stored = l.store().q(ctx,
                              "update licence_holder set sealed = $4, node_key = $5 "
                              "where licence = $1 and node = $2 and module = $3",
                              licence, h.Node, h.Module, *sealed, *nodeKey);
    if (!stored) return {count, fail(stored.error())};
    ++count;
  }
  return {count, Status{}};
}

// Both strings are empty when the licence has no manager; an unknown licence is an error.
Result<std::pair<std::string, std::string>> ManagerOf(const Context& ctx, Licences& l, const std::string& licence) {
  VESK_ASSIGN_OR_RETURN(Licence lic, read(ctx, l, licence));
  return std::pair{lic.Manager, lic.ManagerModule};
}

Status SetManager(const Context& ctx, Licences& l, const std::string& licence, const std::string& node,
                  const std::string& module) {
  if (blank(node) || blank(module)) return fail("a manager needs a node and the module on it that refreshes");
  VESK_ASSIGN_OR_RETURN(Licence lic, read(ctx, l, licence));
  // The vendor's shape decides whether a manager is allowed, so a licence whose vendor has no
  // adapter is refused here, although Add accepted it.
  VESK_ASSIGN_OR_RETURN(auto adapter, For(lic.Vendor));
  if (adapter->Shape() != kRefreshableGrant) {
    return fail(errorf(
        "{} is a {} licence; only a refreshable-grant licence has a manager, because only it has a refresh token to "
        "hold",
        quote(licence), adapter->Shape()));
  }
  VESK_ASSIGN_OR_RETURN(auto r, l.store().q(ctx, "update licence set manager = $2, manager_module = $3 where name = $1",
                                            licence, node, module));
  // The licence was read above, so no row changed means it was removed between the read and the
  // update.
  if (r.affected() == 0) return fail(noSuchLicence(licence));
  return {};
}

// Keeps one grant for each licence: a second call replaces box and key together and moves
// updated_at. The box arrives already sealed and is stored unopened.
Status SetRefreshGrant(const Context& ctx, Licences& l, const std::string& licence, const std::string& sealed,
                       const std::string& managerKey) {
  if (blank(sealed) || blank(managerKey)) return fail("an incomplete refresh-token grant is not one to keep");
  auto r = l.store().q(ctx,
                       "insert into refresh_grant (licence, sealed, manager_key) values ($1, $2, $3) "
                       "on conflict (licence) do update set sealed = excluded.sealed, "
                       "manager_key = excluded.manager_key, updated_at = now()",
                       licence, sealed, managerKey);
  if (!r) {
    if (store::sqlState(r.error()) == kForeignKeyViolation) return fail(noSuchLicence(licence));
    return fail(r.error());
  }
  return {};
}

// No stored row is not an error: it gives a Grant that is not Present, and an unknown licence
// gives the same.
Result<Grant> RefreshGrant(const Context& ctx, Licences& l, const std::string& licence) {
  VESK_ASSIGN_OR_RETURN(auto r,
                        l.store().q(ctx, "select sealed, manager_key from refresh_grant where licence = $1", licence));
  if (r.empty()) return Grant{};
  return Grant{r.text(0, 0), r.text(0, 1), true};
}

Result<int64_t> Refresh(const Context& ctx, Licences& l, const std::string& licence, const SealingKeys& keys) {
  return l.store().inTx<int64_t>(ctx, [&](store::Conn& c) -> Result<int64_t> {
    // The lease comes before any read. A second refresh of the same licence waits here and then
    // reads the grant the first one left, instead of presenting a refresh token that the vendor
    // may have rotated meanwhile.
    VESK_TRY(takeLease(ctx, c, licence));
    VESK_ASSIGN_OR_RETURN(Licence lic, read(ctx, c, licence));
    VESK_ASSIGN_OR_RETURN(auto adapter, For(lic.Vendor));
    // Only RefreshableGrant has a Refresh method, so the cast is also the shape check. The pointer
    // borrows from adapter, which must outlive its use.
    auto* refreshable = dynamic_cast<const RefreshableGrant*>(adapter.get());
    if (refreshable == nullptr) {
      return fail(
          errorf("{} is a {} licence and cannot be refreshed; only a refreshable-grant licence has a refresh token",
                 quote(licence), adapter->Shape()));
    }
    if (lic.Manager.empty()) return fail(noManager(licence, "there is no node to refresh it"));
    VESK_ASSIGN_OR_RETURN(auto g,
                          c.q(ctx, "select sealed, manager_key from refresh_grant where licence = $1", licence));
    if (g.empty()) {
      return fail(
          errorf("{} has no refresh token stored yet; its manager {} adopts one first (ulvert/hq ADR 0050, "
                 "Phase C)",
                 quote(licence), lic.Manager));
    }
    // The refresher runs inside the transaction, so the lease and the connection are held for as
    // long as the vendor takes to answer.
    VESK_ASSIGN_OR_RETURN(RefreshResult got,
                          refreshable->Refresh(ctx, RefreshInput{licence, lic.Manager, g.text(0, 0), g.text(0, 1)}));
    // Set up before the blank check, so it covers the early return as well as the reseal.
    secrets::Wiped forget(got.AccessToken);
    if (blank(got.AccessToken)) {
      return fail(errorf("the refresh produced no access token for {}, so nothing was resealed", quote(licence)));
    }
    return resealAndPublish(ctx, c, lic, got.AccessToken, keys, got.NewSealed, got.NewManagerKey);
  });
}

// Takes the outcome of a refresh done elsewhere, so it needs neither a registered refresher nor a
// stored grant. From there it follows the path of Refresh: same lease, same resealing, and the
// count of holders sealed to.
Result<int64_t> SubmitRefresh(const Context& ctx, Licences& l, const std::string& licence,
                              const std::string& accessToken, const std::string& newSealed,
                              const std::string& newManagerKey, const SealingKeys& keys) {
  if (blank(accessToken)) {
    return fail(
        errorf("a refresh submitted for {} carried no access token, so there is nothing to seal", quote(licence)));
  }
  return l.store().inTx<int64_t>(ctx, [&](store::Conn& c) -> Result<int64_t> {
    VESK_TRY(takeLease(ctx, c, licence));
    VESK_ASSIGN_OR_RETURN(Licence lic, read(ctx, c, licence));
    VESK_ASSIGN_OR_RETURN(auto adapter, For(lic.Vendor));
    if (adapter->Shape() != kRefreshableGrant) {
      return fail(errorf("{} is a {} licence; only a refreshable-grant licence has a refresh to submit", quote(licence),
                         adapter->Shape()));
    }
    if (lic.Manager.empty()) return fail(noManager(licence, "a refresh cannot be submitted for it"));
    return resealAndPublish(ctx, c, lic, accessToken, keys, newSealed, newManagerKey);
  });
}

// ---- the book planning reads ----

Result<Book> Book::Read(const Context& ctx, Licences& l) {
  // Licences, holders and grants are loaded whole, so the lookups below need no database and
  // cannot fail. Changes made afterwards do not show until the book is read again.
  Book b;
  VESK_ASSIGN_OR_RETURN(b.licences_, All(ctx, l));
  VESK_ASSIGN_OR_RETURN(auto h, l.store().query(ctx,
                                                "select licence, node, module, coalesce(sealed, '') "
                                                "from licence_holder order by licence collate \"C\", "
                                                "node collate \"C\", module collate \"C\""));
  for (int i = 0; i < h.size(); ++i)
    b.holders_.push_back(Holder{h.text(i, 0), h.text(i, 1), h.text(i, 2), h.text(i, 3)});
  VESK_ASSIGN_OR_RETURN(auto g, l.store().query(ctx, "select licence, sealed, manager_key from refresh_grant"));
  for (int i = 0; i < g.size(); ++i) b.grants_[g.text(i, 0)] = Grant{g.text(i, 1), g.text(i, 2), true};
  return b;
}

// Answers as KeyFor does, through the same delivery rule, but from the loaded rows. An unknown
// licence gives an empty string, and a licence without a grant passes on a default Grant, which
// counts as not present.
std::string Book::keyFor(const std::string& licence, const std::string& node, const std::string& module) const {
  const Licence* lic = nullptr;
  for (const Licence& l : licences_) {
    if (l.Name == licence) lic = &l;
  }
  if (lic == nullptr) return "";
  const Holder* holder = nullptr;
  for (const Holder& h : holders_) {
    if (h.Licence == licence && h.Node == node && h.Module == module) holder = &h;
  }
  Grant grant;
  if (auto it = grants_.find(licence); it != grants_.end()) grant = it->second;
  return delivered(*lic, node, module, grant, holder);
}

// An unknown licence gives two empty strings, the same as a licence without a manager; ManagerOf
// reports the former as an error.
std::pair<std::string, std::string> Book::managerOf(const std::string& licence) const {
  for (const Licence& l : licences_) {
    if (l.Name == licence) return {l.Manager, l.ManagerModule};
  }
  return {};
}

}  // namespace vesk::licences
