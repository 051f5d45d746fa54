#include "store/pg.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <thread>

#include "base/text.h"
#include "store/redact.h"

namespace vesk::store {

namespace {

constexpr const char* kState = "sqlstate";
constexpr const char* kConstraint = "constraint";
constexpr const char* kUnreachable = "unreachable";

// The client's messages run over several lines ("...failed: Connection refused\n\tIs the server
// running...?"): an error is one sentence, so every run of white space folds into one space.
std::string firstLine(const char* msg) {
  std::string s;
  bool space = false;
  for (const char* p = msg ? msg : ""; *p; ++p) {
    if (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r') {
      space = true;
      continue;
    }
    if (space && !s.empty()) s += ' ';
    space = false;
    s += *p;
  }
  return s;
}

// The SQLSTATE the server gave when it refused a connection: libpq keeps only the text, so the
// refusals that waiting cannot mend are told by the server's words. Empty for any other failure.
std::string refusedConnection(std::string_view msg) {
  auto has = [&](std::string_view w) { return msg.find(w) != std::string_view::npos; };
  if (has("FATAL:") && has("database \"") && has("\" does not exist")) return "3D000";
  if (has("FATAL:") && has("role \"") && has("\" does not exist")) return "28000";
  if (has("no pg_hba.conf entry")) return "28000";
  if (has("authentication failed for user") || has("no password supplied")) return "28P01";
  return "";
}

// The error of a failed result, with its SQLSTATE and constraint kept as attributes.
Error resultError(PGresult* r, PGconn* c) {
  std::string msg = firstLine(r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr);
  if (msg.empty()) msg = firstLine(r ? PQresultErrorMessage(r) : PQerrorMessage(c));
  if (msg.empty()) msg = firstLine(PQerrorMessage(c));
  if (msg.empty()) msg = "the store ended the conversation";
  Error e = Error::make(msg);
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (state) e = e.withAttr(kState, state);
  // A statement or a lock wait the server ended at its limit: the store is too busy or stuck to
  // answer now, which callers treat as it being away (a cancel of ours is told apart by its
  // context).
  if (state && (std::string_view(state) == "57014" || std::string_view(state) == "55P03"))
    e = e.withAttr(kUnreachable, "1");
  const char* cons = r ? PQresultErrorField(r, PG_DIAG_CONSTRAINT_NAME) : nullptr;
  if (cons) e = e.withAttr(kConstraint, cons);
  if (PQstatus(c) == CONNECTION_BAD) e = e.withAttr(kUnreachable, "1");
  return e;
}

Error connError(PGconn* c, std::string_view what) {
  std::string msg = firstLine(c ? PQerrorMessage(c) : nullptr);
  if (msg.empty()) msg = std::string(what);
  if (std::string state = refusedConnection(msg); !state.empty()) return Error::make(msg).withAttr(kState, state);
  return Error::make(msg).withAttr(kUnreachable, "1");
}

// Waits until the socket is ready for the direction asked, for at most 100 ms.
bool waitSocket(PGconn* c, bool forWrite) {
  pollfd p{PQsocket(c), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  if (p.fd < 0) return false;
  ::poll(&p, 1, 100);
  return true;
}

std::atomic<uint64_t> sentStatements{0};

// How long a cancelled statement may take to end before its connection is given up.
constexpr auto kCancelGrace = std::chrono::seconds(5);

// TCP keepalives: a peer that vanished is noticed within about a minute. They come before the
// connection string, so settings the string gives win.
constexpr const char* kKeepalives[][2] = {
    {"keepalives", "1"}, {"keepalives_idle", "30"}, {"keepalives_interval", "10"}, {"keepalives_count", "3"}};

// A duration as the server reads a time setting: whole milliseconds.
std::string millis(std::chrono::milliseconds d) { return std::to_string(d.count()) + "ms"; }

// Sends a cancel request without waiting on this thread: the server may be out of reach, and
// libpq waits for its answer.
void cancelAside(PGconn* c) {
  PGcancel* cancel = PQgetCancel(c);
  if (!cancel) return;
  std::thread([cancel] {
    char buf[256];
    PQcancel(cancel, buf, sizeof buf);
    PQfreeCancel(cancel);
  }).detach();
}

}  // namespace

uint64_t statementsSent() { return sentStatements.load(std::memory_order_relaxed); }

Rows::Rows(PGresult* r) : res_(r, PQclear) {}
int Rows::size() const { return res_ ? PQntuples(res_.get()) : 0; }
int Rows::columns() const { return res_ ? PQnfields(res_.get()) : 0; }
bool Rows::isNull(int row, int col) const { return PQgetisnull(res_.get(), row, col) != 0; }
std::string Rows::text(int row, int col) const {
  return std::string(PQgetvalue(res_.get(), row, col), static_cast<std::size_t>(PQgetlength(res_.get(), row, col)));
}
std::optional<std::string> Rows::optText(int row, int col) const {
  if (isNull(row, col)) return std::nullopt;
  return text(row, col);
}
Result<int64_t> Rows::integer(int row, int col) const {
  std::string t = text(row, col);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size())
    return fail(errorf("the store returned {} where a number belongs", t.empty() ? "nothing" : t));
  return v;
}
bool Rows::boolean(int row, int col) const { return text(row, col) == "t"; }
std::string Rows::bytes(int row, int col) const {
  if (PQfformat(res_.get(), col) == 1) return text(row, col);
  std::size_t n = 0;
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(res_.get(), row, col)), &n);
  if (!raw) return {};
  std::string out(reinterpret_cast<char*>(raw), n);
  PQfreemem(raw);
  return out;
}
int64_t Rows::affected() const {
  const char* t = res_ ? PQcmdTuples(res_.get()) : "";
  return t && *t ? std::strtoll(t, nullptr, 10) : 0;
}

