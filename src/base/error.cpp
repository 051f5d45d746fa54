/*
 * Builds errors as shared, read-only reps, so copying an Error is cheap and wrapping leaves the
 * original as it was. A wrapping error holds its whole text and a link to its cause; is() and
 * attr() follow those links from the outermost error inward.
 */
#include "base/error.h"

namespace vesk {

// The id is the rep's own address, which copies share, so equal text alone does not make two
// errors the same.
Error Error::fixed(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->id = rep.get();
  return Error(std::move(rep));
}

Error Error::make(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  return Error(std::move(rep));
}

Error Error::withCause(std::string text, const Error& cause) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->cause = std::make_shared<const Error>(cause);
  return Error(std::move(rep));
}

Error wrap(const Error& cause, std::string_view prefix) {
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  return Error::withCause(std::move(text), cause);
}

Error wrapAfter(const Error& cause, std::string_view detail) {
  std::string text = cause.text();
  text += ": ";
  text += detail;
  return Error::withCause(std::move(text), cause);
}

// Copying the rep keeps its id and cause, so a fixed error given an attribute still matches in
// is().
Error Error::withAttr(std::string key, std::string value) const {
  auto rep = std::make_shared<Rep>(*rep_);
  rep->attrs.emplace_back(std::move(key), std::move(value));
  return Error(std::move(rep));
}

std::string Error::attr(std::string_view key) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    for (const auto& [k, v] : e->rep_->attrs) {
      if (k == key) return v;
    }
  }
  return {};
}

bool is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sameAs(target)) return true;
  }
  return false;
}

// Only b's text survives: is() and attr() find nothing of b's chain.
Error join(const Error& a, const Error& b) { return Error::withCause(a.text() + "\n" + b.text(), a); }

}  // namespace vesk
