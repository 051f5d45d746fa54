/*
 * Opens a context's store from its environment settings, lends out pooled connections, and brings
 * the database schema up to date. Store::acquire reuses an idle connection or opens one, and the
 * Lease it returns hands it back through giveBack; the idle list, the count out_ and the closed_
 * flag are shared under mu_. Migrations go from filesIn through LoadMigrations, which checks and
 * orders them, to Migrate, which takes an advisory lock, compares them with the database's record
 * and runs what Pending returns. Each script and its record row are committed in one transaction.
 */
#include "store/store.h"

#include <dirent.h>
#include <libpq-fe.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "base/text.h"
#include "envfile/envfile.h"
#include "secrets/codec.h"

namespace vesk::store {

using namespace std::chrono_literals;

// --- settings ---

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return s;
}

bool usableContextName(const std::string& name) {
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

}  // namespace

// The string comes from one of two places, and having both or neither is an error rather than a
// choice. The port variable is applied last, to whichever string was found.
Result<Settings> settingsFor(const std::string& name, std::ostream* warn) {
  const std::string plainVar = "VESK_STORE_" + upper(name);
  const std::string fileVar = plainVar + "_FILE";
  const std::string portVar = plainVar + "_PORT";
  std::string plain(trimSpace(envfile::getenvOr(plainVar)));
  std::string path(trimSpace(envfile::getenvOr(fileVar)));
  Settings s;
  if (!plain.empty() && !path.empty()) {
    return fail(errorf(
        "this process has both {} and {}, and they may name different databases. Exactly one of them says where the "
        "{} store's connection settings come from — unset whichever is not the one you meant; picking one here "
        "would leave the other looking like the one in force",
        plainVar, fileVar, name));
  }
  if (!path.empty()) {
    auto content = envfile::readFile(path);
    if (!content)
      return fail(wrap(content.error(), "{} names {} as where the {} store's connection settings are, and it cannot be read",
                       fileVar, path, name));
    std::string v = std::move(*content);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.pop_back();
    if (v.empty())
      return fail(errorf("{} names {} as where the {} store's connection settings are, and that file holds nothing. "
                         "Write the connection string into it, or unset {} and set {} instead",
                         fileVar, path, name, fileVar, plainVar));
    s.conninfo = std::move(v);
    s.source = fmt::format("{} ({})", fileVar, path);
  } else if (!plain.empty()) {
    s.conninfo = plain;
    s.source = plainVar;
  } else {
    return fail(errorf("this process has neither {} nor {}, so it was not granted the {} store. A context reaches only "
                       "the store it exclusively owns (ulvert/hq ADR 0008), so this is either the wrong context or a "
                       "missing grant — it is never something to work around by reusing another context's connection",
                       plainVar, fileVar, name));
  }
  VESK_ASSIGN_OR_RETURN(std::string port, envfile::Port(plainVar, warn));
  if (port.empty()) return s;
  auto placed = envfile::WithPort(s.conninfo, port);
  if (!placed)
    return fail(wrap(placed.error(),
                     "{} says this machine put the {} store on port {}, and the connection settings in {} could not "
                     "be read as something with a port in them",
                     portVar, name, port, s.source));
  s.conninfo = std::move(*placed);
  s.source = fmt::format("{}, on port {} as {} says", s.source, port, portVar);
  return s;
}

// --- the pool ---

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // What this lease holds goes back to its own store first, since store_ is about to be
    // overwritten. Clearing o.store_ leaves the source lease with nothing to give back.
    release();
    store_ = o.store_;
    conn_ = std::move(o.conn_);
    o.store_ = nullptr;
  }
  return *this;
}

Lease::~Lease() { release(); }

// store_ is a plain pointer that giveBack is called on, so a store must outlive the leases it has
// lent. A repeated call finds no store and does nothing.
void Lease::release() {
  if (store_ && conn_) store_->giveBack(std::move(conn_));
  store_ = nullptr;
}

Store::~Store() { Close(); }

Result<std::unique_ptr<Store>> Store::Open(const Context& ctx, const std::string& name, std::ostream* warn) {
  if (!usableContextName(name))
    return fail(errorf("{} is not a usable context name: it becomes an environment variable and a database name, so it "
                       "must be lower-case letters and digits, starting with a letter",
                       quote(name)));
  VESK_ASSIGN_OR_RETURN(Settings settings, settingsFor(name, warn));
  return OpenWith(name, std::move(settings));
}

