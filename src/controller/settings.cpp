// settings set | clear: what a module's configuration should say, for the whole vesk or one machine.
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/flags.h"
#include "base/text.h"
#include "catalogue/json.h"
#include "controller/commands.h"
#include "controller/stores.h"
#include "envfile/envfile.h"
#include "inventory/settings_layers.h"

namespace vesk::controller {

namespace {

// What a JSON value is, as a person would say it.
std::string kindOf(const nlohmann::json& v) {
  // An object has no case of its own and would also come out as "null", so callers must rule
  // objects out first, as settingsFile does.
  if (v.is_array()) return "a list";
  if (v.is_string()) return "a string";
  if (v.is_number()) return "a number";
  if (v.is_boolean()) return "true or false";
  return "null";
}

// The settings file at path, read as one JSON object.
Result<catalogue::Values> settingsFile(const std::string& path) {
  VESK_ASSIGN_OR_RETURN(std::string raw, envfile::readFile(path));
  auto doc = catalogue::Json::Parse(raw);
  if (!doc) return fail(wrap(doc.error(), "{} is not a settings file", path));
  // Any well-formed JSON gets past the parse, so a file holding `[1, 2]` is refused only here,
  // with "it holds a list".
  if (!(*doc)->is_object())
    return fail(
        errorf("{} is not a settings file: it holds {}, and settings are one JSON object", path, kindOf(**doc)));
  catalogue::Values values;
  // Only the top level is split into entries; a nested object or list stays whole as one value
  // under its key. An empty object passes and gives no entries.
  for (const auto& [k, v] : (*doc)->items()) values.emplace(k, catalogue::Json(v));
  return values;
}

}  // namespace

Status settingsCommand(Call& call) {
  FlagSet fs("settings", &call.err);
  std::string* node = fs.text("node", "", "one machine, rather than the whole vesk");
  VESK_ASSIGN_OR_RETURN(auto words, parseAround(fs, call.args));
  if (words.empty())
    return fail("settings set <module> <file> [--node <node>], or settings clear <module> [--node <node>]");
  // Used only in messages. The inventory calls get *node itself, where empty stands for the whole
  // vesk.
  const std::string where = node->empty() ? "the whole vesk" : *node;
  if (words[0] == "set") {
    if (words.size() != 3) return fail("settings set <module> <settings.json> [--node <node>]");
    const std::string& module = words[1];
    // The file is read and checked before the stores are opened, so a bad file ends the command
    // with nothing changed.
    VESK_ASSIGN_OR_RETURN(catalogue::Values values, settingsFile(words[2]));
    VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
    VESK_TRY(inventory::SetSettings(call.ctx, stores->Inventory(), *node, module, values));
    std::string keys;  // a map's keys: already sorted
    // A file that lists "port" before "host" prints "host, port"; an empty object prints nothing
    // after the colon.
    for (auto it = values.begin(); it != values.end(); ++it) keys += (it == values.begin() ? "" : ", ") + it->first;
    call.out << fmt::format("{} on {}: {}\n", module, where, keys);
    call.out << "  run `push` to send it\n";
    return {};
  }
  if (words[0] == "clear") {
    if (words.size() != 2) return fail("settings clear <module> [--node <node>]");
    VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
    VESK_TRY(inventory::ClearSettings(call.ctx, stores->Inventory(), *node, words[1]));
    call.out << fmt::format("{} on {} is back to what the module says\n", words[1], where);
    return {};
  }
  return fail(errorf("settings has no {}; it has set and clear", quote(words[0])));
}

}  // namespace vesk::controller
