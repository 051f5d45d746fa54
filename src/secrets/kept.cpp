/*
 * Writes and reads the JSON export of kept secrets and picks one entry out of it. Encoding goes
 * from the export through its lists to single entries, and decoding mirrors that, stopping at the
 * first error and naming the list it came from. The sealed copies pass through as plain text
 * fields; nothing here opens them.
 */
#include "secrets/kept.h"

#include <nlohmann/json.hpp>

#include "base/wire.h"

namespace vesk::secrets {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// ordered_json keeps members in the order they are added, so the order of these assignments is the
// order in the file.
ordered_json entry(const Kept& k) {
  ordered_json j = ordered_json::object();
  j["node"] = k.Node;
  j["module"] = k.Module;
  j["name"] = k.Name;
  j["kind"] = k.Kind;
  if (!k.Provider.empty()) j["provider"] = k.Provider;
  j["origin"] = k.Origin;
  j["sealed"] = k.Sealed;
  j["key"] = k.Key;
  j["made-at"] = formatTimeUTC(k.MadeAt);
  if (!k.Local.empty()) j["local"] = k.Local;
  return j;
}

ordered_json entries(const std::vector<Kept>& list) {
  ordered_json j = ordered_json::array();
  for (const auto& k : list) j.push_back(entry(k));
  return j;
}

using wire::member;
using wire::text;

Result<Kept> readEntry(const json& j) {
  if (!j.is_object()) return fail("an entry is not an object");
  Kept k;
  VESK_TRY(text(j, "node", k.Node));
  VESK_TRY(text(j, "module", k.Module));
  VESK_TRY(text(j, "name", k.Name));
  VESK_TRY(text(j, "kind", k.Kind));
  VESK_TRY(text(j, "provider", k.Provider));
  VESK_TRY(text(j, "origin", k.Origin));
  VESK_TRY(text(j, "sealed", k.Sealed));
  VESK_TRY(text(j, "key", k.Key));
  VESK_TRY(text(j, "local", k.Local));
  std::string madeAt;
  VESK_TRY(text(j, "made-at", madeAt));
  // An empty time is accepted and leaves MadeAt at its default; only text that fails to parse is
  // an error.
  if (!madeAt.empty()) {
    auto t = parseTime(madeAt);
    if (!t) return fail(wrap(t.error(), "\"made-at\" is not a time"));
    k.MadeAt = *t;
  }
  return k;
}

// A missing or null list counts as empty, so files that omit the optional lists still decode. On a
// bad entry, out keeps those read before it, but DecodeExport then returns only the error.
Status list(const json& obj, std::string_view key, std::vector<Kept>& out) {
  const json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return fail(errorf("{} is not a list", quote(key)));
  for (const auto& e : *v) {
    auto k = readEntry(e);
    if (!k) return fail(wrap(k.error(), "in {}", quote(key)));
    out.push_back(std::move(*k));
  }
  return {};
}

}  // namespace

std::string EncodeExport(const KeptExport& e) {
  ordered_json j = ordered_json::object();
  j["export"] = e.Export;
  j["operator-key"] = e.OperatorKey;
  j["fingerprint"] = e.Fingerprint;
  j["kept"] = entries(e.Kept);
  if (!e.EarlierKey.empty()) j["sealed-to-earlier-key"] = entries(e.EarlierKey);
  if (!e.Unrecoverable.empty()) j["unrecoverable"] = entries(e.Unrecoverable);
  // The replace handler substitutes U+FFFD for invalid UTF-8, where the default handler would
  // throw.
  return j.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

Result<KeptExport> DecodeExport(std::string_view input) {
  // With exceptions off, a syntax error yields a discarded value, which must be tested before any
  // other use.
  json j = json::parse(input.begin(), input.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail("it is not JSON");
  if (!j.is_object()) return fail("it is not a JSON object");
  KeptExport e;
  // KeptExport defaults to 1, the version for writing. Clearing it lets a file without "export"
  // decode as 0 instead of passing for version 1; judging the number is left to the caller.
  e.Export = 0;
  if (const json* v = member(j, "export"); v != nullptr && !v->is_null()) {
    if (!v->is_number_integer()) return fail("\"export\" is not a whole number");
    e.Export = v->get<int>();
  }
  VESK_TRY(text(j, "operator-key", e.OperatorKey));
  VESK_TRY(text(j, "fingerprint", e.Fingerprint));
  VESK_TRY(list(j, "kept", e.Kept));
  VESK_TRY(list(j, "sealed-to-earlier-key", e.EarlierKey));
  VESK_TRY(list(j, "unrecoverable", e.Unrecoverable));
  return e;
}

Result<Kept> KeptInExport(const KeptExport& e, std::string_view source, std::string_view node, std::string_view module,
                          std::string_view name, std::string_view provider, std::string_view local) {
  std::vector<const Kept*> found;
  // Matches are collected from both lists before deciding, so a secret held from two providers is
  // reported as ambiguous instead of the first one winning. An empty provider matches any, whereas
  // an empty local matches only entries without a local name.
  for (const auto* list : {&e.Kept, &e.EarlierKey}) {
    for (const Kept& k : *list) {
      if (k.Node == node && k.Module == module && k.Name == name && k.Local == local &&
          (provider.empty() || k.Provider == provider)) {
        found.push_back(&k);
      }
    }
  }
  if (found.empty()) return fail(errorf("{} holds no copy of {}'s {} on {}", source, module, quote(name), node));
  if (found.size() > 1) {
    std::vector<std::string> providers;
    for (const Kept* k : found) providers.push_back(k->Provider);
    return fail(errorf("{} holds {}'s {} on {} from more than one provider ({}); say which with --provider", source,
                       module, quote(name), node, joinWords(providers, ", ")));
  }
  // Returned by value, so the result stays valid after the export is gone.
  return *found.front();
}

}  // namespace vesk::secrets
