/*
 * Talks to PostgreSQL through libpq's non-blocking calls, so that waiting for the server is a poll
 * on two descriptors: the connection's socket and the interrupt's. Connection::open drives the
 * handshake, and query sends one statement and gathers its results until libpq has none left. The
 * quoting and hashing methods need the open connection because their output depends on its
 * encoding and settings; hashed even runs a query of its own. A Connection keeps only a pointer to
 * the Interrupt, which must therefore outlive it.
 */
#include "postgres.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

namespace tessik {
namespace {

// Bounds the wait after an interrupt: past it, query returns "interrupted" even if the server
// never answered the cancel request.
constexpr auto kCancelGrace = std::chrono::seconds(5);

// Null gives an empty line. "ERROR:  x\r\nLINE 1: y" gives "ERROR:  x".
std::string firstLine(const char* text) {
  std::string line = text ? text : "";
  if (auto end = line.find('\n'); end != std::string::npos) line.resize(end);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

// Unlike firstLine, this keeps inner line breaks and cuts only the white space at the end, where
// libpq's messages carry a newline.
std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && std::strchr(" \t\r\n", s.back())) s.pop_back();
  return s;
}

// Replaces libpq's default processor, which prints notices to stderr.
void noNotices(void*, const char*) {}

Error interrupted() { return Error{"interrupted"}; }

}  // namespace

// libpq wants PQfinish even for a connection whose start failed, so the same deleter serves every
// early return in open.
void Connection::Finish::operator()(pg_conn* conn) const { PQfinish(conn); }

Error Connection::lastError() const {
  std::string text = trimmed(PQerrorMessage(conn_.get()));
  return Error{text.empty() ? "the connection failed" : text};
}

Result<Connection> Connection::open(const std::string& conninfo, Interrupt& interrupt) {
  char* complaint = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &complaint);
  if (complaint) PQfreemem(complaint);  // it may quote the password
  // The parsed options are thrown away, since only the verdict matters. A malformed string must
  // stop here: further on, libpq would put its complaint into the connection's message, which
  // lastError passes on.
  if (!options) return std::unexpected(Error{"the connection string is not in libpq's syntax"});
  PQconninfoFree(options);

  // The string is expanded in place of dbname; what follows it overrides it.
  const char* keys[] = {"dbname", "fallback_application_name", "client_encoding", nullptr};
  // As a fallback, "tessik" yields to an application_name in the string, while client_encoding
  // comes after the string and wins over it.
  const char* values[] = {conninfo.c_str(), "tessik", "UTF8", nullptr};
  PGconn* raw = PQconnectStartParams(keys, values, 1);
  if (!raw) return std::unexpected(Error{"libpq could not allocate a connection"});
  // From here conn owns raw, so each return below closes the connection.
  Connection conn(raw, interrupt);
  if (PQstatus(raw) == CONNECTION_BAD) return std::unexpected(conn.lastError());

  // libpq asks callers to behave, before the first PQconnectPoll, as if it had just returned
  // "writing".
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return std::unexpected(conn.lastError());
    // The socket is asked for anew each round because libpq may change it while it tries another
    // address.
    pollfd fds[2] = {{PQsocket(raw), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
                     {interrupt.fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error{std::strerror(errno)});
    }
    if (fds[1].revents) return std::unexpected(interrupted());
    state = PQconnectPoll(raw);
  }
  PQsetNoticeProcessor(raw, noNotices, nullptr);
  return conn;
}

