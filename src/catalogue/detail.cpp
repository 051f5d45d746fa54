/*
 * Turns JSON values and the JSON library's exceptions into text for messages, with compact as the
 * form the value printers fall back on.
 */
#include "catalogue/detail.h"

namespace vesk::catalogue::detail {

std::string jsonErrorText(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    // A prefix without its closing "] " is left in place.
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

std::string described(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return compact(v);
    default: return std::string("a ") + v.type_name();
  }
}

std::string compact(const nlohmann::json& v) {
  // The library's default handler throws on invalid UTF-8; with replace, a message about a
  // malformed value can still be made.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string natural(const nlohmann::json& v) {
  // Without the quotes and escapes that dump would add.
  if (v.is_string()) return v.get_ref<const std::string&>();
  return compact(v);
}

}  // namespace vesk::catalogue::detail
