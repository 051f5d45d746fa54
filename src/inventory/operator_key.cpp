/*
 * Keeps the operator's public key in the operator_key table, seals values to it, and reports which
 * kept secrets that key can open. Own secrets and pair credentials are read through one union
 * query whose rows become secrets::Kept, so listing, export and single look-up share the same
 * shape. currentKey decides which key counts, both for callers outside a transaction and for those
 * inside one. Changing the key reseals nothing: each row stays with the key it was sealed to, and
 * KeptForOperator sorts the rows by comparing that key with the current one.
 */
#include "inventory/operator_key.h"

#include "base/text.h"
#include "inventory/epoch.h"
#include "inventory/nodes.h"
#include "secrets/sealing.h"
#include "store/store.h"

namespace vesk::inventory {

namespace {

// Own secrets, then pair credentials, in the operator's order. $1.. are the filters of the
// caller's where clause, which is put after the union.
constexpr std::string_view kKept =
    "select * from ("
    "  select 'own' as kind, n.name as node, ms.module as module, ms.name as name, '' as provider, "
    "         ms.origin as origin, coalesce(ms.operator_sealed, '') as sealed, "
    "         coalesce(ms.operator_key, '') as key, extract(epoch from ms.made_at)::text as made_at, "
    "         '' as local "
    "    from module_secret ms join node n on n.id = ms.node "
    "  union all "
    "  select 'pair', c.name, s.consumer_module, s.name, p.name, s.origin, coalesce(s.operator_sealed, ''), "
    "         coalesce(s.operator_key, ''), extract(epoch from s.created_at)::text, s.local "
    "    from secret s join node c on c.id = s.consumer join node p on p.id = s.provider"
    ") kept ";
// The kinds sort as text, so 'own' comes before 'pair'. Collation "C" compares bytes, which keeps
// the order the same whatever locale the database was made with.
constexpr std::string_view kKeptOrder =
    " order by kind, node collate \"C\", module collate \"C\", name collate \"C\", local collate \"C\", "
    "provider collate \"C\"";

// Reads columns by position, so the indexes must follow the select list of kKept, in both halves
// of the union. A time that can't be had from column 8 becomes the zero TimePoint instead of
// failing the whole list.
std::vector<secrets::Kept> keptIn(const store::Rows& r) {
  std::vector<secrets::Kept> out;
  for (int i = 0; i < r.size(); ++i) {
    secrets::Kept k;
    k.Kind = r.text(i, 0);
    k.Node = r.text(i, 1);
    k.Module = r.text(i, 2);
    k.Name = r.text(i, 3);
    k.Provider = r.text(i, 4);
    k.Origin = r.text(i, 5);
    k.Sealed = r.text(i, 6);
    k.Key = r.text(i, 7);
    k.MadeAt = detail::epochAt(r, i, 8).value_or(TimePoint{});
    k.Local = r.text(i, 9);
    out.push_back(std::move(k));
  }
  return out;
}

// Takes a connection, not the inventory, so that a caller inside a transaction reads the key under
// its own lock or snapshot. Equal made_at values are settled by the key text, so the answer is the
// same on each call.
Result<std::string> currentKey(const Context& ctx, store::Conn& c) {
  VESK_ASSIGN_OR_RETURN(
      auto r, c.q(ctx, "select public from operator_key order by made_at desc, public collate \"C\" limit 1"));
  return r.empty() ? std::string() : r.text(0, 0);
}

}  // namespace

Result<std::string> OperatorKey(const Context& ctx, Inventory& inv) {
  VESK_ASSIGN_OR_RETURN(auto lease, inv.store().acquire(ctx));
  return currentKey(ctx, *lease);
}

// Works in one transaction: lock, compare, count, then swap. The table lock conflicts with itself
// and with other writers, while plain reads of the key go on. The key is compared and stored
// exactly as passed; trimming serves the blank check alone.
Result<int64_t> SetOperatorKey(const Context& ctx, Inventory& inv, const std::string& publicKey, bool replace) {
  if (trimSpace(publicKey).empty()) return fail("an operator key is a public key, and this is nothing");
  return inv.store().inTx<int64_t>(ctx, [&](store::Conn& c) -> Result<int64_t> {
    // One setter at a time, so the vesk never ends with two current keys, and the key found here
    // is the one being replaced.
    VESK_TRY(c.q(ctx, "lock table operator_key in share row exclusive mode"));
    // With A in force and replace false, setting A passes and setting B is refused with A's
    // fingerprint. With no key in force, either is accepted.
    if (!replace) {
      VESK_ASSIGN_OR_RETURN(std::string current, currentKey(ctx, c));
      if (!current.empty() && current != publicKey)
        return fail(
            errorf("the vesk already has an operator key ({}). Pass --replace to change it — secrets sealed to "
                   "the current key stay sealed to it until each is issued again",
                   secrets::Fingerprint(current)));
    }
    // Counts the rows sealed to some other key. Rows with a null operator_key have no key to
    // differ from, so they are left out. For example, two own secrets and one pair credential
    // under A, with B being set, give 3.
    VESK_ASSIGN_OR_RETURN(auto r, c.q(ctx,
                                      "select (select count(*) from module_secret "
                                      "         where operator_key is not null and operator_key <> $1) "
                                      "     + (select count(*) from secret "
                                      "         where operator_key is not null and operator_key <> $1)",
                                      publicKey));
    VESK_ASSIGN_OR_RETURN(int64_t elsewhere, r.integer(0, 0));
    // Together these two statements leave exactly one row. Setting the current key again deletes
    // nothing of it, and the insert's conflict clause then keeps the existing row with its
    // made_at.
    VESK_TRY(c.q(ctx, "delete from operator_key where public <> $1", publicKey));
    VESK_TRY(c.q(ctx, "insert into operator_key (public) values ($1) on conflict (public) do nothing", publicKey));
    return elsewhere;
  });
}

// Returns the key along with the sealed text so that both can be stored together. The key could be
// replaced between this call and a later read, and a row labelled with the wrong key would land in
// the wrong list of KeptForOperator.
Result<std::optional<OperatorSealed>> operatorSeal(const Context& ctx, Inventory& inv, std::string_view value) {
  VESK_ASSIGN_OR_RETURN(std::string key, OperatorKey(ctx, inv));
  if (key.empty()) return std::optional<OperatorSealed>();
  VESK_ASSIGN_OR_RETURN(std::string sealed, secrets::Seal(key, value));
  return std::optional<OperatorSealed>(OperatorSealed{std::move(sealed), std::move(key)});
}

// PostgreSQL accepts a change of isolation level only before the transaction's first query, so
// that statement must stay ahead of currentKey. Under read committed each select would see its own
// moment, and a key change between them could put secrets in the wrong list.
Result<KeptLists> KeptForOperator(const Context& ctx, Inventory& inv) {
  return inv.store().inTx<KeptLists>(ctx, [&](store::Conn& c) -> Result<KeptLists> {
    // The key and the secrets as of one moment.
    VESK_TRY(c.q(ctx, "set transaction isolation level repeatable read, read only"));
    KeptLists out;
    VESK_ASSIGN_OR_RETURN(out.Key, currentKey(ctx, c));
    VESK_ASSIGN_OR_RETURN(auto r, c.q(ctx, std::string(kKept) + std::string(kKeptOrder)));
    // The missing copy is tested first, since such a row has no key worth comparing. When no
    // operator key is in force, rows that do have a sealed copy go to EarlierKey, never to
    // Recoverable. Rows are appended in query order, which gives each list its ordering.
    for (auto& k : keptIn(r)) {
      if (k.Sealed.empty()) out.Unrecoverable.push_back(std::move(k));
      else if (!out.Key.empty() && k.Key == out.Key) out.Recoverable.push_back(std::move(k));
      else out.EarlierKey.push_back(std::move(k));
    }
    return out;
  });
}

// Builds on KeptForOperator, so the key, its fingerprint and the three lists belong to the same
// snapshot. Without a current key there is no export, even if copies sealed to earlier keys exist.
Result<std::optional<secrets::KeptExport>> OperatorExport(const Context& ctx, Inventory& inv) {
  VESK_ASSIGN_OR_RETURN(KeptLists lists, KeptForOperator(ctx, inv));
  if (lists.Key.empty()) return std::optional<secrets::KeptExport>();
  secrets::KeptExport e;
  e.Export = 1;
  e.OperatorKey = lists.Key;
  e.Fingerprint = secrets::Fingerprint(lists.Key);
  e.Kept = std::move(lists.Recoverable);
  e.EarlierKey = std::move(lists.EarlierKey);
  e.Unrecoverable = std::move(lists.Unrecoverable);
  return std::optional<secrets::KeptExport>(std::move(e));
}

// An own secret wins over a pair credential of the same name, and then provider and local are not
// looked at. The where clause can use names such as node and local because it follows the union's
// alias.
Result<secrets::Kept> KeptSecret(const Context& ctx, Inventory& inv, const std::string& node, const std::string& module,
                                 const std::string& name, const std::string& provider, const std::string& local) {
  VESK_ASSIGN_OR_RETURN(
      auto own,
      inv.store().q(ctx, std::string(kKept) + "where kind = 'own' and node = $1 and module = $2 and name = $3", node,
                    module, name));
  std::vector<secrets::Kept> found = keptIn(own);
  if (found.empty()) {
    // An empty provider matches each provider, so two of them giving the same provision and local
    // name yield two rows and the call fails, listing both. Naming one of them narrows the result
    // to its row.
    VESK_ASSIGN_OR_RETURN(auto pairs,
                          inv.store().q(ctx,
                                        std::string(kKept) + "where kind = 'pair' and node = $1 and module = $2 "
                                                             "and name = $3 and local = $4 "
                                                             "and ($5 = '' or provider = $5) "
                                                             "order by provider collate \"C\"",
                                        node, module, name, local, provider));
    found = keptIn(pairs);
    if (found.size() > 1) {
      std::string providers;
      for (const auto& k : found) providers += (providers.empty() ? "" : ", ") + k.Provider;
      return fail(errorf("{} on {} holds a {} credential from more than one provider ({}); say which with --provider",
                         module, node, quote(name), providers));
    }
  }
  // Looking the node up first makes an unknown node fail as ErrNoSuchNode, rather than as a module
  // that lacks the secret.
  if (found.empty()) {
    VESK_TRY(NodeByName(ctx, inv, node));
    return fail(
        errorf("{} on {} holds nothing called {} — neither a secret of its own nor a credential for a "
               "provision",
               module, node, quote(name)));
  }
  secrets::Kept k = std::move(found.front());
  if (k.Sealed.empty()) {
    return fail(
        errorf("{} on {} holds {}, but it was made before the vesk had an operator key and so has no copy a "
               "person can open. Issue it again (secret accept, or let the vesk remake it) and it will",
               module, node, quote(name)));
  }
  return k;
}

}  // namespace vesk::inventory
