// One open context store: its name and a pool of connections to its database, safe for the
// concurrent tasks of long-running commands. Also the embedded migrations and how they run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/pg.h"

namespace vesk::store {

class Store;

// A connection borrowed from the pool; it goes back (or is closed, when it is no longer
// reusable) when the lease ends.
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
  Lease(Store* s, std::unique_ptr<Conn> c) : store_(s), conn_(std::move(c)) {}
  void release();
  Store* store_ = nullptr;
  std::unique_ptr<Conn> conn_;
};

// The connection settings found for a context, and where they came from (never the value
// itself in any message: it may carry a password).
struct Settings {
  std::string conninfo;
  std::string source;
};

// Finds the connection settings of the context `name` in the environment. Warnings (an unfilled
// port placeholder) go to `warn`, standard error by default.
Result<Settings> settingsFor(const std::string& name, std::ostream* warn = nullptr);

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens the context `name`: checks the name, finds its settings, and prepares the pool. It does
  // not wait for the server; Ready does.
  static Result<std::unique_ptr<Store>> Open(const Context& ctx, const std::string& name,
                                             std::ostream* warn = nullptr);
  // Opens a store on explicit settings (tests and tools).
  static Result<std::unique_ptr<Store>> OpenWith(const std::string& name, Settings settings);

  const std::string& context() const { return name_; }

  // Returns when the server answers a ping, trying every 250 ms until `within` has passed.
  Status Ready(const Context& ctx, std::chrono::nanoseconds within);
  // Closes every idle connection; leases still out close when they end.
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

 private:
  friend class Lease;
  Store(std::string name, Settings settings) : name_(std::move(name)), settings_(std::move(settings)) {}
  void giveBack(std::unique_ptr<Conn> c);

  std::string name_;
  Settings settings_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::size_t out_ = 0;
  bool closed_ = false;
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

// Session advisory locks on a dedicated connection, held until unlock or the lease ends.
Status advisoryLock(const Context& ctx, Conn& c, int64_t key);
Result<bool> tryAdvisoryLock(const Context& ctx, Conn& c, int64_t key);
Status advisoryUnlock(Conn& c, int64_t key);

// --- migrations ---

// One file of an embedded migrations directory.
struct EmbeddedFile {
  std::string name;
  std::string_view bytes;
};

struct Migration {
  int Number = 0;
  std::string Name;
  std::string SQL;
  std::string Checksum;
};

struct Applied {
  int Number = 0;
  std::string Name;
  std::string Checksum;
};

// The migrations of a directory, ordered by number, or the first problem found.
Result<std::vector<Migration>> LoadMigrations(const std::vector<EmbeddedFile>& files, const std::string& dir);
// The files of a directory on disk (subdirectories skipped), for LoadMigrations.
Result<std::vector<EmbeddedFile>> filesIn(const std::string& dir, std::vector<std::string>& storage);
// The migrations still to run, or an error listing every disagreement.
Result<std::vector<Migration>> Pending(const std::vector<Migration>& migrations, const std::vector<Applied>& applied);

// The rows of the migration record ordered by number, creating the record when it is missing.
Result<std::vector<Applied>> AppliedMigrations(const Context& ctx, Store& s);
Result<std::vector<Applied>> AppliedMigrations(const Context& ctx, Conn& c);

// The key of the migration lock of every context's database.
inline constexpr int64_t kMigrationLock = 6845121074;

// The migrations applied by one run, and the error that stopped it, if any.
struct MigrateResult {
  std::vector<Migration> applied;
  std::optional<Error> error;
};
// Runs the pending migrations under the migration lock, each in its own transaction together
// with its record row.
MigrateResult Migrate(const Context& ctx, Store& s, const std::vector<Migration>& migrations);

}  // namespace vesk::store
