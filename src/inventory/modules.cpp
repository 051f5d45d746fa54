/*
 * Keeps the module catalogue in the database: it registers modules, compares the commit each was
 * built from with the newest one its source has, and removes them. A reserved source value marks
 * modules that come with the control plane, and they are treated apart when heads are recorded and
 * when modules are removed. Queries needed both on the pool and inside a transaction are templates
 * over the connection. Both removals follow the same path in one transaction: lock the row, refuse
 * what may not go, read the holdings, then delete; ForgetModule stops before the delete if there
 * are holdings.
 */
#include "inventory/modules.h"

#include <fmt/format.h>

#include "base/text.h"

namespace vesk::inventory {

namespace {

// Stored in the source column where another module has its repository, so code that reads that
// column must check for it before treating the text as a place to fetch from.
constexpr std::string_view kProvidedSource = catalogue::ProvidedSource;

Error noSuchModule(const std::string& module) { return wrapAfter(ErrNoSuchModule, module); }

// A manifest read back from its column.
Result<catalogue::Manifest> storedManifest(const std::string& module, const std::string& raw) {
  // The error names the module because Catalogue and Catalogued decode many rows and give up at
  // the first manifest that does not decode.
  auto m = catalogue::DecodeManifest(raw);
  if (!m) return fail(wrap(m.error(), "the manifest stored for {} cannot be read", module));
  return m;
}

// The names of the nodes the module is assigned to, sorted; q is the pool or a transaction.
template <class Q>
Result<std::vector<std::string>> runningOn(const Context& ctx, Q& q, const std::string& module) {
  // Collation "C" orders by byte value, so the result does not change with the database's locale.
  // A module that does not exist gives an empty list, not an error.
  VESK_ASSIGN_OR_RETURN(store::Rows r, q.q(ctx,
                                           "select n.name from assignment a join node n on n.id = a.node "
                                           "where a.module = $1 order by n.name collate \"C\"",
                                           module));
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(r.size()));
  for (int i = 0; i < r.size(); ++i) out.push_back(r.text(i, 0));
  return out;
}

// Gathers the holdings with three separate queries. On the pool each may see a different moment;
// the removals call it on the connection where mayForget has already locked the module's row. A
// module that does not exist gives empty Holdings, so callers that care must check for it
// themselves.
template <class Q>
Result<Holdings> heldFor(const Context& ctx, Q& q, const std::string& module) {
  Holdings h;
  // A settings row without a node is the layer for the whole vesk. The left join keeps that row
  // with a null name, where an inner join would drop it and the layer would go unreported.
  VESK_ASSIGN_OR_RETURN(store::Rows layers, q.q(ctx,
                                                "select n.name from settings s left join node n on n.id = s.node "
                                                "where s.module = $1 order by n.name collate \"C\" nulls first",
                                                module));
  for (int i = 0; i < layers.size(); ++i) {
    if (layers.isNull(i, 0)) {
      h.Vesk = true;
    } else {
      h.Nodes.push_back(layers.text(i, 0));
    }
  }
  VESK_ASSIGN_OR_RETURN(store::Rows secrets,
                        q.q(ctx,
                            "select s.name, n.name from module_secret s join node n on n.id = s.node "
                            "where s.module = $1 order by n.name collate \"C\", s.name collate \"C\"",
                            module));
  for (int i = 0; i < secrets.size(); ++i) h.Secrets.push_back(secrets.text(i, 0) + " on " + secrets.text(i, 1));
  VESK_ASSIGN_OR_RETURN(store::Rows ports,
                        q.q(ctx,
                            "select p.wanted, n.name from port_assignment p join node n on n.id = p.node "
                            "where p.module = $1 order by n.name collate \"C\", p.wanted",
                            module));
  for (int i = 0; i < ports.size(); ++i) h.Ports.push_back(ports.text(i, 0) + " on " + ports.text(i, 1));
  return h;
}

// Takes the module's row for the rest of the transaction (so nothing can be assigned to it or
// stored for it meanwhile) and refuses what may not be forgotten.
Status mayForget(const Context& ctx, store::Conn& c, const std::string& module) {
  VESK_ASSIGN_OR_RETURN(store::Rows r,
                        c.q(ctx, "select coalesce(source, '') from module where name = $1 for update", module));
  if (r.empty()) return fail(noSuchModule(module));
  if (r.text(0, 0) == kProvidedSource)
    return fail(errorf("{} comes with the control plane and cannot be forgotten; unassign it instead", module));
  // Asked after the row is locked: the other way round, an assignment could slip in between the
  // answer and the delete.
  VESK_ASSIGN_OR_RETURN(auto on, runningOn(ctx, c, module));
  if (!on.empty()) return fail(wrapAfter(ErrStillAssigned, joinWords(on, ", ") + ". Unassign it first"));
  return {};
}

// Names only the module's row, so its settings, secrets and ports rely on the database to go along
// with it. The count of deleted rows tells a missing module from a removed one.
Status deleteModule(const Context& ctx, store::Conn& c, const std::string& module) {
  VESK_ASSIGN_OR_RETURN(store::Rows r, c.q(ctx, "delete from module where name = $1", module));
  if (r.affected() == 0) return fail(noSuchModule(module));
  return {};
}

}  // namespace

