// Roster-file templates (plain) and the board's page language (HTML escaping): read, then
// rendered over a roster view, or over the JSON after the first NUL byte when it reads.
#include <nlohmann/json.hpp>

#include "base/wire.h"
#include "catalogue/template.h"
#include "fuzz/harness.h"

namespace {

const nlohmann::json& rosterView() {
  static const nlohmann::json view = R"({
    "Node": "beta", "Suffix": "internal", "Count": 2, "Empty": [], "Nothing": null, "Yes": true,
    "Names": [
      {"Name": "alpha", "FQDN": "alpha.internal", "Address": "10.0.0.1", "Account": ""},
      {"Name": "beta", "FQDN": "beta.internal", "Address": "10.0.0.2", "Account": "svc"},
      {"Name": "gamma<&>", "FQDN": "gamma.internal", "Address": "fd00::3", "Account": "x'\""}
    ],
    "Machines": {"a": 1, "b": 2.5, "c": "three"}})"_json;
  return view;
}

}  // namespace

VESK_FUZZ_TARGET(template) {
  using vesk::catalogue::Template;
  auto parts = vesk::fuzz::pieces(vesk::fuzz::text(data, size), '\0', 2);
  nlohmann::json own;
  const nlohmann::json* view = &rosterView();
  if (parts.size() == 2) {
    if (auto v = vesk::wire::parse(parts[1])) {
      own = std::move(*v);
      view = &own;
    }
  }
  for (auto escape : {Template::Escape::None, Template::Escape::HTML}) {
    auto t = Template::Parse(parts[0], escape);
    if (!t) continue;
    auto out = t->Render(*view);
    // The bound is checked after each piece written, and no piece is longer than six times the input.
    if (out && out->size() > Template::MaxOutput + 6 * size + 64) __builtin_trap();
  }
  return 0;
}
