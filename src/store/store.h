// One open context store: its name and a pool of connections to its database, safe for the
// concurrent tasks of long-running commands, and transactions on it. Its settings, advisory
// locks and migrations have headers of their own, included here for every user of a store.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/locks.h"
#include "store/migrations.h"
#include "store/pg.h"
#include "store/settings.h"

namespace vesk::store {

namespace detail {
struct Pool;
}

// The limits of the long-running commands (serve, board, api): a store that does not answer
// within a few seconds is treated as away, so they go on answering instead of waiting on it.
inline constexpr Limits kServingLimits{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000),
                                       std::chrono::milliseconds(2000)};

// The limits of the stores opened in this process while it lives (the defaults otherwise, which
// let one-shot commands such as migrate run long statements); the previous limits come back when
// it ends.
class LimitsScope {
 public:
  explicit LimitsScope(const Limits& limits);
  ~LimitsScope();
  LimitsScope(const LimitsScope&) = delete;
  LimitsScope& operator=(const LimitsScope&) = delete;

 private:
  Limits previous_;
};

// A connection borrowed from the pool; it goes back (or is closed, when it is no longer
// reusable or still holds advisory locks it could not release) when the lease ends. A lease
// shares the pool with its store, so it may outlive the Store: its connection is then closed.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) noexcept;
  ~Lease();
  Conn& operator*() { return *conn_; }
  Conn* operator->() { return conn_.get(); }

 private:
  friend class Store;
  Lease(std::shared_ptr<detail::Pool> p, std::unique_ptr<Conn> c) : pool_(std::move(p)), conn_(std::move(c)) {}
  void release();
  std::shared_ptr<detail::Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens the context `name`: checks the name, finds its settings, and prepares the pool. It does
  // not wait for the server; Ready does.
  static Result<std::unique_ptr<Store>> Open(const Context& ctx, const std::string& name, std::ostream* warn = nullptr);
  // Opens a store on explicit settings (tests and tools).
  static Result<std::unique_ptr<Store>> OpenWith(const std::string& name, Settings settings);

  const std::string& context() const { return name_; }

  // Returns when the server answers a ping, trying every 250 ms until `within` has passed. A
  // refusal that waiting cannot mend (Unmendable) fails at once, saying what fixes it. When it
  // has to wait, it says so once on waiting ("waiting for the <context> store…").
  Status Ready(const Context& ctx, std::chrono::nanoseconds within, std::ostream* waiting = nullptr);
  // Closes every idle connection; leases still out close their connections when they end.
  void Close();

  // Borrows a connection, opening one when none is idle and fewer than the pool's size are out.
  Result<Lease> acquire(const Context& ctx);

  // One statement on a pooled connection.
  Result<Rows> query(const Context& ctx, std::string_view sql, const std::vector<Param>& params = {});
  template <class... P>
  Result<Rows> q(const Context& ctx, std::string_view sql, P&&... params) {
    return query(ctx, sql, std::vector<Param>{Param(std::forward<P>(params))...});
  }

  // Runs fn inside one transaction on one connection: committed when fn succeeds, rolled back
  // (with a context that ignores cancellation) when it fails.
  template <class T>
  Result<T> inTx(const Context& ctx, const std::function<Result<T>(Conn&)>& fn);
  Status tx(const Context& ctx, const std::function<Status(Conn&)>& fn);

  std::size_t maxConns = 8;
  // What its connections are held to: the process's limits when the store was opened. Applies
  // to connections opened after it is changed.
  Limits limits;

 private:
  Store(std::string name, Settings settings);

  std::string name_;
  std::shared_ptr<detail::Pool> pool_;
};

// Runs fn in a transaction on an already borrowed connection.
Status inTransaction(const Context& ctx, Conn& c, const std::function<Status()>& fn);

template <class T>
Result<T> Store::inTx(const Context& ctx, const std::function<Result<T>(Conn&)>& fn) {
  std::optional<T> out;
  VESK_TRY(tx(ctx, [&](Conn& c) -> Status {
    VESK_ASSIGN_OR_RETURN(out, fn(c));
    return {};
  }));
  return std::move(*out);
}

}  // namespace vesk::store
