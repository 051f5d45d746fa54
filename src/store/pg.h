// A thin layer over libpq: parameterised statements, results as values, cancellation by context.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace vesk::store {

// What every connection a store opens is held to. Connections always carry TCP keepalives, so a
// peer that vanished is noticed; a zero limit is no limit.
struct Limits {
  // Opening a connection, the server's answer to the start-up included.
  std::chrono::milliseconds connect{10000};
  // The server ends a statement running longer (statement_timeout) and a wait for a lock
  // longer (lock_timeout); either counts as the store being away for now (Unreachable).
  std::chrono::milliseconds statement{0};
  std::chrono::milliseconds lock{0};
};

// Bytes sent as a binary parameter (for bytea columns).
struct Bytes {
  std::string data;
};

// One statement parameter: text, binary bytes, or NULL.
struct Param {
  std::optional<std::string> value;
  bool binary = false;

  Param() = default;  // NULL
  Param(std::nullptr_t) {}
  Param(const char* s) : value(s) {}
  Param(std::string s) : value(std::move(s)) {}
  Param(std::string_view s) : value(std::string(s)) {}
  Param(const Bytes& b) : value(b.data), binary(true) {}
  Param(bool b) : value(b ? "true" : "false") {}
  Param(int v) : value(std::to_string(v)) {}
  Param(long v) : value(std::to_string(v)) {}
  Param(long long v) : value(std::to_string(v)) {}
  Param(unsigned v) : value(std::to_string(v)) {}
  Param(unsigned long v) : value(std::to_string(v)) {}
  template <class T>
  Param(const std::optional<T>& o) {
    if (o) *this = Param(*o);
  }
};

// The rows of one statement's result. Columns are read as text (or bytes for binary results).
class Rows {
 public:
  Rows() = default;
  explicit Rows(PGresult* r);
  int size() const;
  bool empty() const { return size() == 0; }
  int columns() const;
  bool isNull(int row, int col) const;
  // The value as text; empty for NULL.
  std::string text(int row, int col) const;
  std::optional<std::string> optText(int row, int col) const;
  Result<int64_t> integer(int row, int col) const;
  bool boolean(int row, int col) const;
  // A bytea column read as text ("\x..." form), decoded.
  std::string bytes(int row, int col) const;
  // The number of rows an INSERT, UPDATE or DELETE touched.
  int64_t affected() const;

 private:
  std::shared_ptr<PGresult> res_;
};

// How many statements this process has sent to any store so far (benchmarks count a command's
// statements with it).
uint64_t statementsSent();

// The SQLSTATE of a store error, or empty.
std::string sqlState(const Error& err);
// The constraint a store error names (unique and foreign key violations), or empty.
std::string constraintOf(const Error& err);
// Whether the error means the store is not reachable right now, so the request may be retried.
bool Unreachable(const Error& err);
// What is wrong when the store refused in a way that waiting cannot mend: "database" (the
// database does not exist, 3D000), "role" (no such role) or "credential" (authentication
// failed, 28P01 or 28000); empty for any other error.
std::string Unmendable(const Error& err);

// One open connection. Not safe for use by two threads at once.
class Conn {
 public:
  explicit Conn(PGconn* c) : c_(c) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Connects with a libpq connection string, watching ctx, within limits.connect (settings the
  // string itself gives win over the keepalives set here), and sets the statement and lock
  // limits on the new session.
  static Result<std::unique_ptr<Conn>> connect(const Context& ctx, const std::string& conninfo,
                                               const Limits& limits = {});

  // One parameterised statement. When ctx's deadline passes first the connection is given up
  // (closed, never reused) and the error counts as the store being away; when ctx is cancelled
  // the statement is cancelled, and the connection given up if the server does not answer that.
  Result<Rows> query(const Context& ctx, std::string_view sql, const std::vector<Param>& params = {});
  template <class... P>
  Result<Rows> q(const Context& ctx, std::string_view sql, P&&... params) {
    return query(ctx, sql, std::vector<Param>{Param(std::forward<P>(params))...});
  }
  // A script of several statements without parameters (migrations, begin/commit).
  Status script(const Context& ctx, std::string_view sql);

  // Whether the connection can be handed to someone else: open and outside a transaction.
  bool reusable() const;
  bool bad() const;
  PGconn* raw() { return c_; }
  // Closes the socket under libpq: the connection is unusable from now on.
  void giveUp();

  bool holdsLocks = false;

 private:
  Result<Rows> run(const Context& ctx, std::string_view sql, const std::vector<Param>* params);
  // err with every piece of the connection string's password taken out of its text.
  Error hide(const Error& err) const;
  PGconn* c_;
  std::vector<std::string> hidden_;
  bool givenUp_ = false;
};

}  // namespace vesk::store