// With Vesk set and Ports holding "8080 on alpha", the result is "  settings, for the whole vesk"
// followed by "  the port 8080 on alpha". Empty holdings give no lines.
std::vector<std::string> Holdings::Lines() const {
  std::vector<std::string> out;
  if (Vesk) out.push_back("  settings, for the whole vesk");
  for (const auto& n : Nodes) out.push_back("  settings, on " + n);
  for (const auto& s : Secrets) out.push_back("  its own secret " + s + " — sealed, so the vesk cannot make it again");
  for (const auto& p : Ports) out.push_back("  the port " + p);
  return out;
}

// A single upsert, so there is no gap between looking for the module and writing it. The head
// comes from source.BuiltFrom; source.Head is not read. The upgrade policy of an existing module
// is left as it was.
Status RegisterModule(const Context& ctx, Inventory& inv, const catalogue::Manifest& manifest, const Source& source) {
  // Empty text becomes null so that coalesce can fall back to the stored value. Path and seat
  // cannot work that way, since empty is a real value for them (the repository's root, or no
  // seat), so they follow whether a repository was given. Example: a module built from a1 with
  // head b2 keeps both when registered again without a commit; registered with c3, it has c3 in
  // both and is current.
  VESK_TRY(inv.store().q(
      ctx,
      "insert into module (name, manifest, version, source, source_path, source_seat, ref, built_from, "
      "source_head) "
      "values ($1, $2::jsonb, nullif($3::text, ''), nullif($4::text, ''), $5, $6, nullif($7::text, ''), "
      "nullif($8::text, ''), nullif($8::text, '')) "
      "on conflict (name) do update set "
      "manifest = excluded.manifest, version = excluded.version, registered = now(), "
      "source = coalesce(excluded.source, module.source), "
      "source_path = case when excluded.source is null then module.source_path else excluded.source_path end, "
      "source_seat = case when excluded.source is null then module.source_seat else excluded.source_seat end, "
      "ref = coalesce(excluded.ref, module.ref), "
      "built_from = coalesce(excluded.built_from, module.built_from), "
      "source_head = coalesce(excluded.built_from, module.source_head)",
      manifest.Module, catalogue::ManifestJSON(manifest), manifest.Version, source.Repository, source.Path, source.Seat,
      source.Ref, source.BuiltFrom));
  return {};
}

// Records the head with one update that leaves out modules of the control plane, and works out why
// only when no row matched. The comparison is "is distinct from" because a null source compared
// with <> gives null, which would skip modules registered without a repository. An empty head is
// stored as null, meaning that no head is known.
Status SourceMoved(const Context& ctx, Inventory& inv, const std::string& module, const std::string& head) {
  // A module of the control plane has no repository of its own: a head recorded for it would
  // make it look behind and send `build --behind` after a source that does not exist.
  VESK_ASSIGN_OR_RETURN(store::Rows r,
                        inv.store().q(ctx,
                                      "update module set source_head = nullif($2::text, ''), source_seen = now() "
                                      "where name = $1 and source is distinct from $3 "
                                      "returning 1",
                                      module, head, kProvidedSource));
  if (!r.empty()) return {};
  // No row was updated, so the module is either missing or part of the control plane. For a
  // missing one Provided fails with ErrNoSuchModule, and that error is returned from here.
  VESK_ASSIGN_OR_RETURN(bool provided, Provided(ctx, inv, module));
  if (provided)
    return fail(
        errorf("{} comes with the control plane and has no source of its own to move; it moves with the "
               "control plane",
               module));
  // Reached only when the module was added or changed its source between the update and the call
  // to Provided, as these are two separate statements.
  return fail(noSuchModule(module));
}