std::string sqlState(const Error& err) { return err.attr(kState); }
std::string constraintOf(const Error& err) { return err.attr(kConstraint); }

std::string Unmendable(const Error& err) {
  const std::string s = sqlState(err);
  if (s == "3D000") return "database";
  if (s == "28P01") return "credential";
  if (s == "28000") return err.text().find("role \"") != std::string::npos ? "role" : "credential";
  return "";
}

bool Unreachable(const Error& err) {
  if (!err.attr(kUnreachable).empty()) return true;
  std::string s = sqlState(err);
  return s == "57P01" || s == "57P02" || s == "57P03" || s.starts_with("08");
}

Conn::~Conn() {
  if (c_) PQfinish(c_);
}

Result<std::unique_ptr<Conn>> Conn::connect(const Context& ctx, const std::string& conninfo, const Limits& limits) {
  std::vector<const char*> keys, values;
  for (const auto& kv : kKeepalives) {
    keys.push_back(kv[0]);
    values.push_back(kv[1]);
  }
  const std::string connectSeconds =
      std::to_string(std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(limits.connect).count()));
  if (limits.connect.count() > 0) {
    keys.push_back("connect_timeout");
    values.push_back(connectSeconds.c_str());
  }
  keys.push_back("dbname");  // the connection string, expanded: what it says wins
  values.push_back(conninfo.c_str());
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* c = PQconnectStartParams(keys.data(), values.data(), 1);
  if (!c) return fail(Error::make("out of memory opening a connection").withAttr(kUnreachable, "1"));
  auto conn = std::make_unique<Conn>(c);
  conn->hidden_ = passwordPieces(conninfo);
  if (PQstatus(c) == CONNECTION_BAD) return fail(conn->hide(connError(c, "cannot connect")));
  std::optional<Context::Clock::time_point> until;
  if (limits.connect.count() > 0) until = Context::Clock::now() + limits.connect;
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return fail(conn->hide(connError(c, "cannot connect")));
    if (ctx.done()) return fail(wrap(ctx.err(), "cannot connect").withAttr(kUnreachable, "1"));
    if (until && Context::Clock::now() >= *until)
      return fail(errorf("the server did not let a connection in within {}", formatDuration(limits.connect))
                      .withAttr(kUnreachable, "1"));
    waitSocket(c, st == PGRES_POLLING_WRITING);
    st = PQconnectPoll(c);
  }
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  if (limits.statement.count() > 0 || limits.lock.count() > 0) {
    VESK_TRY(conn->q(ctx, "select set_config('statement_timeout', $1, false), set_config('lock_timeout', $2, false)",
                     millis(limits.statement), millis(limits.lock)));
  }
  return conn;
}

