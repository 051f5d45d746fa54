#include "base/wire.h"

#include <strings.h>

#include "base/text.h"

namespace vesk::wire {

const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key().size() == key.size() && ::strncasecmp(it.key().data(), key.data(), key.size()) == 0) return &*it;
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
