// The declaration document and the lines `plan` prints.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "catalogue/compose.h"
#include "planning/planner.h"

namespace vesk::planning {

using catalogue::Manifest;

namespace {

// An adopted node's envelope as the document carries it.
nlohmann::json envelopeOf(const Adoption& a) {
  nlohmann::json out = nlohmann::json::object();
  out["taken"] = a.Taken;
  if (!a.Untaken.empty()) out["untaken"] = a.Untaken;
  return out;
}

// The compact declaration document, piece by piece: the same bytes as the whole document
// written at once (keys sorted: "adoption", "declaration", "owns_nothing", "resources"), without
// copying its resources into one value. A declaration composed with the vesk's names marked has
// each container's mark written as the names' entries.
template <class Sink>
void writeDeclaration(const Declaration& d, Sink&& sink) {
  const std::string* names = d.Names.get();
  sink("{");
  if (d.Adoption) {
    sink("\"adoption\":");
    sink(envelopeOf(*d.Adoption).dump());
    sink(",");
  }
  sink("\"declaration\":1,");
  // Placed between "declaration" and "resources" because nlohmann::json sorts object keys, so the
  // indented form has the same order.
  if (d.Resources.empty()) sink("\"owns_nothing\":true,");
  sink("\"resources\":[");
  // Dumped with its quotes, so the search looks for a complete JSON string. Without names it stays
  // empty and must not be searched for, as find would report an empty string at position 0.
  const std::string mark = names ? nlohmann::json(catalogue::NamesMark()).dump() : std::string();
  bool first = true;
  for (const auto& r : d.Resources) {
    if (!first) sink(",");
    first = false;
    const std::string text = r->dump();
    const std::size_t at = names ? text.find(mark) : std::string::npos;
    if (at == std::string::npos) {
      sink(text);
      continue;
    }
    // Splices the names over the first mark in the resource: ["x",MARK] with "a:1","b:2" becomes
    // ["x","a:1","b:2"]. The entries bring their own quotes and commas, but no brackets.
    sink(std::string_view(text).substr(0, at));
    sink(*names);
    sink(std::string_view(text).substr(at + mark.size()));
  }
  sink("]}");
}

}  // namespace

std::string DeclarationBody(const Declaration& d, bool indented) {
  if (!indented) {
    std::string out;
    writeDeclaration(d, [&](std::string_view piece) { out += piece; });
    return out;
  }
  nlohmann::json doc = nlohmann::json::object();
  doc["declaration"] = 1;
  doc["resources"] = nlohmann::json::array();
  const nlohmann::json names = d.Names ? nlohmann::json::parse("[" + *d.Names + "]") : nlohmann::json();
  for (const auto& r : d.Resources) {
    nlohmann::json& res = doc["resources"].emplace_back(r.get());
    auto hosts = res.find("hosts");
    if (!d.Names || hosts == res.end() || !hosts->is_array()) continue;
    auto mark = std::find(hosts->begin(), hosts->end(), nlohmann::json(catalogue::NamesMark()));
    if (mark == hosts->end()) continue;
    // erase returns the position after the mark, so the names land where it stood and the other
    // hosts keep their order. Only the document's copy of the resource is edited.
    auto at = hosts->erase(mark);
    hosts->insert(at, names.begin(), names.end());
  }
  if (d.Resources.empty()) doc["owns_nothing"] = true;
  if (d.Adoption) doc["adoption"] = envelopeOf(*d.Adoption);
  return doc.dump(2);
}

// Maps a to 1 and b to 2 as "a:1","b:2", without brackets, the form writeDeclaration splices in.
// The map's sorted order gives equal maps equal bytes; an empty map gives an empty string.
std::string NamesEntries(const std::map<std::string, std::string>& names) {
  std::string entries;
  for (const auto& [name, address] : names) {
    if (!entries.empty()) entries += ',';
    entries += nlohmann::json(fmt::format("{}:{}", name, address)).dump();
  }
  return entries;
}

// Hashes the compact form as it is produced, so the result is the SHA-256 of DeclarationBody(d,
// false) without the whole text in memory. Changing even the key order in writeDeclaration changes
// the digest.
std::string DeclarationDigest(const Declaration& d) {
  Sha256 hash;
  writeDeclaration(d, [&](std::string_view piece) { hash.add(piece); });
  return hash.hex();
}

std::vector<std::string> listensLines(const Manifest& m) {
  std::vector<std::string> out;
  for (const auto& l : m.Listens) {
    std::string line = fmt::format("    listens {}/{} from {}", l.Port, l.At(), l.From);
    if (!l.Why.empty()) line += " — " + l.Why;
    out.push_back(std::move(line));
  }
  return out;
}

namespace {

// A missing key and a JSON null look the same here; strings lose their quotes, and other values
// keep their JSON form, such as [1,2].
std::string natural(const nlohmann::json* v) {
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

}  // namespace

std::string shownAs(const catalogue::Json& resource) {
  const auto& j = resource.get();
  auto get = [&](const char* key) -> const nlohmann::json* {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  std::string out = natural(get("id")) + "  " + natural(get("path"));
  // The type is checked first because get<std::string> throws on anything but a string. With id a,
  // path /x and into b, the line reads "a  /x (written into, b)".
  if (const auto* into = get("into"); into && into->is_string() && !into->get<std::string>().empty())
    out += " (written into, " + into->get<std::string>() + ")";
  return out;
}

}  // namespace vesk::planning