Result<Rows> Connection::query(const std::string& sql, const std::vector<std::string>& params) {
  PGconn* conn = conn_.get();
  if (interrupt_->triggered()) return std::unexpected(interrupted());
  std::vector<const char*> values;
  // These pointers borrow from params. Text parameters end at the first zero byte, so a value must
  // not contain one.
  for (const auto& p : params) values.push_back(p.c_str());
  if (!PQsendQueryParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                         0)) {
    return std::unexpected(lastError());
  }

  bool cancelled = false;
  auto giveUp = std::chrono::steady_clock::time_point::max();
  // Waits until libpq holds a whole result; an interrupt asks the server to
  // cancel the statement and waits a little for it to say it did.
  auto waitForResult = [&]() -> Status {
    // Once PQisBusy says no, PQgetResult returns without blocking.
    while (PQisBusy(conn)) {
      pollfd fds[2] = {{PQsocket(conn), POLLIN, 0}, {interrupt_->fd(), POLLIN, 0}};
      int timeout = -1;
      if (cancelled) {
        // The time left shrinks with each round: 1.2 seconds after the cancel, the timeout is
        // about 3800 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(interrupted());
        timeout = static_cast<int>(left.count());
      }
      // After the cancel only the socket is polled, so an interrupt already acted on cannot wake
      // the loop again.
      int ready = poll(fds, cancelled ? 1 : 2, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error{std::strerror(errno)});
      }
      if (!cancelled && fds[1].revents) {
        cancelled = true;
        giveUp = std::chrono::steady_clock::now() + kCancelGrace;
        // Whether or not the request gets through, the loop goes on waiting for a result or the
        // end of the grace period.
        if (PGcancel* cancel = PQgetCancel(conn)) {
          char ignored[256];
          PQcancel(cancel, ignored, sizeof ignored);
          PQfreeCancel(cancel);
        }
      }
      if (fds[0].revents && !PQconsumeInput(conn)) {
        if (cancelled) return std::unexpected(interrupted());
        return std::unexpected(lastError());
      }
    }
    return {};
  };

  Rows rows;
  std::optional<Error> failure;
  // libpq accepts no new statement until PQgetResult has returned null, so a failed result is
  // noted and the loop goes on.
  for (;;) {
    if (auto waited = waitForResult(); !waited) return std::unexpected(waited.error());
    PGresult* result = PQgetResult(conn);
    if (!result) break;
    switch (PQresultStatus(result)) {
      case PGRES_TUPLES_OK:
        for (int r = 0; r < PQntuples(result); ++r) {
          auto& row = rows.emplace_back();
          for (int c = 0; c < PQnfields(result); ++c) {
            // libpq gives an SQL null as an empty value, so the rows do not tell null from empty
            // text.
            row.emplace_back(PQgetvalue(result, r, c), static_cast<size_t>(PQgetlength(result, r, c)));
          }
        }
        break;
      case PGRES_COMMAND_OK: break;
      default:
        if (!failure) {
          // Only the primary message: the detail lines may quote the statement.
          const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
          std::string text = primary ? primary : firstLine(PQresultErrorMessage(result));
          failure = Error{text.empty() ? "the statement failed" : text};
        }
    }
    PQclear(result);
  }
  // The interrupt wins over rows and failures alike: a statement that finished in spite of it is
  // still reported as interrupted.
  if (cancelled || interrupt_->triggered()) return std::unexpected(interrupted());
  if (failure) return std::unexpected(*failure);
  return rows;
}

// The result includes the double quotes, with inner ones doubled: a"b becomes "a""b".
Result<std::string> Connection::identifier(std::string_view name) {
  char* quoted = PQescapeIdentifier(conn_.get(), name.data(), name.size());
  if (!quoted) return std::unexpected(lastError());
  std::string out = quoted;
  PQfreemem(quoted);
  return out;
}

Result<std::string> Connection::literal(std::string_view text) {
  char* quoted = PQescapeLiteral(conn_.get(), text.data(), text.size());
  if (!quoted) return std::unexpected(lastError());
  std::string out = quoted;
  PQfreemem(quoted);
  return out;
}

// The role matters for md5, which salts with the name; scram-sha-256 ignores it.
Result<std::string> Connection::hashed(const std::string& password, const std::string& role) {
  auto setting = query("show password_encryption");
  if (!setting) return std::unexpected(setting.error());
  if (setting->empty() || setting->front().empty())
    return std::unexpected(Error{"the server did not say how it stores passwords"});
  char* hash = PQencryptPasswordConn(conn_.get(), password.c_str(), role.c_str(), setting->front().front().c_str());
  if (!hash) return std::unexpected(lastError());
  std::string out = hash;
  // Overwrites libpq's copy before its memory is released; out has the same length as that string.
  explicit_bzero(hash, out.size());
  PQfreemem(hash);
  return out;
}

}  // namespace tessik
