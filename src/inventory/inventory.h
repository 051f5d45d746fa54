// The inventory store: one context of the record, in a database of its own.
#pragma once

#include <memory>
#include <vector>

#include "store/store.h"

namespace vesk::inventory {

inline constexpr const char* kContext = "inventory";

// The embedded migrations of the inventory schema, ordered by number.
Result<std::vector<store::Migration>> Migrations();

class Inventory {
 public:
  explicit Inventory(std::unique_ptr<store::Store> s) : s_(std::move(s)) {}
  // Opens the inventory store from its settings in the environment; does not wait for the server.
  static Result<std::unique_ptr<Inventory>> Open(const Context& ctx, std::ostream* warn = nullptr);
  Status Ready(const Context& ctx, std::chrono::nanoseconds within) { return s_->Ready(ctx, within); }
  void Close() { s_->Close(); }
  store::Store& store() { return *s_; }

 private:
  std::unique_ptr<store::Store> s_;
};

}  // namespace vesk::inventory
