/*
 * Lends out a store's PostgreSQL connections and runs queries and transactions on them. Opening a
 * store checks its connection string without connecting; acquire connects when nothing idle is
 * left. A Lease shares the Pool with its Store, so it may outlive the store and still hand its
 * connection back through giveBack. The idle list, the count of connections out and the closed
 * flag are guarded by the pool's mutex, while connecting, unlocking and querying happen outside
 * it.
 */
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <ostream>

#include <libpq-fe.h>

#include "base/text.h"
#include "store/store.h"

namespace vesk::store {

using namespace std::chrono_literals;

namespace {

// The limits stores opened now get.
std::mutex processLimitsMu;
Limits processLimits;

}  // namespace

// Swaps the process-wide limits and keeps the old ones for the destructor. Stores built earlier
// keep the limits they copied. Scopes must end in reverse order: if A is opened, then B, and A
// ends first, B's destructor puts A's limits back in force.
LimitsScope::LimitsScope(const Limits& limits) {
  std::lock_guard lock(processLimitsMu);
  previous_ = processLimits;
  processLimits = limits;
}

LimitsScope::~LimitsScope() {
  std::lock_guard lock(processLimitsMu);
  processLimits = previous_;
}

namespace detail {

// The pool a store and its leases share; it lives until the last of them is gone.
struct Pool {
  std::string conninfo;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Conn>> idle;
  std::size_t out = 0;
  bool closed = false;

  // Takes back a connection. One still holding advisory locks is released of them first, and
  // closed when that fails: a pooled connection never carries a lock to its next borrower.
  void giveBack(std::unique_ptr<Conn> c) {
    bool keep = c->reusable();
    // Unlocking talks to the server, so it is done before mu is taken and other borrowers need not
    // wait for it. reusable() is asked again afterwards, since the exchange may have cost the
    // connection.
    if (keep && c->holdsLocks) keep = advisoryUnlockAll(*c).has_value() && c->reusable();
    std::lock_guard lock(mu);
    --out;
    if (!closed && keep) idle.push_back(std::move(c));
    cv.notify_one();
  }
};

}  // namespace detail

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Lease::~Lease() { release(); }

// A second call does nothing, as both members are null after the first. pool_ is dropped only
// after giveBack, because this lease may be the pool's last owner.
void Lease::release() {
  if (pool_ && conn_) pool_->giveBack(std::move(conn_));
  pool_.reset();
  conn_.reset();
}

Store::Store(std::string name, Settings settings) : name_(std::move(name)), pool_(std::make_shared<detail::Pool>()) {
  pool_->conninfo = std::move(settings.conninfo);
  std::lock_guard lock(processLimitsMu);
  limits = processLimits;
}

Store::~Store() { Close(); }

Result<std::unique_ptr<Store>> Store::Open(const Context& ctx, const std::string& name, std::ostream* warn) {
  if (!usableContextName(name))
    return fail(
        errorf("{} is not a usable context name: it becomes an environment variable and a database name, so it "
               "must be lower-case letters and digits, starting with a letter",
               quote(name)));
  VESK_ASSIGN_OR_RETURN(Settings settings, settingsFor(name, warn));
  return OpenWith(name, std::move(settings));
}

Result<std::unique_ptr<Store>> Store::OpenWith(const std::string& name, Settings settings) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(settings.conninfo.c_str(), &err);
  if (err) PQfreemem(err);  // it may quote the password: never passed on
  if (!opts)
    return fail(
        errorf("the connection settings in {} could not be read; the value is not quoted here because it "
               "carries a password",
               settings.source));
  PQconninfoFree(opts);
  return std::unique_ptr<Store>(new Store(name, std::move(settings)));
}

