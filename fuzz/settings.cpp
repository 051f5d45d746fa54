// What the environment and an operator's settings file give: a value with a port put into it,
// a _PORT setting, and a settings layer merged into a mergeable file's content. Pieces are cut
// at NUL bytes: value, port, layer, content.
#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "catalogue/settings.h"
#include "envfile/envfile.h"
#include "fuzz/harness.h"

VESK_FUZZ_TARGET(settings) {
  auto parts = vesk::fuzz::pieces(vesk::fuzz::text(data, size), '\0', 4);
  parts.resize(4);
  (void)vesk::envfile::WithPort(parts[0], parts[1]);
  if (parts[1].find('\0') == std::string::npos && parts[0].find('\0') == std::string::npos) {
    ::setenv("VESK_FUZZ_SETTING", parts[0].c_str(), 1);
    ::setenv("VESK_FUZZ_SETTING_PORT", parts[1].c_str(), 1);
    std::ostringstream warn;
    (void)vesk::envfile::Placed("VESK_FUZZ_SETTING", &warn);
  }
  auto layer = vesk::catalogue::Json::Parse(parts[2]);
  if (!layer || !(*layer)->is_object()) return 0;
  vesk::catalogue::Values values;
  for (const auto& [k, v] : (*layer)->items()) values.emplace(k, vesk::catalogue::Json(v));
  std::vector<vesk::catalogue::Layer> layers{{"the vesk", values}};
  nlohmann::json resource = {{"id", "config"}, {"type", "file"}, {"merge", "json"}, {"content", parts[3]}};
  (void)vesk::catalogue::ApplySettings(vesk::catalogue::Json(resource), layers);
  (void)vesk::catalogue::Settle(values, layers);
  return 0;
}
