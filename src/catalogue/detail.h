// Helpers shared by the catalogue's own source files; not for use elsewhere.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vesk::catalogue::detail {

// The JSON library's message without its "[json.exception…] " prefix.
std::string jsonErrorText(const nlohmann::json::exception& e);

// A value's kind with its article, as decoding errors name it: "a string", "an object", …;
// numbers and booleans are shown as they are.
std::string described(const nlohmann::json& v);

// The compact JSON text of a value; never throws (invalid UTF-8 is replaced).
std::string compact(const nlohmann::json& v);

// How a value reads in a message: a string as it is, anything else as compact JSON.
std::string natural(const nlohmann::json& v);

}  // namespace vesk::catalogue::detail
