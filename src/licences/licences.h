// The licences store: one context of the record, in a database of its own.
#pragma once

#include <memory>
#include <vector>

#include "store/store.h"

namespace vesk::licences {

inline constexpr const char* kContext = "licences";

// The embedded migrations of the licences schema, ordered by number.
Result<std::vector<store::Migration>> Migrations();

class Licences {
 public:
  explicit Licences(std::unique_ptr<store::Store> s) : s_(std::move(s)) {}
  // Opens the licences store from its settings in the environment; does not wait for the server.
  static Result<std::unique_ptr<Licences>> Open(const Context& ctx, std::ostream* warn = nullptr);
  Status Ready(const Context& ctx, std::chrono::nanoseconds within) { return s_->Ready(ctx, within); }
  void Close() { s_->Close(); }
  store::Store& store() { return *s_; }

 private:
  std::unique_ptr<store::Store> s_;
};

}  // namespace vesk::licences
