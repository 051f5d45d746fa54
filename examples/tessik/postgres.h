// The few lines of libpq tessik needs: one connection, parameterised queries
// that an Interrupt cancels, and libpq's own quoting.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "provision.h"

struct pg_conn;

namespace tessik {

using Rows = std::vector<std::vector<std::string>>;

class Connection {
 public:
  // Connects with a libpq connection string. Neither the string nor libpq's
  // complaints about its syntax ever reach an error text: they may hold a password.
  static Result<Connection> open(const std::string& conninfo, Interrupt& interrupt);

  // Runs one statement with text parameters and returns its rows as text.
  // The error is the server's primary message (never the statement), or
  // "interrupted" when the interrupt cancelled it.
  Result<Rows> query(const std::string& sql, const std::vector<std::string>& params = {});

  // An identifier and a string literal quoted by libpq for this connection.
  Result<std::string> identifier(std::string_view name);
  Result<std::string> literal(std::string_view text);

  // The password hashed by libpq the way this server stores passwords, so the
  // password itself never travels in a statement nor reaches the server's logs.
  Result<std::string> hashed(const std::string& password, const std::string& role);

 private:
  struct Finish {
    void operator()(pg_conn* conn) const;
  };
  Connection(pg_conn* conn, Interrupt& interrupt) : conn_(conn), interrupt_(&interrupt) {}
  Error lastError() const;

  std::unique_ptr<pg_conn, Finish> conn_;
  Interrupt* interrupt_;
};

}  // namespace tessik
