/*
 * Stores build results and reads them back, along with the ids that were asked for and the
 * accounts of build machines. RecordBuild and RecordAskedBuild share insertBuild, which differs
 * for them only in whether an earlier RecordBuildRequest for the id is required. Lists inside a
 * build are kept as JSON text, written strictly in shape but read leniently. The readers that
 * return whole builds select kBuildColumns and decode the rows with buildsOf, so those two must
 * change together.
 */
#include "inventory/builds.h"

#include <nlohmann/json.hpp>

#include "store/store.h"

namespace vesk::inventory {

namespace {

using nlohmann::json;

std::string madeJSON(const std::vector<Artifact>& made) {
  json a = json::array();
  for (const auto& m : made) {
    json o = json::object();
    o["name"] = m.Name;
    o["kind"] = m.Kind;
    o["reference"] = m.Reference;
    a.push_back(std::move(o));
  }
  // The replace handler swaps invalid UTF-8 for a replacement character, so odd bytes in a name
  // cannot make dump throw and lose the build's record.
  return a.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Reading never fails: text that is not an array gives no artifacts, an entry that is not an
// object is skipped, and a field that is missing or not a string stays empty.
std::vector<Artifact> madeOf(const std::string& text) {
  std::vector<Artifact> out;
  json a = json::parse(text, nullptr, false);
  if (!a.is_array()) return out;
  for (const auto& o : a) {
    if (!o.is_object()) continue;
    Artifact m;
    if (auto it = o.find("name"); it != o.end() && it->is_string()) m.Name = it->get<std::string>();
    if (auto it = o.find("kind"); it != o.end() && it->is_string()) m.Kind = it->get<std::string>();
    if (auto it = o.find("reference"); it != o.end() && it->is_string()) m.Reference = it->get<std::string>();
    out.push_back(std::move(m));
  }
  return out;
}

// As lenient as madeOf; entries that are not strings are dropped.
std::vector<std::string> againstOf(const std::string& text) {
  std::vector<std::string> out;
  json a = json::parse(text, nullptr, false);
  if (!a.is_array()) return out;
  for (const auto& s : a)
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

// buildsOf reads these by position, 0 for id up to 11 for the time, so a column added in the
// middle shifts all that follow. The coalesce calls turn null into the empty value that Build uses
// for "none". The time is written out in UTC with microseconds for parseTime.
constexpr std::string_view kBuildColumns =
    "id, repository, ref, coalesce(module, ''), commit_hash, built_on, failed, made::text, "
    "source_path, coalesce(manifest::text, ''), coalesce(built_against::text, '[]'), "
    "to_char(at at time zone 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')";

std::vector<Build> buildsOf(const store::Rows& r) {
  std::vector<Build> out;
  for (int i = 0; i < r.size(); ++i) {
    Build b;
    b.ID = r.text(i, 0);
    b.Repository = r.text(i, 1);
    b.Ref = r.text(i, 2);
    b.Module = r.text(i, 3);
    b.Commit = r.text(i, 4);
    b.On = r.text(i, 5);
    b.Failed = r.text(i, 6);
    b.Made = madeOf(r.text(i, 7));
    b.Path = r.text(i, 8);
    b.Manifest = r.text(i, 9);
    b.Against = againstOf(r.text(i, 10));
    // A time that cannot be parsed leaves At unset and keeps the build.
    if (auto t = parseTime(r.text(i, 11))) b.At = *t;
    out.push_back(std::move(b));
  }
  return out;
}

// Inserts the build, only when its id was asked for unless any is kept; returns whether a row
// for the id is now kept (inserted, or there already).
Result<bool> insertBuild(const Context& ctx, Inventory& inv, const Build& b, bool onlyAsked) {
  // An empty module or manifest is stored as null, not as an empty string. HeldArtifacts and
  // Announceable rely on that when they select rows whose module is not null.
  std::optional<std::string> module, manifest;
  if (!b.Module.empty()) module = b.Module;
  if (!b.Manifest.empty()) {
    // Checked before the insert so that a bad manifest gets its own message; otherwise the cast to
    // jsonb would fail with a database error.
    if (!json::accept(b.Manifest)) return fail("the build's manifest is not JSON, so the build cannot be recorded");
    manifest = b.Manifest;
  }
  json against = json::array();
  for (const auto& a : b.Against) against.push_back(a);
  // When onlyAsked is false the where clause lets the row through; when true, the id must be in
  // build_request. No returned row can mean two things: the id was not asked for, or a build with
  // that id exists already.
  auto r = inv.store().q(ctx,
                         "insert into build (id, repository, ref, module, commit_hash, built_on, failed, made, "
                         "source_path, manifest, built_against) "
                         "select $1, $2, $3, $4, $5, $6, $7, $8::jsonb, $9, $10::jsonb, $11::jsonb "
                         "where not $12::boolean or exists (select 1 from build_request where id = $1) "
                         "on conflict (id) do nothing "
                         "returning 1",
                         b.ID, b.Repository, b.Ref, module, b.Commit, b.On, b.Failed, madeJSON(b.Made), b.Path,
                         manifest, against.dump(-1, ' ', false, json::error_handler_t::replace), onlyAsked);
  if (!r) return fail(wrap(r.error(), "cannot record build {}", b.ID));
  if (!r->empty()) return true;
  // This settles which of the two it was. If RecordBuild stored the id first and RecordAskedBuild
  // comes second, the insert returns nothing but the row exists, so the answer is true.
  auto kept = inv.store().q(ctx, "select exists (select 1 from build where id = $1)", b.ID);
  if (!kept) return fail(wrap(kept.error(), "cannot record build {}", b.ID));
  return kept->boolean(0, 0);
}

}  // namespace

Status RecordBuild(const Context& ctx, Inventory& inv, const Build& b) {
  // The returned flag is of use only to RecordAskedBuild; here no request is needed, so just a
  // failure matters.
  VESK_TRY(insertBuild(ctx, inv, b, false));
  return {};
}

Status RecordBuildRequest(const Context& ctx, Inventory& inv, const std::string& id, const std::string& repository) {
  // When the id is there already, the repository named first stays.
  auto r = inv.store().q(ctx, "insert into build_request (id, repository) values ($1, $2) on conflict (id) do nothing",
                         id, repository);
  if (!r) return fail(wrap(r.error(), "cannot record that build {} was asked for", id));
  return {};
}

Status RecordAskedBuild(const Context& ctx, Inventory& inv, const Build& b) {
  VESK_ASSIGN_OR_RETURN(bool kept, insertBuild(ctx, inv, b, true));
  // Not kept means that the id has neither a request nor a recorded build.
  if (!kept) return fail(wrapAfter(ErrNotAsked, quote(b.ID)));
  return {};
}

Status RecordBuildMachine(const Context& ctx, Inventory& inv, const std::string& account) {
  auto r =
      inv.store().q(ctx, "insert into build_machine (account) values ($1) on conflict (account) do nothing", account);
  if (!r) return fail(wrap(r.error(), "cannot record {} as a build machine's account", account));
  return {};
}

Result<bool> IsBuildMachine(const Context& ctx, Inventory& inv, const std::string& account) {
  VESK_ASSIGN_OR_RETURN(store::Rows r,
                        inv.store().q(ctx, "select exists (select 1 from build_machine where account = $1)", account));
  // Select exists yields one row even when nothing matches, so no check for an empty result is
  // needed.
  return r.boolean(0, 0);
}

Result<std::vector<Build>> Builds(const Context& ctx, Inventory& inv, const std::string& module, int limit) {
  // PostgreSQL refuses a negative limit; as 0 it gives an empty list instead.
  if (limit < 0) limit = 0;
  // An unset value goes in as null, which turns the module filter off. Builds recorded at the same
  // moment are ordered by id, so the order stays the same between calls.
  std::optional<std::string> only;
  if (!module.empty()) only = module;
  VESK_ASSIGN_OR_RETURN(
      store::Rows r,
      inv.store().q(ctx,
                    "select " + std::string(kBuildColumns) +
                        " from build where ($1::text is null or module = $1) order by at desc, id desc limit $2",
                    only, static_cast<int64_t>(limit)));
  return buildsOf(r);
}

Result<std::map<std::string, std::string>> HeldArtifacts(const Context& ctx, Inventory& inv) {
  // Distinct on keeps the first row of each module, which the sort makes the newest. Failed builds
  // are filtered out before that: if a module's builds 1 and 2 worked and 3 failed, build 2
  // supplies the artifacts.
  VESK_ASSIGN_OR_RETURN(store::Rows r, inv.store().q(ctx,
                                                     "select distinct on (module) module, made::text from build "
                                                     "where module is not null and failed = '' "
                                                     "order by module, at desc, id desc"));
  std::map<std::string, std::string> out;
  for (int i = 0; i < r.size(); ++i) {
    for (const auto& a : madeOf(r.text(i, 1))) {
      // An artifact without a name has no usable key, and one without a reference has nothing to
      // point to.
      if (a.Name.empty() || a.Reference.empty()) continue;
      out[r.text(i, 0) + "/" + a.Name] = a.Reference;
    }
  }
  return out;
}

Result<std::vector<Build>> Announceable(const Context& ctx, Inventory& inv) {
  // Distinct on needs its own columns first in the sort, so the inner query picks the latest good
  // build for each module and commit, and the outer one puts the picks in order of time.
  VESK_ASSIGN_OR_RETURN(store::Rows r,
                        inv.store().q(ctx, "select " + std::string(kBuildColumns) +
                                               " from (select distinct on (module, commit_hash) * from build "
                                               "        where module is not null and module <> '' "
                                               "          and commit_hash <> '' and failed = '' "
                                               "        order by module, commit_hash, at desc, id desc) latest "
                                               "order by at, id"));
  return buildsOf(r);
}

}  // namespace vesk::inventory
