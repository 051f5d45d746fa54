/*
 * Makes, accepts, discards and lists the sealed credentials kept in the secret and module_secret
 * tables. endOf turns a node name into its id and current sealing key, and the key stored beside a
 * sealed value tells whether that value still fits the node. SecretFor and SecretForModule read
 * first, make a value only when no fitting row exists, and write it with a conditional upsert;
 * when that writes nothing, they read again. The accept functions check the consuming module's
 * manifest and then overwrite whatever is there. Rotation only deletes made rows, leaving the next
 * SecretFor call to fill the gap.
 */
#include "inventory/held_secrets.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "catalogue/manifest.h"
#include "inventory/modules.h"
#include "inventory/nodes.h"
#include "inventory/operator_key.h"
#include "secrets/sealing.h"
#include "store/store.h"

namespace vesk::inventory {

namespace {

// How many times a write that lost to a concurrent one is tried again.
constexpr int kTries = 8;

// One node as an end of a secret: its id and its sealing key (empty when none).
struct End {
  std::string id;
  std::string key;
};

// An unknown name is an error, but a node without a sealing key is not: coalesce turns NULL into
// an empty string, and callers that need to seal must test key.empty() themselves.
Result<End> endOf(const Context& ctx, store::Store& s, const std::string& name) {
  VESK_ASSIGN_OR_RETURN(store::Rows r,
                        s.q(ctx, "select id, coalesce(sealing_key, '') from node where name = $1", name));
  if (r.empty()) return fail(wrapAfter(ErrNoSuchNode, name));
  return End{r.text(0, 0), r.text(0, 1)};
}

// Keeps two failures apart: a module with no row gets a hint to add it, while a stored manifest
// that does not decode keeps the decoder's error, wrapped with the module's name.
Result<catalogue::Manifest> manifestOf(const Context& ctx, store::Store& s, const std::string& module) {
  VESK_ASSIGN_OR_RETURN(store::Rows r, s.q(ctx, "select manifest::text from module where name = $1", module));
  if (r.empty()) return fail(errorf("{} is not a module the vesk knows; `module add` it first", module));
  auto m = catalogue::DecodeManifest(r.text(0, 0));
  if (!m) return fail(wrap(m.error(), "the manifest stored for {} cannot be read", module));
  return std::move(*m);
}

std::string listOr(const std::vector<std::string>& items, std::string_view none) {
  return items.empty() ? std::string(none) : joinWords(items, ", ");
}

// The leading space lets the result follow the provider directly in a command text: local "ro"
// gives " --local ro", and an empty local leaves no trace.
std::string localFlag(const std::string& local) { return local.empty() ? "" : " --local " + local; }

// A store error of a write, with the references it names in the system's words.
Error writeError(const Error& err, const std::string& module, const std::string& consumer,
                 const std::string& provider) {
  // Foreign keys are what catch a module or node missing at write time; SecretFor, for one, does
  // not look up the consumer module beforehand. Writes to module_secret pass an empty provider,
  // which only the secret_provider_fkey branch would use. An error naming none of these
  // constraints goes back unchanged.
  const std::string c = store::constraintOf(err);
  if (c == "secret_consumer_module_fkey" || c == "module_secret_module_fkey") return wrapAfter(ErrNoSuchModule, module);
  if (c == "secret_consumer_fkey" || c == "module_secret_node_fkey") return wrapAfter(ErrNoSuchNode, consumer);
  if (c == "secret_provider_fkey") return wrapAfter(ErrNoSuchNode, provider);
  return err;
}

// The refusal to discard a pair credential a person supplied.
Error acceptedRefusal(const std::string& name, const std::string& consumer, const std::string& consumerModule,
                      const std::string& provider, const std::string& local) {
  return errorf(
      "{}'s {} credential from {} was accepted from a person, and the vesk cannot make its replacement. "
      "Accept the new value instead: `secret accept {} {} {} --provider {}{} --from <file>`",
      consumerModule, quote(name), provider, consumer, consumerModule, name, provider, localFlag(local));
}

// Statements using this must bind name, local, consumer id, consumer module and provider id as $1
// to $5, in that order. The two nodes are matched by id, not by name, so they must have gone
// through endOf first.
constexpr std::string_view kPairKey =
    "name = $1 and local = $2 and consumer = $3 and consumer_module = $4 and provider = $5";

}  // namespace

// For nodes a and b the plural form names both and joins the two `token issue` commands with
// "and". The singular form is the only one that reads nodes[0], so the size test must stay ahead
// of it.
std::string noKeysYet(const std::vector<std::string>& nodes) {
  std::vector<std::string> tokens;
  for (const std::string& n : nodes) tokens.push_back(fmt::format("`token issue --node {}`", n));
  if (nodes.size() == 1) {
    return fmt::format("{} has no keys yet, so nothing can be sealed to it — {}, then its agent joins", nodes[0],
                       tokens[0]);
  }
  return fmt::format("{} have no keys yet, so nothing can be sealed to them — {}, then their agents join",
                     joinWords(nodes, " and "), joinWords(tokens, " and "));
}

// Each try reads the row, returns it if it fits, and otherwise makes a value and tries to write
// it. Both ends are read once, before the loop, so every try compares against and seals to the
// same pair of keys.
Result<Secret> SecretFor(const Context& ctx, Inventory& inv, const std::string& name, const std::string& consumer,
                         const std::string& consumerModule, const std::string& provider, const std::string& local) {
  VESK_ASSIGN_OR_RETURN(End c, endOf(ctx, inv.store(), consumer));
  VESK_ASSIGN_OR_RETURN(End p, endOf(ctx, inv.store(), provider));
  // Secret's fields run Local then Provider, the reverse of this function's parameters. All are
  // strings, so a swap would still compile.
  Secret s{name, consumer, consumerModule, local, provider, "", "", "", "", ""};
  for (int tries = 0; tries < kTries; ++tries) {
    VESK_ASSIGN_OR_RETURN(store::Rows row,
                          inv.store().q(ctx,
                                        "select for_consumer, for_provider, consumer_key, provider_key, origin "
                                        "from secret where " +
                                            std::string(kPairKey),
                                        name, local, c.id, consumerModule, p.id));
    if (!row.empty()) {
      // Both keys must match. If only the consumer joined again with a new key, the provider's
      // copy is still readable, but the vesk has no plaintext to seal to the new key, so a made
      // pair is replaced at both ends.
      if (row.text(0, 2) == c.key && row.text(0, 3) == p.key) {
        s.ForConsumer = row.text(0, 0);
        s.ForProvider = row.text(0, 1);
        s.ConsumerKey = row.text(0, 2);
        s.ProviderKey = row.text(0, 3);
        s.Origin = row.text(0, 4);
        return s;
      }
      // Only an accepted row with an outdated key gets here; one that fits both ends was returned
      // above, just as a made one is. Falling through instead would make a value that the upsert's
      // origin condition refuses to write, try after try.
      if (row.text(0, 4) == "accepted")
        return fail(
            errorf("{}'s {} credential from {} was accepted from a person, and a sealing key at one end has "
                   "changed since. The vesk cannot re-seal a value it does not hold: accept it again with "
                   "`secret accept {} {} {} --provider {}{}`",
                   consumerModule, quote(name), provider, consumer, consumerModule, name, provider, localFlag(local)));
    }
    // Checked after the row, so an accepted credential with a changed key is reported as such
    // first. A node may provide to a module on itself; the comparison with consumer keeps its name
    // from being listed twice.
    if (c.key.empty() || p.key.empty()) {
      std::vector<std::string> keyless;
      if (c.key.empty()) keyless.push_back(consumer);
      if (p.key.empty() && provider != consumer) keyless.push_back(provider);
      return fail(noKeysYet(keyless));
    }
    // When nothing was sealed for the operator, both operator columns are passed as empty strings
    // and nullif stores NULL. The operator_key column thus names a key only where a value sealed
    // to it is stored beside it.
    VESK_ASSIGN_OR_RETURN(std::string operatorKey, OperatorKey(ctx, inv));
    VESK_ASSIGN_OR_RETURN(secrets::Made made, secrets::MakeWithOperator(c.key, p.key, operatorKey));
    // A row another process made current meanwhile, or a person's value, is not replaced: the
    // loop reads it instead.
    auto w = inv.store().q(ctx,
                           "insert into secret (name, local, consumer, consumer_module, provider, for_consumer, "
                           "  for_provider, consumer_key, provider_key, operator_sealed, operator_key, created_at) "
                           "values ($1, $2, $3, $4, $5, $6, $7, $8, $9, nullif($10, ''), nullif($11, ''), now()) "
                           "on conflict on constraint secret_pkey do update set "
                           "  for_consumer = excluded.for_consumer, for_provider = excluded.for_provider, "
                           "  consumer_key = excluded.consumer_key, provider_key = excluded.provider_key, "
                           "  operator_sealed = excluded.operator_sealed, operator_key = excluded.operator_key, "
                           "  created_at = now() "
                           "where secret.origin <> 'accepted' and (secret.consumer_key <> excluded.consumer_key "
                           "  or secret.provider_key <> excluded.provider_key) "
                           "returning origin",
                           name, local, c.id, consumerModule, p.id, made.sealed.ForConsumer, made.sealed.ForProvider,
                           made.sealed.ConsumerKey, made.sealed.ProviderKey, made.forOperator,
                           made.forOperator.empty() ? std::string() : operatorKey);
    // A failed statement ends the call at once; only a write that succeeded without touching a row
    // is tried again.
    if (!w) return fail(writeError(w.error(), consumerModule, consumer, provider));
    // A returned row means this call's value was inserted or replaced an outdated one. Say two
    // callers both find no row: the first inserts, the second conflicts with equal keys and gets
    // nothing back. It drops its own value, and its next read returns the first caller's.
    // Returning the local value there would hand out a credential nobody stored.
    if (!w->empty()) {
      s.ForConsumer = made.sealed.ForConsumer;
      s.ForProvider = made.sealed.ForProvider;
      s.ConsumerKey = made.sealed.ConsumerKey;
      s.ProviderKey = made.sealed.ProviderKey;
      // The insert does not set origin, and the update leaves it alone, so it is read back from
      // the row rather than assumed.
      s.Origin = w->text(0, 0);
      return s;
    }
  }
  // Reached when eight tries in a row found no fitting row to read and yet lost the write, for
  // example because the row was discarded and made again between the two steps each time.
  return fail(errorf("{}'s {} credential from {} kept changing while it was being made; try again", consumerModule,
                     quote(name), provider));
}

// The manifest is checked before the nodes, and sealing comes last, so a mistyped provision or
// local name is reported before missing keys are. Nothing is stored unless all the checks pass.
Status AcceptSecretForPair(const Context& ctx, Inventory& inv, const std::string& name, const std::string& consumer,
                           const std::string& consumerModule, const std::string& provider, const std::string& local,
                           const std::string& value) {
  VESK_ASSIGN_OR_RETURN(catalogue::Manifest m, manifestOf(ctx, inv.store(), consumerModule));
  const std::vector<std::string> wants = m.Wants();
  if (std::find(wants.begin(), wants.end(), name) == wants.end())
    return fail(errorf("{} does not require {}; it requires: {}", consumerModule, quote(name), listOr(wants, "none")));
  // Requiring a provision and keeping a secret for it are separate declarations, so a name that
  // passed the first check can still have no entry here.
  const auto files = m.SecretFiles(name);
  if (files.empty())
    return fail(
        errorf("{} requires {} but keeps no secret for it, so a delivered value would sit unread; it keeps "
               "secrets for: {}",
               consumerModule, quote(name), listOr(m.SecretRequirements(), "none")));
  // A single entry with an empty Local is the ordinary case, stored under an empty local. A single
  // entry with a name takes the other branch and needs --local just as several do: with only "ro"
  // kept, an empty local is refused and "ro" is accepted.
  if (files.size() == 1 && files.front().Local.empty()) {
    if (!local.empty())
      return fail(errorf("{} keeps one secret for {}, not several; drop --local", consumerModule, quote(name)));
  } else {
    std::vector<std::string> locals;
    for (const auto& f : files) locals.push_back(f.Local);
    // Sorting serves the messages only, so that they list the names in a stable order; the lookup
    // below does not depend on it.
    std::sort(locals.begin(), locals.end());
    if (local.empty())
      return fail(errorf("{} keeps several secrets for {}; name one with --local: {}", consumerModule, quote(name),
                         joinWords(locals, ", ")));
    if (std::find(locals.begin(), locals.end(), local) == locals.end())
      return fail(errorf("{} does not keep {} for {}; it keeps: {}", consumerModule, quote(local), quote(name),
                         joinWords(locals, ", ")));
  }
  VESK_ASSIGN_OR_RETURN(End c, endOf(ctx, inv.store(), consumer));
  VESK_ASSIGN_OR_RETURN(End p, endOf(ctx, inv.store(), provider));
  // One message covers either end missing its key, since a value must be sealed to both or not
  // stored at all.
  if (c.key.empty() || p.key.empty())
    return fail(
        errorf("both {} and {} need a sealing key before a credential can be sealed to them — a node joins to "
               "get one",
               consumer, provider));
  VESK_ASSIGN_OR_RETURN(secrets::Sealed sealed, secrets::Accept(value, c.key, p.key));
  // Without an operator seal, op is empty and both operator columns become NULL. On a conflict
  // that also clears an earlier operator copy, which would otherwise hold the replaced value.
  VESK_ASSIGN_OR_RETURN(auto op, operatorSeal(ctx, inv, value));
  // Unlike the upsert in SecretFor, this one has no condition on conflict: a person's value
  // replaces a made or an accepted row alike, and of two concurrent accepts the later write stays.
  // So no retry loop is needed.
  auto w =
      inv.store().q(ctx,
                    "insert into secret (name, local, consumer, consumer_module, provider, for_consumer, "
                    "  for_provider, consumer_key, provider_key, operator_sealed, operator_key, origin, created_at) "
                    "values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, 'accepted', now()) "
                    "on conflict on constraint secret_pkey do update set "
                    "  for_consumer = excluded.for_consumer, for_provider = excluded.for_provider, "
                    "  consumer_key = excluded.consumer_key, provider_key = excluded.provider_key, "
                    "  operator_sealed = excluded.operator_sealed, operator_key = excluded.operator_key, "
                    "  origin = 'accepted', created_at = now()",
                    name, local, c.id, consumerModule, p.id, sealed.ForConsumer, sealed.ForProvider, sealed.ConsumerKey,
                    sealed.ProviderKey, op ? std::optional<std::string>(op->Sealed) : std::nullopt,
                    op ? std::optional<std::string>(op->Key) : std::nullopt);
  if (!w) return fail(writeError(w.error(), consumerModule, consumer, provider));
  return {};
}

Status RotateSecret(const Context& ctx, Inventory& inv, const std::string& name, const std::string& consumer,
                    const std::string& consumerModule, const std::string& provider, const std::string& local) {
  VESK_ASSIGN_OR_RETURN(End c, endOf(ctx, inv.store(), consumer));
  VESK_ASSIGN_OR_RETURN(End p, endOf(ctx, inv.store(), provider));
  // The origin test is part of the delete itself, so an accepted row cannot be removed between a
  // check and the delete.
  VESK_ASSIGN_OR_RETURN(
      store::Rows gone,
      inv.store().q(ctx, "delete from secret where " + std::string(kPairKey) + " and origin <> 'accepted'", name, local,
                    c.id, consumerModule, p.id));
  if (gone.affected() > 0) return {};
  // Deleting no row can mean that none exists or that an accepted one was spared. This second
  // query tells them apart: no row is success, a row is the refusal.
  VESK_ASSIGN_OR_RETURN(store::Rows kept, inv.store().q(ctx, "select 1 from secret where " + std::string(kPairKey),
                                                        name, local, c.id, consumerModule, p.id));
  if (kept.empty()) return {};
  return fail(acceptedRefusal(name, consumer, consumerModule, provider, local));
}

Status RotateSecrets(const Context& ctx, Inventory& inv, const std::vector<Holder>& holders, size_t* at) {
  // Takes its parameters in the same positions as kPairKey, but with node names in place of ids.
  // An unknown node makes the subselect NULL, which matches no row, so such a holder counts as
  // having nothing to discard; RotateSecret reports an unknown node as an error.
  constexpr std::string_view kHeld =
      "s.name = $1 and s.local = $2 and s.consumer_module = $4 "
      "and s.consumer = (select id from node where name = $3) "
      "and s.provider = (select id from node where name = $5)";
  return inv.store().tx(ctx, [&](store::Conn& c) -> Status {
    for (size_t i = 0; i < holders.size(); ++i) {
      // Set before the statements run, so it also points at the right holder when the store fails.
      // It is not written when holders is empty, and after success it holds the last index.
      if (at != nullptr) *at = i;
      const Holder& h = holders[i];
      VESK_ASSIGN_OR_RETURN(store::Rows gone,
                            c.q(ctx, "delete from secret s where " + std::string(kHeld) + " and s.origin <> 'accepted'",
                                h.Provision, h.Local, h.Consumer, h.ConsumerModule, h.Provider));
      // A holder listed twice does no harm: the second pass finds no row in either query and moves
      // on.
      if (gone.affected() > 0) continue;
      VESK_ASSIGN_OR_RETURN(store::Rows kept, c.q(ctx, "select 1 from secret s where " + std::string(kHeld),
                                                  h.Provision, h.Local, h.Consumer, h.ConsumerModule, h.Provider));
      if (kept.empty()) continue;
      // Failing out of the callback is what undoes the earlier deletes. With three holders of
      // which the second is accepted, *at is 1, the first one's credential is kept after all and
      // the third is not looked at.
      return fail(acceptedRefusal(h.Provision, h.Consumer, h.ConsumerModule, h.Provider, h.Local));
    }
    return {};
  });
}

Result<std::vector<Secret>> SecretsFrom(const Context& ctx, Inventory& inv, const std::string& provider) {
  // Looking the node up first makes an unknown provider an error instead of an empty list.
  VESK_ASSIGN_OR_RETURN(End p, endOf(ctx, inv.store(), provider));
  // Rows are not compared with the provider's current key, so a copy sealed to an earlier key is
  // listed too. The "C" collation orders by bytes, whatever locale the database uses.
  VESK_ASSIGN_OR_RETURN(store::Rows r,
                        inv.store().q(ctx,
                                      "select s.name, c.name, s.consumer_module, s.local, s.for_provider "
                                      "  from secret s join node c on c.id = s.consumer "
                                      " where s.provider = $1 "
                                      " order by s.name collate \"C\", c.name collate \"C\", "
                                      "          s.consumer_module collate \"C\", s.local collate \"C\"",
                                      p.id));
  std::vector<Secret> out;
  for (int i = 0; i < r.size(); ++i) {
    // ForConsumer, both keys and Origin stay empty in these results, so they must not be compared
    // with a Secret from SecretFor.
    Secret s;
    s.Name = r.text(i, 0);
    s.Consumer = r.text(i, 1);
    s.ConsumerModule = r.text(i, 2);
    s.Local = r.text(i, 3);
    s.Provider = provider;
    s.ForProvider = r.text(i, 4);
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<Holder>> HoldersOf(const Context& ctx, Inventory& inv, const std::string& provision,
                                      const std::string& consumer) {
  // An empty $2 switches the consumer filter off. Neither name is checked for existence: an
  // unknown provision or consumer gives an empty list, not an error.
  VESK_ASSIGN_OR_RETURN(store::Rows r, inv.store().q(ctx,
                                                     "select s.name, c.name, s.consumer_module, s.local, p.name "
                                                     "  from secret s join node c on c.id = s.consumer "
                                                     "  join node p on p.id = s.provider "
                                                     " where s.name = $1 and ($2 = '' or c.name = $2) "
                                                     " order by c.name collate \"C\", s.consumer_module collate \"C\", "
                                                     "          s.local collate \"C\", p.name collate \"C\"",
                                                     provision, consumer));
  std::vector<Holder> out;
  // Holder is filled by position, so the select list must keep the order of its fields.
  for (int i = 0; i < r.size(); ++i)
    out.push_back(Holder{r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3), r.text(i, 4)});
  return out;
}

// Works like SecretFor with a single end: read, return if it fits, else make and upsert. The key
// is required before the row is even read, so a node without one gets the same error whether or
// not a secret is stored.
Result<std::string> SecretForModule(const Context& ctx, Inventory& inv, const std::string& node,
                                    const std::string& module, const std::string& name) {
  VESK_ASSIGN_OR_RETURN(End n, endOf(ctx, inv.store(), node));
  if (n.key.empty())
    return fail(errorf("{} needs a secret and {} has no sealing key, so nothing can be sealed to it", module, node));
  for (int tries = 0; tries < kTries; ++tries) {
    VESK_ASSIGN_OR_RETURN(store::Rows row, inv.store().q(ctx,
                                                         "select sealed, node_key, origin from module_secret "
                                                         "where node = $1 and module = $2 and name = $3",
                                                         n.id, module, name));
    if (!row.empty()) {
      // The origin does not matter while the key fits; it decides only whether an outdated row may
      // be replaced.
      if (row.text(0, 1) == n.key) return row.text(0, 0);
      if (row.text(0, 2) == "accepted")
        return fail(
            errorf("{} on {} holds {}, which was given to the vesk rather than made by it, and {} has since "
                   "generated a new sealing key. The vesk cannot make another; issue it again",
                   module, node, quote(name), node));
    }
    VESK_ASSIGN_OR_RETURN(std::string operatorKey, OperatorKey(ctx, inv));
    // The node stands in for both ends, so the two sealed copies are for the same key; ForConsumer
    // is the one stored and returned.
    VESK_ASSIGN_OR_RETURN(secrets::Made made, secrets::MakeWithOperator(n.key, n.key, operatorKey));
    auto w = inv.store().q(ctx,
                           "insert into module_secret (node, module, name, sealed, node_key, made_at, origin, "
                           "  operator_sealed, operator_key) "
                           "values ($1, $2, $3, $4, $5, now(), 'made', nullif($6, ''), nullif($7, '')) "
                           "on conflict on constraint module_secret_pkey do update set "
                           "  sealed = excluded.sealed, node_key = excluded.node_key, made_at = now(), "
                           "  origin = 'made', operator_sealed = excluded.operator_sealed, "
                           "  operator_key = excluded.operator_key "
                           "where module_secret.origin = 'made' and module_secret.node_key <> excluded.node_key "
                           "returning 1",
                           n.id, module, name, made.sealed.ForConsumer, n.key, made.forOperator,
                           made.forOperator.empty() ? std::string() : operatorKey);
    if (!w) return fail(writeError(w.error(), module, node, ""));
    // An empty result means a row that is accepted or already sealed to this key stood in the way,
    // and the next try reads it.
    if (!w->empty()) return made.sealed.ForConsumer;
  }
  return fail(errorf("{} on {}: {} kept changing while it was being made; try again", module, node, quote(name)));
}

Result<std::optional<std::string>> ModuleSecretIfIssued(const Context& ctx, Inventory& inv, const std::string& node,
                                                        const std::string& module, const std::string& name) {
  VESK_ASSIGN_OR_RETURN(End n, endOf(ctx, inv.store(), node));
  if (n.key.empty()) return std::optional<std::string>();
  // Matching node_key in the query makes a secret sealed to an earlier key look the same as one
  // not yet issued. A caller cannot tell the two apart, while an unknown node is still an error.
  VESK_ASSIGN_OR_RETURN(store::Rows row, inv.store().q(ctx,
                                                       "select sealed from module_secret where node = $1 and "
                                                       "module = $2 and name = $3 and node_key = $4",
                                                       n.id, module, name, n.key));
  if (row.empty()) return std::optional<std::string>();
  return std::optional<std::string>(row.text(0, 0));
}

Status AcceptSecretForModule(const Context& ctx, Inventory& inv, const std::string& node, const std::string& module,
                             const std::string& name, const std::string& value) {
  VESK_ASSIGN_OR_RETURN(catalogue::Manifest m, manifestOf(ctx, inv.store(), module));
  // OwnSecrets is keyed by secret name, and the refusal lists those keys so that a mistyped name
  // can be corrected.
  if (!m.OwnSecrets.contains(name)) {
    std::vector<std::string> declared;
    for (const auto& [n, path] : m.OwnSecrets) declared.push_back(n);
    return fail(errorf(
        "{} does not declare {} as an own secret; {}", module, quote(name),
        declared.empty() ? std::string("it declares no own secrets") : "it declares: " + joinWords(declared, ", ")));
  }
  VESK_ASSIGN_OR_RETURN(End n, endOf(ctx, inv.store(), node));
  if (n.key.empty())
    return fail(errorf("{} has no sealing key, so nothing can be sealed to it — it joins again to get one", node));
  // As in SecretForModule, the node's key is given for both ends and only ForConsumer is stored,
  // so the two functions write rows of the same form.
  VESK_ASSIGN_OR_RETURN(secrets::Sealed sealed, secrets::Accept(value, n.key, n.key));
  VESK_ASSIGN_OR_RETURN(auto op, operatorSeal(ctx, inv, value));
  // The upsert is unconditional and sets origin to accepted even over a made row. From then on
  // SecretForModule returns this value while the key fits and refuses once it changes.
  auto w = inv.store().q(ctx,
                         "insert into module_secret (node, module, name, sealed, node_key, made_at, origin, "
                         "  operator_sealed, operator_key) "
                         "values ($1, $2, $3, $4, $5, now(), 'accepted', $6, $7) "
                         "on conflict on constraint module_secret_pkey do update set "
                         "  sealed = excluded.sealed, node_key = excluded.node_key, made_at = now(), "
                         "  origin = 'accepted', operator_sealed = excluded.operator_sealed, "
                         "  operator_key = excluded.operator_key",
                         n.id, module, name, sealed.ForConsumer, n.key,
                         op ? std::optional<std::string>(op->Sealed) : std::nullopt,
                         op ? std::optional<std::string>(op->Key) : std::nullopt);
  if (!w) return fail(writeError(w.error(), module, node, ""));
  return {};
}

}  // namespace vesk::inventory