// Parses the string only to refuse an unreadable one early; no connection is made until acquire is
// called.
Result<std::unique_ptr<Store>> Store::OpenWith(const std::string& name, Settings settings) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(settings.conninfo.c_str(), &err);
  if (err) PQfreemem(err);  // it may quote the password: never passed on
  if (!opts)
    return fail(errorf("the connection settings in {} could not be read; the value is not quoted here because it "
                       "carries a password",
                       settings.source));
  PQconninfoFree(opts);
  return std::unique_ptr<Store>(new Store(name, std::move(settings)));
}

// The connection returned last is lent first. With none idle, a place is reserved in out_ and the
// connection is opened outside the mutex, so a slow server does not hold up callers who return or
// borrow others. If connecting fails, the place is freed again and a waiter woken.
Result<Lease> Store::acquire(const Context& ctx) {
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return fail(errorf("the {} store is closed", name_));
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        ++out_;
        return Lease(this, std::move(c));
      }
      if (out_ < maxConns) {
        ++out_;
        break;
      }
      if (ctx.done()) return fail(ctx.err());
      cv_.wait_for(lock, 100ms);
    }
  }
  auto c = Conn::connect(ctx, settings_.conninfo);
  if (!c) {
    std::lock_guard lock(mu_);
    --out_;
    cv_.notify_one();
    return fail(c.error());
  }
  return Lease(this, std::move(*c));
}

void Store::giveBack(std::unique_ptr<Conn> c) {
  if (c->holdsLocks && !c->bad()) {
    (void)c->query(Context::background().withTimeout(10s), "select pg_advisory_unlock_all()");
    c->holdsLocks = false;
  }
  std::lock_guard lock(mu_);
  // The place is freed whether or not the connection is kept. One still inside a transaction is
  // not reusable, so it is dropped instead of going to the next borrower.
  --out_;
  if (!closed_ && c->reusable()) idle_.push_back(std::move(c));
  cv_.notify_one();
}

void Store::Close() {
  std::vector<std::unique_ptr<Conn>> gone;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    gone.swap(idle_);
  }
  cv_.notify_all();
}

Result<Rows> Store::query(const Context& ctx, std::string_view sql, const std::vector<Param>& params) {
  VESK_ASSIGN_OR_RETURN(Lease l, acquire(ctx));
  return l->query(ctx, sql, params);
}

Status inTransaction(const Context& ctx, Conn& c, const std::function<Status()>& fn) {
  VESK_TRY(c.script(ctx, "begin"));
  Status s = fn();
  if (s) s = c.script(ctx, "commit");
  if (!s) {
    (void)c.script(ctx.detached().withTimeout(10s), "rollback");
    return s;
  }
  return {};
}

// fn must work on the Conn it is given: a call to Store::query inside it would borrow another
// connection and run outside the transaction.
Status Store::tx(const Context& ctx, const std::function<Status(Conn&)>& fn) {
  VESK_ASSIGN_OR_RETURN(Lease l, acquire(ctx));
  Conn& c = *l;
  return inTransaction(ctx, c, [&] { return fn(c); });
}

Status Store::Ready(const Context& ctx, std::chrono::nanoseconds within) {
  auto deadline = Context::Clock::now() + within;
  for (;;) {
    // Each try gets at least a second, even near or past the deadline, so with within at zero one
    // real attempt is still made.
    Context attempt = ctx.withDeadline(std::max(deadline, Context::Clock::now() + 1s));
    auto r = query(attempt, "select 1");
    if (r) return {};
    if (ctx.done()) return fail(join(ctx.err(), r.error()));
    if (Context::Clock::now() >= deadline)
      return fail(wrap(r.error(), "the {} store did not answer within {}", name_, formatDuration(within)));
    if (!ctx.sleepFor(250ms)) return fail(join(ctx.err(), r.error()));
  }
}

// The flag is set before the statement is sent: if the call fails midway the server may still have
// granted the lock, and the flag is what makes giveBack release it. The lock belongs to the
// session, so it has to be released on this same connection.
Status advisoryLock(const Context& ctx, Conn& c, int64_t key) {
  c.holdsLocks = true;
  VESK_TRY(c.q(ctx, "select pg_advisory_lock($1)", std::to_string(key)));
  return {};
}

