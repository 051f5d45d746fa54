/*
 * Wraps a JSON value behind a shared pointer to const, so copies are cheap and cannot change each
 * other, with an empty pointer standing for null.
 */
#include "catalogue/json.h"

#include <nlohmann/json.hpp>

#include "base/wire.h"
#include "catalogue/detail.h"

namespace vesk::catalogue {

namespace {
const nlohmann::json& nullJson() {
  static const nlohmann::json null;
  return null;
}
}  // namespace

Json::Json() = default;
Json::Json(const nlohmann::json& v) : v_(std::make_shared<const nlohmann::json>(v)) {}
Json::Json(nlohmann::json&& v) : v_(std::make_shared<const nlohmann::json>(std::move(v))) {}

Result<Json> Json::Parse(std::string_view text) {
  auto v = wire::parse(text);
  if (!v) return fail(v.error());
  return Json(std::move(*v));
}

const nlohmann::json& Json::get() const { return v_ ? *v_ : nullJson(); }

std::string Json::dump() const { return get().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

bool operator==(const Json& a, const Json& b) {
  // Copies share one pointer, or both have none, which spares the deep comparison.
  if (a.v_ == b.v_) return true;
  return a.get() == b.get();
}

}  // namespace vesk::catalogue