void Conn::giveUp() {
  givenUp_ = true;
  if (int fd = PQsocket(c_); fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool Conn::bad() const { return givenUp_ || PQstatus(c_) != CONNECTION_OK; }
bool Conn::reusable() const { return !bad() && PQtransactionStatus(c_) == PQTRANS_IDLE; }

Result<Rows> Conn::run(const Context& ctx, std::string_view sql, const std::vector<Param>* params) {
  if (ctx.done()) return fail(ctx.err());
  sentStatements.fetch_add(1, std::memory_order_relaxed);
  std::string text(sql);
  int sent;
  if (params) {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const Param& p : *params) {
      values.push_back(p.value ? p.value->data() : nullptr);
      lengths.push_back(p.value ? static_cast<int>(p.value->size()) : 0);
      formats.push_back(p.binary ? 1 : 0);
    }
    sent = PQsendQueryParams(c_, text.c_str(), static_cast<int>(params->size()), nullptr, values.data(), lengths.data(),
                             formats.data(), 0);
  } else {
    sent = PQsendQuery(c_, text.c_str());
  }
  if (!sent) return fail(hide(connError(c_, "cannot send a statement")));
  // Wait for the answer. A deadline that passes gives the connection up at once: a server out
  // of reach would never answer a cancel either. A cancelled context cancels the statement once,
  // and gives the connection up if the server has not ended it within the grace.
  std::optional<Context::Clock::time_point> cancelledAt;
  while (PQisBusy(c_)) {
    if (ctx.done()) {
      if (is(ctx.err(), ErrDeadlineExceeded)) {
        giveUp();
        return fail(wrap(ctx.err(), "the store did not answer in time").withAttr(kUnreachable, "1"));
      }
      if (!cancelledAt) {
        cancelAside(c_);
        cancelledAt = Context::Clock::now();
      } else if (Context::Clock::now() - *cancelledAt > kCancelGrace) {
        giveUp();
        return fail(wrap(ctx.err(), "the store did not end the statement in time").withAttr(kUnreachable, "1"));
      }
    }
    if (PQflush(c_) < 0) break;
    waitSocket(c_, false);
    if (!PQconsumeInput(c_)) break;
  }
  const bool cancelled = cancelledAt.has_value();
  PGresult* first = nullptr;
  std::optional<Error> error;
  while (PGresult* r = PQgetResult(c_)) {
    auto st = PQresultStatus(r);
    if (!error && (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR)) {
      error = resultError(r, c_);
    }
    if (first) PQclear(first);
    first = r;  // keep the last result's rows
  }
  if (!error && !first) error = connError(c_, "the store ended the conversation");
  if (error) {
    if (first) PQclear(first);
    if (PQstatus(c_) == CONNECTION_BAD) *error = error->withAttr(kUnreachable, "1");
    if (cancelled) return fail(join(ctx.err(), hide(*error)));
    return fail(hide(*error));
  }
  return Rows(first);
}

Error Conn::hide(const Error& err) const {
  if (hidden_.empty()) return err;
  std::string text = redact(err.text(), hidden_);
  if (text == err.text()) return err;
  Error out = Error::make(std::move(text));
  for (const char* key : {kState, kConstraint, kUnreachable}) {
    if (std::string v = err.attr(key); !v.empty()) out = out.withAttr(key, v);
  }
  return out;
}

Result<Rows> Conn::query(const Context& ctx, std::string_view sql, const std::vector<Param>& params) {
  return run(ctx, sql, &params);
}

Status Conn::script(const Context& ctx, std::string_view sql) {
  VESK_TRY(run(ctx, sql, nullptr));
  return {};
}

}  // namespace vesk::store