Result<Lease> Store::acquire(const Context& ctx) {
  detail::Pool& p = *pool_;
  {
    std::unique_lock lock(p.mu);
    for (;;) {
      if (p.closed) return fail(errorf("the {} store is closed", name_));
      if (!p.idle.empty()) {
        auto c = std::move(p.idle.back());
        p.idle.pop_back();
        ++p.out;
        return Lease(pool_, std::move(c));
      }
      // out counts connections lent or being opened, and a new one is opened only when idle is
      // empty, so lent and idle together stay within an unchanged maxConns. The place is taken
      // before the mutex is released, or two callers could both claim the last one.
      if (p.out < maxConns) {
        ++p.out;
        break;
      }
      if (ctx.done()) return fail(ctx.err());
      // giveBack, Close and a failed connect signal cv, but the end of ctx does not; the 100 ms
      // limit lets the loop notice it.
      p.cv.wait_for(lock, 100ms);
    }
  }
  auto c = Conn::connect(ctx, p.conninfo, limits);
  if (!c) {
    std::lock_guard lock(p.mu);
    --p.out;
    p.cv.notify_one();
    return fail(c.error());
  }
  return Lease(pool_, std::move(*c));
}

void Store::Close() {
  // Declared outside the locked block so that the idle connections are destroyed after the mutex
  // is released. Leases still out are dropped by giveBack, which sees closed set.
  std::vector<std::unique_ptr<Conn>> gone;
  {
    std::lock_guard lock(pool_->mu);
    pool_->closed = true;
    gone.swap(pool_->idle);
  }
  pool_->cv.notify_all();
}

Result<Rows> Store::query(const Context& ctx, std::string_view sql, const std::vector<Param>& params) {
  VESK_ASSIGN_OR_RETURN(Lease l, acquire(ctx));
  return l->query(ctx, sql, params);
}

// A failure of fn or of the commit leads to a rollback, and that first error is what the caller
// gets. The rollback runs on a detached context with 10 seconds of its own, so a cancelled ctx
// does not keep it from being sent.
Status inTransaction(const Context& ctx, Conn& c, const std::function<Status()>& fn) {
  VESK_TRY(c.script(ctx, "begin"));
  Status s = fn();
  if (s) s = c.script(ctx, "commit");
  if (!s) {
    // A connection given up cannot be rolled back on; closing it ends the transaction.
    if (!c.bad()) (void)c.script(ctx.detached().withTimeout(10s), "rollback");
    return s;
  }
  return {};
}

Status Store::tx(const Context& ctx, const std::function<Status(Conn&)>& fn) {
  VESK_ASSIGN_OR_RETURN(Lease l, acquire(ctx));
  Conn& c = *l;
  return inTransaction(ctx, c, [&] { return fn(c); });
}

namespace {

// The refusal waiting cannot mend, what it is and what fixes it, as one sentence.
Error unmendable(const std::string& context, const std::string& what, const Error& cause) {
  std::string variable = "VESK_STORE_";
  for (char c : context) variable += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (what == "database") {
    return wrap(cause,
                "the {} store's database does not exist, and waiting will not make one: create it (createdb, as "
                "the operator's guide says), then run `migrate`",
                context);
  }
  if (what == "role") {
    return wrap(cause,
                "the {} store has no role of the name {} gives, and waiting will not make one: create it "
                "(createuser), or name one that exists",
                context, variable);
  }
  return wrap(cause,
              "the {} store refuses the user and password {} gives, and waiting will not change that: correct "
              "them there, or let that user in (pg_hba.conf)",
              context, variable);
}

}  // namespace

Status Store::Ready(const Context& ctx, std::chrono::nanoseconds within, std::ostream* waiting) {
  auto deadline = Context::Clock::now() + within;
  bool said = false;
  for (;;) {
    Context attempt = ctx.withDeadline(std::max(deadline, Context::Clock::now() + 1s));
    auto r = query(attempt, "select 1");
    if (r) return {};
    if (ctx.done()) return fail(join(ctx.err(), r.error()));
    if (std::string what = Unmendable(r.error()); !what.empty()) return fail(unmendable(name_, what, r.error()));
    if (Context::Clock::now() >= deadline)
      return fail(wrap(r.error(), "the {} store did not answer within {}", name_, formatDuration(within)));
    if (waiting && !said) {
      *waiting << "waiting for the " << name_ << " store…" << std::endl;
      said = true;
    }
    if (!ctx.sleepFor(250ms)) return fail(join(ctx.err(), r.error()));
  }
}

}  // namespace vesk::store
