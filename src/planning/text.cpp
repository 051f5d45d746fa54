// The declaration document and the lines `plan` prints.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "planning/planner.h"

namespace vesk::planning {

using catalogue::Manifest;

std::string DeclarationBody(const Declaration& d, bool indented) {
  nlohmann::json doc = nlohmann::json::object();
  doc["declaration"] = 1;
  doc["resources"] = nlohmann::json::array();
  for (const auto& r : d.Resources) doc["resources"].push_back(r.get());
  if (d.Resources.empty()) doc["owns_nothing"] = true;
  if (d.Adoption) {
    nlohmann::json a = nlohmann::json::object();
    a["taken"] = d.Adoption->Taken;
    if (!d.Adoption->Untaken.empty()) a["untaken"] = d.Adoption->Untaken;
    doc["adoption"] = std::move(a);
  }
  return indented ? doc.dump(2) : doc.dump();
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
  if (const auto* into = get("into"); into && into->is_string() && !into->get<std::string>().empty())
    out += " (written into, " + into->get<std::string>() + ")";
  return out;
}

}  // namespace vesk::planning
