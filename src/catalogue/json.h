// An immutable JSON value that headers can carry without the JSON library's full header: a
// resource, or one value a module serves or contributes. Copies share the value.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace vesk::catalogue {

class Json {
 public:
  // null.
  Json();
  explicit Json(const nlohmann::json& v);
  explicit Json(nlohmann::json&& v);

  // Reads one JSON document; anything but white space after it is an error.
  static Result<Json> Parse(std::string_view text);

  // The value; the reference stays valid as long as this Json or a copy of it lives.
  const nlohmann::json& get() const;
  const nlohmann::json* operator->() const { return &get(); }
  const nlohmann::json& operator*() const { return get(); }

  // The compact JSON text, keys sorted.
  std::string dump() const;

  friend bool operator==(const Json& a, const Json& b);

 private:
  std::shared_ptr<const nlohmann::json> v_;
};

// An object of values: key → any JSON value, walked in key order.
using Values = std::map<std::string, Json>;

}  // namespace vesk::catalogue