// The columns are selected in the order of Source's members, seat before path, because the row is
// turned into a Source by position. For a module of the control plane, Repository holds the
// reserved source value, whereas Catalogued leaves the whole Source empty.
Result<Source> SourceOf(const Context& ctx, Inventory& inv, const std::string& module) {
  VESK_ASSIGN_OR_RETURN(store::Rows r,
                        inv.store().q(ctx,
                                      "select coalesce(source, ''), source_seat, source_path, coalesce(ref, ''), "
                                      "coalesce(built_from, ''), coalesce(source_head, '') "
                                      "from module where name = $1",
                                      module));
  if (r.empty()) return fail(noSuchModule(module));
  return Source{r.text(0, 0), r.text(0, 1), r.text(0, 2), r.text(0, 3), r.text(0, 4), r.text(0, 5)};
}

// Applies the same rule as Source::Current, in SQL. A module with a head but no built_from counts
// as behind: coalesce turns the null into empty text, while a plain comparison with null would
// drop the row. The left joins keep modules that are assigned nowhere.
Result<std::map<std::string, std::vector<std::string>>> Behind(const Context& ctx, Inventory& inv) {
  VESK_ASSIGN_OR_RETURN(store::Rows r, inv.store().q(ctx,
                                                     "select m.name, n.name from module m "
                                                     "left join assignment a on a.module = m.name "
                                                     "left join node n on n.id = a.node "
                                                     "where m.source is not null and m.source_head is not null "
                                                     "and coalesce(m.built_from, '') <> m.source_head "
                                                     "order by m.name collate \"C\", n.name collate \"C\""));
  std::map<std::string, std::vector<std::string>> out;
  for (int i = 0; i < r.size(); ++i) {
    // Indexing the map creates the entry even when the node name is null, which is how a module
    // that runs nowhere appears with an empty list.
    auto& nodes = out[r.text(i, 0)];
    if (!r.isNull(i, 1)) nodes.push_back(r.text(i, 1));
  }
  return out;
}

// One manifest that cannot be decoded fails the whole call, so no partial catalogue is returned.
// The query needs no order, since the map sorts by name.
Result<std::map<std::string, catalogue::Manifest>> Catalogue(const Context& ctx, Inventory& inv) {
  VESK_ASSIGN_OR_RETURN(store::Rows r, inv.store().q(ctx, "select name, manifest::text from module"));
  std::map<std::string, catalogue::Manifest> out;
  for (int i = 0; i < r.size(); ++i) {
    std::string name = r.text(i, 0);
    VESK_ASSIGN_OR_RETURN(auto m, storedManifest(name, r.text(i, 1)));
    out.emplace(std::move(name), std::move(m));
  }
  return out;
}

Result<std::vector<Entry>> Catalogued(const Context& ctx, Inventory& inv) {
  // One snapshot, so the assignments read agree with the modules read.
  return inv.store().inTx<std::vector<Entry>>(ctx, [&](store::Conn& c) -> Result<std::vector<Entry>> {
    // Must come before any query, because PostgreSQL refuses to change the isolation level once
    // one has run. At the usual read committed level each select would have its own snapshot, and
    // the two could disagree.
    VESK_TRY(c.script(ctx, "set transaction isolation level repeatable read, read only"));
    VESK_ASSIGN_OR_RETURN(store::Rows r,
                          c.q(ctx,
                              "select name, manifest::text, coalesce(source, ''), source_seat, source_path, "
                              "coalesce(ref, ''), coalesce(built_from, ''), coalesce(source_head, '') "
                              "from module order by name collate \"C\""));
    VESK_ASSIGN_OR_RETURN(store::Rows on, c.q(ctx,
                                              "select a.module, n.name from assignment a join node n on n.id = a.node "
                                              "order by n.name collate \"C\""));
    // The rows arrive sorted by node name, so appending them leaves each module's list sorted too.
    std::map<std::string, std::vector<std::string>> nodesOf;
    for (int i = 0; i < on.size(); ++i) nodesOf[on.text(i, 0)].push_back(on.text(i, 1));
    std::vector<Entry> out;
    out.reserve(static_cast<std::size_t>(r.size()));
    for (int i = 0; i < r.size(); ++i) {
      Entry e;
      std::string name = r.text(i, 0);
      VESK_ASSIGN_OR_RETURN(e.Manifest, storedManifest(name, r.text(i, 1)));
      e.Provided = r.text(i, 2) == kProvidedSource;
      // The source column holds the reserved value for these modules, not a repository, so it is
      // kept out of Source.
      if (!e.Provided)
        e.Source = Source{r.text(i, 2), r.text(i, 3), r.text(i, 4), r.text(i, 5), r.text(i, 6), r.text(i, 7)};
      // Moving the list out is fine because each module name comes up only once.
      if (auto it = nodesOf.find(name); it != nodesOf.end()) e.On = std::move(it->second);
      out.push_back(std::move(e));
    }
    return out;
  });
}

