// Reading JSON as the wire and the operator's files are read: member names matched in any
// letter case (an exact match first), unknown members ignored. Include from .cpp files only:
// it brings in the whole JSON library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vesk::wire {

// How deeply arrays and objects may nest in any JSON that comes from outside the process
// (messages, manifests, HTTP bodies, files). Deeper documents are refused while they are
// parsed, before anything recurses over them: the library's dump, copy and comparison
// recurse once per level and would overflow the stack on a document nested 100,000 deep.
inline constexpr std::size_t MaxDepth = 128;

// Parses text as one JSON value, refusing anything nested deeper than maxDepth. The error
// says "it is not JSON: <why>" or "it is nested deeper than <n> levels"; callers wrap it
// with what the text was.
Result<nlohmann::json> parse(std::string_view text, std::size_t maxDepth = MaxDepth);
// The same as parse, for documents whose member order must be kept.
Result<nlohmann::ordered_json> parseOrdered(std::string_view text, std::size_t maxDepth = MaxDepth);
// The same as parse for the one JSON value at the front of text; whatever follows it is not
// looked at.
Result<nlohmann::json> parseFront(std::string_view text, std::size_t maxDepth = MaxDepth);

// The deepest nesting of arrays and objects in v (0 for a scalar), walked without recursion.
std::size_t depthOf(const nlohmann::json& v);

// The bytes of member key of the JSON object text, exactly as they stand in text (the
// value only, without the white space around it), matched as member() matches; empty when
// the member is missing. text must be a JSON object that parse() accepted. When a key
// appears more than once the last one counts, as the parsed value has it.
std::string_view rawMember(std::string_view text, std::string_view key);

// The member named key, or nullptr.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key);
// Reads a text member into out; a missing or null member leaves out as it is.
Status text(const nlohmann::json& obj, std::string_view key, std::string& out);

}  // namespace vesk::wire