// False means another session holds the key. holdsLocks stays set even then, which costs no more
// than an extra unlock statement when the connection is returned.
Result<bool> tryAdvisoryLock(const Context& ctx, Conn& c, int64_t key) {
  c.holdsLocks = true;
  VESK_ASSIGN_OR_RETURN(Rows r, c.q(ctx, "select pg_try_advisory_lock($1)", std::to_string(key)));
  return r.boolean(0, 0);
}

// Runs on a background context with 10 seconds of its own, so a caller whose ctx has ended can
// still release the lock. holdsLocks is left alone, as other keys may be held.
Status advisoryUnlock(Conn& c, int64_t key) {
  VESK_TRY(c.q(Context::background().withTimeout(10s), "select pg_advisory_unlock($1)", std::to_string(key)));
  return {};
}

// --- migrations ---


namespace {

// ^(\d{4})-([a-z0-9-]+)\.sql$
bool migrationName(const std::string& file, int& number, std::string& name) {
  // The shortest name is ten bytes, "0001-a.sql", and checking the length first keeps file[4] in
  // range.
  if (file.size() < 4 + 1 + 1 + 4 || !file.ends_with(".sql") || file[4] != '-') return false;
  number = 0;
  for (int i = 0; i < 4; ++i) {
    if (file[i] < '0' || file[i] > '9') return false;
    number = number * 10 + (file[i] - '0');
  }
  // Cuts five bytes in front and four behind: "0007-add-users.sql" has 18, which leaves the nine
  // of "add-users".
  name = file.substr(5, file.size() - 5 - 4);
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

Result<std::vector<EmbeddedFile>> filesIn(const std::string& dir, std::vector<std::string>& storage) {
  DIR* d = opendir(dir.c_str());
  if (!d) return fail(errorf("cannot read the migrations in {}: {}", dir, std::strerror(errno)));
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st{};
    // An entry that stat cannot examine is kept, so that reading it fails and is reported instead
    // of a migration silently going missing.
    if (stat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  storage.clear();
  // With the room reserved, push_back moves no string already stored, so the texts handed to files
  // keep their place.
  storage.reserve(names.size());
  std::vector<EmbeddedFile> files;
  for (const auto& n : names) {
    auto content = envfile::readFile(dir + "/" + n);
    if (!content) return fail(wrap(content.error(), "cannot read the migrations in {}", dir));
    storage.push_back(std::move(*content));
    files.push_back({n, storage.back()});
  }
  return files;
}

// Every file has to be a valid migration, or nothing is returned. The checksum covers the exact
// bytes, so even a space added at the end of a file that has run counts as a change in Pending.
Result<std::vector<Migration>> LoadMigrations(const std::vector<EmbeddedFile>& files, const std::string& dir) {
  std::vector<const EmbeddedFile*> sorted;
  for (const auto& f : files) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::map<int, std::string> seen;
  std::vector<Migration> out;
  for (const EmbeddedFile* f : sorted) {
    int number;
    std::string name;
    if (!migrationName(f->name, number, name))
      return fail(errorf("{}/{} is not a migration filename; it must be NNNN-what-it-does.sql, and a file in this "
                         "directory that is not a migration cannot be told apart from one that was misnamed",
                         dir, f->name));
    if (auto it = seen.find(number); it != seen.end())
      return fail(errorf("two migrations are numbered {:04}: {} and {}. Order is the whole guarantee, and two files "
                         "with one number have none",
                         number, it->second, f->name));
    seen[number] = f->name;
    if (trimSpace(f->bytes).empty())
      return fail(errorf("{} is empty. An empty migration records that something happened and changes nothing, which "
                         "is the one state that cannot be told from a mistake",
                         f->name));
    out.push_back({number, name, std::string(f->bytes), secrets::sha256Hex(f->bytes)});
  }
  std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.Number < b.Number; });
  return out;
}

// With 1, 2 and 4 applied, file 5 is pending, file 3 is a problem because it lies below the
// highest, and file 2 passes if its checksum still matches. Problems are gathered rather than
// returned at the first, so one run names them all.
Result<std::vector<Migration>> Pending(const std::vector<Migration>& migrations, const std::vector<Applied>& applied) {
  std::map<int, const Applied*> byNumber;
  int highest = 0;
  for (const auto& a : applied) {
    byNumber[a.Number] = &a;
    highest = std::max(highest, a.Number);
  }
  std::vector<std::string> problems;
  std::vector<Migration> pending;
  for (const auto& m : migrations) {
    auto it = byNumber.find(m.Number);
    if (it != byNumber.end()) {
      if (it->second->Checksum != m.Checksum)
        problems.push_back(fmt::format(
            "migration {:04}-{} ran against this database, and the file has changed since. The database holds what the "
            "old file said and nothing holds the difference. A migration that has run is finished — write a new one",
            m.Number, m.Name));
    } else if (m.Number < highest) {
      problems.push_back(fmt::format(
          "migration {:04}-{} has never run, but {:04} has. This is usually two branches taking the same next number. "
          "Applying it now would run this schema in an order that was never tested — renumber it above {:04}",
          m.Number, m.Name, highest, highest));
    } else {
      pending.push_back(m);
    }
  }
  if (!problems.empty()) {
    std::string text = "this database and these migrations disagree:";
    for (const auto& p : problems) text += "\n  - " + p;
    return fail(Error::make(std::move(text)));
  }
  return pending;
}

namespace {

constexpr const char* kCreateRecord =
    "create table if not exists migration (\n"
    "  number integer primary key,\n"
    "  name text not null,\n"
    "  checksum text not null,\n"
    "  applied timestamptz not null default now()\n"
    ")";

}  // namespace

Result<std::vector<Applied>> AppliedMigrations(const Context& ctx, Conn& c) {
  // Creating the table first lets a new database answer with an empty list instead of an error.
  VESK_TRY(c.q(ctx, kCreateRecord));
  VESK_ASSIGN_OR_RETURN(Rows r, c.q(ctx, "select number, name, checksum from migration order by number"));
  std::vector<Applied> out;
  for (int i = 0; i < r.size(); ++i) {
    VESK_ASSIGN_OR_RETURN(int64_t n, r.integer(i, 0));
    out.push_back({static_cast<int>(n), r.text(i, 1), r.text(i, 2)});
  }
  return out;
}

Result<std::vector<Applied>> AppliedMigrations(const Context& ctx, Store& s) {
  VESK_ASSIGN_OR_RETURN(Lease l, s.acquire(ctx));
  return AppliedMigrations(ctx, *l);
}

// The lock is taken before the record is read, so a second process waits and then finds the first
// one's work recorded instead of running it again. On failure out.applied still lists the
// migrations committed before it.
MigrateResult Migrate(const Context& ctx, Store& s, const std::vector<Migration>& migrations) {
  MigrateResult out;
  auto lease = s.acquire(ctx);
  if (!lease) {
    out.error = wrap(lease.error(), "cannot take the migration lock on {}", s.context());
    return out;
  }
  Conn& c = **lease;
  if (auto locked = advisoryLock(ctx, c, kMigrationLock); !locked) {
    out.error = wrap(locked.error(), "cannot take the migration lock on {}", s.context());
    return out;
  }
  // A lambda, so that each early return inside it still reaches the unlock below.
  auto run = [&]() -> Status {
    auto applied = AppliedMigrations(ctx, c);
    if (!applied) return fail(wrap(applied.error(), "cannot create the migration record in {}", s.context()));
    VESK_ASSIGN_OR_RETURN(auto pending, Pending(migrations, *applied));
    for (const Migration& m : pending) {
      bool scriptFailed = false;
      // Script and record row commit together, so neither is kept without the other. This holds
      // only while the script has no commit or rollback of its own, which would end the
      // transaction early.
      Status st = inTransaction(ctx, c, [&]() -> Status {
        if (auto r = c.script(ctx, m.SQL); !r) {
          scriptFailed = true;
          return r;
        }
        VESK_TRY(c.q(ctx, "insert into migration (number, name, checksum) values ($1, $2, $3)", m.Number, m.Name,
                     m.Checksum));
        return {};
      });
      if (!st) {
        // Tells a script that failed from trouble with the begin, the insert or the commit, whose
        // error goes back as it is.
        if (scriptFailed)
          return fail(wrap(st.error(), "migration {:04}-{} failed, and nothing it did was kept", m.Number, m.Name));
        return st;
      }
      out.applied.push_back(m);
    }
    return {};
  };
  Status st = run();
  (void)advisoryUnlock(c, kMigrationLock);
  c.holdsLocks = false;
  if (!st) out.error = st.error();
  return out;
}

}  // namespace vesk::store
