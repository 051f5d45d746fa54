#include "base/wire.h"

#include <strings.h>

#include <algorithm>

#include <vector>

#include "base/text.h"

namespace vesk::wire {

namespace {

// Thrown from the parser's callback to stop at the first level too deep; never leaves parse.
struct TooDeep {};

template <class J>
Result<J> parseWith(std::string_view text, std::size_t maxDepth, bool wholeText = true) {
  // The callback sees the depth of every value as it starts; an object or array that
  // starts at depth maxDepth would be the (maxDepth+1)th level.
  auto guard = [maxDepth](int depth, typename J::parse_event_t event, J&) {
    if ((event == J::parse_event_t::object_start || event == J::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= maxDepth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    if (wholeText) return J::parse(text.begin(), text.end(), guard);
    // The library's own parse with the last argument of sax_parse ("strict") false.
    J out;
    nlohmann::detail::json_sax_dom_callback_parser<J> sax(out, guard, true);
    J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, false);
    return out;
  } catch (const TooDeep&) {
    return fail(errorf("it is nested deeper than {} levels", maxDepth));
  } catch (const nlohmann::json::exception& e) {
    std::string why = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: …" → the part after "] ".
    if (auto at = why.find("] "); at != std::string::npos) why = why.substr(at + 2);
    return fail(errorf("it is not JSON: {}", why));
  } catch (const std::exception& e) {
    return fail(errorf("it is not JSON: {}", e.what()));
  }
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || ::strncasecmp(a.data(), b.data(), a.size()) == 0);
}

std::size_t skipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// The end of the string that starts at t[i] == '"' (one past its closing quote).
std::size_t skipString(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// The end of the value that starts at t[i] (already past white space), without recursion.
std::size_t skipValue(std::string_view t, std::size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    std::size_t depth = 0;
    for (; i < t.size(); ++i) {
      char c = t[i];
      if (c == '"') {
        i = skipString(t, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return t.size();
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' &&
         t[i] != '\r') {
    ++i;
  }
  return i;
}

}  // namespace

Result<nlohmann::json> parse(std::string_view text, std::size_t maxDepth) {
  return parseWith<nlohmann::json>(text, maxDepth);
}

Result<nlohmann::ordered_json> parseOrdered(std::string_view text, std::size_t maxDepth) {
  return parseWith<nlohmann::ordered_json>(text, maxDepth);
}

Result<nlohmann::json> parseFront(std::string_view text, std::size_t maxDepth) {
  return parseWith<nlohmann::json>(text, maxDepth, false);
}

std::size_t depthOf(const nlohmann::json& v) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&v, 0}};
  while (!todo.empty()) {
    auto [at, depth] = todo.back();
    todo.pop_back();
    if (!at->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& x : *at) todo.emplace_back(&x, depth + 1);
  }
  return deepest;
}

std::string_view rawMember(std::string_view t, std::string_view key) {
  std::size_t i = skipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return {};
  std::string_view exact, folded;
  ++i;
  while (true) {
    i = skipSpace(t, i);
    if (i >= t.size() || t[i] != '"') break;
    std::size_t end = skipString(t, i);
    // Member names are compared as written; a name with escapes never matches a plain key.
    std::string_view name = t.substr(i + 1, end - i - 2);
    i = skipSpace(t, end);
    if (i >= t.size() || t[i] != ':') break;
    i = skipSpace(t, i + 1);
    std::size_t vend = skipValue(t, i);
    std::string_view value = t.substr(i, vend - i);
    if (name == key) {
      exact = value;
    } else if (sameName(name, key)) {
      folded = value;
    }
    i = skipSpace(t, vend);
    if (i >= t.size() || t[i] != ',') break;
    ++i;
  }
  return exact.empty() ? folded : exact;
}

const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (sameName(it.key(), key)) return &*it;
  }
  return nullptr;
}

Status text(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const nlohmann::json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return fail(errorf("{} is not text", quote(key)));
  out = v->get<std::string>();
  return {};
}

}  // namespace vesk::wire
