/*
 * Lays settings layers over a module's values and writes the outcome back into its mergeable JSON
 * resources. ApplySettings reads a resource's content into a map of values, runs settle over it
 * with the protected keys, and prints the result as text again. Settle runs the same merge for
 * served values with no key protected. UnusedSettings is a separate check that reports settings
 * with nowhere to go.
 */
#include "catalogue/settings.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/wire.h"
#include "catalogue/detail.h"

namespace vesk::catalogue {

namespace {

// The key of a layer that gives machine ports; it is a fact about the machine, never merged.
constexpr std::string_view PortsKey = "ports";
// The key of a layer that says where a listening port may be reached from.
constexpr std::string_view ExposeKey = "expose";

// Recurses only while both sides are objects; otherwise over wins whole. Laying {"a":{"y":3}} over
// {"a":{"x":1,"y":2}} gives {"a":{"x":1,"y":3}}. Keys found only in under stay, so a layer can set
// a key to null but cannot remove it.
nlohmann::json merged(const nlohmann::json& under, const nlohmann::json& over) {
  if (!under.is_object() || !over.is_object()) return over;
  nlohmann::json out = under;
  for (const auto& [key, value] : over.items()) {
    auto it = out.find(key);
    if (it == out.end()) {
      out[key] = value;
    } else {
      *it = merged(*it, value);
    }
  }
  return out;
}

// The resource's "merge" when it is a non-empty string; empty otherwise.
std::string mergeKind(const nlohmann::json& resource) {
  if (!resource.is_object()) return {};
  auto it = resource.find("merge");
  if (it == resource.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The object a mergeable resource's "content" holds; blank content is an empty object.
Result<nlohmann::json> contentObject(const nlohmann::json& resource) {
  // Needs an object, which ApplySettings ensures by first getting a non-empty kind from mergeKind.
  auto it = resource.find("content");
  if (it == resource.end() || it->is_null()) return nlohmann::json::object();
  if (!it->is_string()) return fail(errorf("the content is {}, not text", detail::described(*it)));
  const auto& text = it->get_ref<const std::string&>();
  if (trimSpace(text).empty()) return nlohmann::json::object();
  auto read = wire::parse(text);
  if (!read) {
    std::string_view why = read.error().text();
    // The prefix is 16 characters long. It is dropped because ApplySettings wraps the error in
    // words that already say the content is not JSON.
    if (why.starts_with("it is not JSON: ")) why.remove_prefix(16);
    return fail(std::string(why));
  }
  nlohmann::json parsed = std::move(*read);
  if (!parsed.is_object()) {
    return fail(errorf("the content is {}, not an object", detail::described(parsed)));
  }
  return parsed;
}

}  // namespace

Values deepCopy(const Values& m) {
  Values out;
  for (const auto& [key, value] : m) {
    out.emplace(key, value->is_object() ? Json(nlohmann::json(value.get())) : value);
  }
  return out;
}

Json mergeValue(const Json& under, const Json& over) {
  if (!under->is_object() || !over->is_object()) return over;
  return Json(merged(under.get(), over.get()));
}

// Each layer is merged into the outcome of those before it, so with 1 from the first and 2 from
// the second the key ends as 2. The first kept key met ends the whole merge with an error.
Result<Values> settle(const Values& base, const std::vector<Layer>& layers, const std::set<std::string>& kept,
                      std::string_view label) {
  Values out = deepCopy(base);
  for (const auto& layer : layers) {
    for (const auto& [key, value] : layer.Values) {
      // Tested before kept, so "ports" is skipped even when the resource protects it.
      if (key == PortsKey) continue;
      // Only top-level keys are compared; a kept name nested inside another value does not count.
      if (kept.contains(key)) {
        return fail(errorf("{} sets {} on {}, and that module keeps {} for itself — it is not settable", layer.From,
                           quote(key), label, quote(key)));
      }
      auto it = out.find(key);
      if (it == out.end()) {
        out.emplace(key, value);
      } else {
        it->second = mergeValue(it->second, value);
      }
    }
  }
  return out;
}

Result<Values> Settle(const Values& base, const std::vector<Layer>& layers) {
  return settle(base, layers, {}, WhatIsServed);
}

Result<Json> ApplySettings(const Json& resource, const std::vector<Layer>& layers) {
  const nlohmann::json& r = resource.get();
  std::string kind = mergeKind(r);
  if (kind.empty()) return resource;
  std::string id = r.contains("id") ? detail::natural(r["id"]) : detail::natural(nullptr);
  if (kind != "json") {
    return fail(errorf("{} says it merges as {}, and this control plane knows how to merge {}", id, quote(kind),
                       quote("json")));
  }

  auto content = contentObject(r);
  if (!content) return fail(wrap(content.error(), "{} says it merges as JSON and its content is not JSON", id));

  std::set<std::string> kept;
  // A "protected" that is not a list protects nothing, and items that are not text are ignored.
  if (auto it = r.find("protected"); it != r.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (item.is_string()) kept.insert(item.get<std::string>());
    }
  }

  Values base;
  // The values are moved out of content, which must not be read after this loop.
  for (auto& [key, value] : content->items()) base.emplace(key, Json(std::move(value)));
  VESK_ASSIGN_OR_RETURN(Values settled, settle(base, layers, kept, id));

  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : settled) object[key] = value.get();
  nlohmann::json out = r;
  // Without "merge" the result no longer counts as mergeable, so a second ApplySettings would
  // return it unchanged and apply no further layers.
  out.erase("merge");
  out.erase("protected");
  // The false keeps non-ASCII characters as they are, and the replace handler substitutes invalid
  // UTF-8 where dump would otherwise throw.
  out["content"] = object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return Json(std::move(out));
}

std::vector<std::string> UnusedSettings(const std::vector<Layer>& layers, const Manifest& manifest) {
  // Any non-empty kind counts here, even one that ApplySettings refuses.
  bool mergeable = std::ranges::any_of(manifest.Resources, [](const Json& r) { return !mergeKind(*r).empty(); });
  // What a module serves is settled against its layers too, so it is a place they reach.
  if (mergeable || !manifest.Contributes.empty() || !manifest.ContributesMany.empty() || !manifest.Serves.empty() ||
      !manifest.Computed.empty()) {
    // One such place silences the report for the whole module; the keys are not checked one by
    // one.
    return {};
  }
  std::vector<std::string> problems;
  for (const auto& layer : layers) {
    for (const auto& [key, value] : layer.Values) {
      if (key == PortsKey) continue;
      if (key == ExposeKey && !manifest.Listens.empty()) continue;
      problems.push_back(fmt::format("{} sets {}, and {} has no file or contribution to merge it into", layer.From,
                                     quote(key), manifest.Module));
    }
  }
  std::ranges::sort(problems);
  return problems;
}

}  // namespace vesk::catalogue
