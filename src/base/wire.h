// Reading JSON as the wire and the operator's files are read: member names matched in any
// letter case (an exact match first), unknown members ignored. Include from .cpp files only:
// it brings in the whole JSON library.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vesk::wire {

// The member named key, or nullptr.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key);
// Reads a text member into out; a missing or null member leaves out as it is.
Status text(const nlohmann::json& obj, std::string_view key, std::string& out);

}  // namespace vesk::wire