// The where clause on the update skips a row that already has these values, so providing the same
// manifest again leaves its registered time alone. It uses "is distinct from" because most of the
// cleared columns are null: two nulls count as equal there, whereas <> would give null. The
// upgrade policy is not touched.
Status Provide(const Context& ctx, Inventory& inv, const catalogue::Manifest& manifest) {
  // A module of the control plane has no source of its own: whatever a module of that name was
  // registered with before goes.
  VESK_TRY(inv.store().q(
      ctx,
      "insert into module (name, manifest, version, source) "
      "values ($1, $2::jsonb, nullif($3::text, ''), $4) "
      "on conflict (name) do update set "
      "manifest = excluded.manifest, version = excluded.version, source = excluded.source, "
      "source_path = '', source_seat = '', ref = null, built_from = null, source_head = null, "
      "registered = now() "
      "where (module.manifest, module.version, module.source, module.source_path, module.source_seat, "
      "module.ref, module.built_from, module.source_head) is distinct from "
      "(excluded.manifest, excluded.version, excluded.source, '', '', null::text, null::text, null::text)",
      manifest.Module, catalogue::ManifestJSON(manifest), manifest.Version, std::string(kProvidedSource)));
  return {};
}

Result<bool> Provided(const Context& ctx, Inventory& inv, const std::string& module) {
  VESK_ASSIGN_OR_RETURN(store::Rows r,
                        inv.store().q(ctx, "select coalesce(source, '') from module where name = $1", module));
  if (r.empty()) return fail(noSuchModule(module));
  return r.text(0, 0) == kProvidedSource;
}

Result<std::vector<std::string>> Running(const Context& ctx, Inventory& inv, const std::string& module) {
  return runningOn(ctx, inv.store(), module);
}

Result<Upgrade> UpgradeOf(const Context& ctx, Inventory& inv, const std::string& module) {
  VESK_ASSIGN_OR_RETURN(store::Rows r,
                        inv.store().q(ctx, "select upgrade, upgrade_together from module where name = $1", module));
  if (r.empty()) return Upgrade{};
  // Only the exact text "roll-out" means rolling out; "record" or anything else reads as the
  // default.
  return Upgrade{r.text(0, 0) == "roll-out", r.boolean(0, 1)};
}

// The two words written here are the ones UpgradeOf reads back, so both functions must change
// together.
Status SetUpgradeOf(const Context& ctx, Inventory& inv, const std::string& module, const Upgrade& upgrade) {
  VESK_ASSIGN_OR_RETURN(
      store::Rows r, inv.store().q(ctx, "update module set upgrade = $2, upgrade_together = $3 where name = $1", module,
                                   upgrade.RollOut ? "roll-out" : "record", upgrade.Together));
  if (r.affected() == 0) return fail(errorf("this vesk holds no module called {}", module));
  return {};
}

Result<Holdings> HeldFor(const Context& ctx, Inventory& inv, const std::string& module) {
  return heldFor(ctx, inv.store(), module);
}

Status ForgetModule(const Context& ctx, Inventory& inv, const std::string& module) {
  return inv.store().tx(ctx, [&](store::Conn& c) -> Status {
    VESK_TRY(mayForget(ctx, c, module));
    VESK_ASSIGN_OR_RETURN(Holdings h, heldFor(ctx, c, module));
    // The refusal lists every holding and gives the command that removes them as well. The message
    // is built by hand, so ErrStillHolds is attached as its cause to keep the error tied to its
    // kind.
    if (h.Any()) {
      std::string text = ErrStillHolds.text() + ":\n" + joinWords(h.Lines(), "\n") +
                         fmt::format(
                             "\n\nAll of it goes when the module does. Run `module forget {} --and-what-it-holds` "
                             "if that is what you mean",
                             module);
      return fail(Error::withCause(std::move(text), ErrStillHolds));
    }
    return deleteModule(ctx, c, module);
  });
}

Result<Holdings> DiscardModule(const Context& ctx, Inventory& inv, const std::string& module) {
  return inv.store().inTx<Holdings>(ctx, [&](store::Conn& c) -> Result<Holdings> {
    VESK_TRY(mayForget(ctx, c, module));
    // Read before the delete, since afterwards there would be nothing left to report to the
    // caller.
    VESK_ASSIGN_OR_RETURN(Holdings h, heldFor(ctx, c, module));
    VESK_TRY(deleteModule(ctx, c, module));
    return h;
  });
}

}  // namespace vesk::inventory
