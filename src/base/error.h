// Errors as values: one sentence in the system's words, an optional cause, and for the fixed
// errors an identity that callers test with is() after any amount of wrapping.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vesk {

class Error {
 public:
  // A fixed error: defined once next to its concern and compared by identity.
  static Error fixed(std::string text);
  // A plain error with this text and no cause.
  static Error make(std::string text);
  // An error whose whole text is given and whose cause stays reachable through is().
  static Error withCause(std::string text, const Error& cause);

  // The whole sentence, including the text of any wrapped cause.
  const std::string& text() const { return rep_->text; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return rep_->cause.get(); }
  // A copy carrying a named attribute (such as a PostgreSQL error code) that attr() finds
  // through any amount of wrapping.
  Error withAttr(std::string key, std::string value) const;
  // The attribute of this error or the nearest wrapped one that has it; empty when none does.
  std::string attr(std::string_view key) const;

  // Whether this very value (not a wrapping of it) is the given fixed error.
  bool sameAs(const Error& other) const { return rep_->id != nullptr && rep_->id == other.rep_->id; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Error> cause;
    const void* id = nullptr;
    std::vector<std::pair<std::string, std::string>> attrs;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Result<T> is a std::expected<T, Error> that must be used: discarding one is a compile error
// (the build turns -Wunused-result into an error), so no failure goes unnoticed.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

// fail(err) is what a function returning Result<T> returns on failure.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return fail(Error::make(std::move(text))); }

// errorf("cannot open {}", name): a plain error with fmt::format formatting.
template <class... A>
Error errorf(fmt::format_string<A...> f, A&&... args) {
  return Error::make(fmt::format(f, std::forward<A>(args)...));
}

// wrap(cause, "cannot open the {} store", ctx): the text is the prefix, ": " and the cause's text.
Error wrap(const Error& cause, std::string_view prefix);
template <class... A>
Error wrap(const Error& cause, fmt::format_string<A...> f, A&&... args) {
  return wrap(cause, std::string_view(fmt::format(f, std::forward<A>(args)...)));
}
// wrapAfter(cause, detail): the form that puts the fixed error first, "<cause>: <detail>".
Error wrapAfter(const Error& cause, std::string_view detail);

// Whether err or any error it wraps is the fixed error target.
bool is(const Error& err, const Error& target);
template <class T>
bool is(const Result<T>& r, const Error& target) {
  return !r.has_value() && is(r.error(), target);
}

// join(a, b): the two texts each on its own line, a's chain reachable.
Error join(const Error& a, const Error& b);

}  // namespace vesk

// Return-if-error and assign-or-return, to keep call sites flat.
#define VESK_CONCAT_INNER(a, b) a##b
#define VESK_CONCAT(a, b) VESK_CONCAT_INNER(a, b)
#define VESK_TRY(expr)                                                               \
  do {                                                                               \
    auto&& vesk_try_result_ = (expr);                                                \
    if (!vesk_try_result_) return ::vesk::fail(std::move(vesk_try_result_).error()); \
  } while (0)
#define VESK_ASSIGN_IMPL(tmp, lhs, expr)                 \
  auto tmp = (expr);                                     \
  if (!tmp) return ::vesk::fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)
#define VESK_ASSIGN_OR_RETURN(lhs, expr) VESK_ASSIGN_IMPL(VESK_CONCAT(vesk_assign_, __LINE__), lhs, expr)
