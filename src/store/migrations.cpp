/*
 * Turns numbered SQL files into an ordered list, compares it with the rows of the migration table
 * and runs what is missing. LoadMigrations checks names and computes checksums, and Pending sets
 * them against the rows AppliedMigrations reads. Migrate does the reading, comparing and running
 * on one connection under the advisory lock. The record is read only once the lock is held, so a
 * second run waits and then sees the rows the first one added.
 */
#include "store/migrations.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/digest.h"
#include "base/text.h"
#include "envfile/envfile.h"
#include "store/locks.h"
#include "store/store.h"

namespace vesk::store {

namespace {

// ^(\d{4})-([a-z0-9-]+)\.sql$
bool migrationName(const std::string& file, int& number, std::string& name) {
  // The shortest name that passes has ten characters, such as "0001-a.sql". Testing the length
  // first keeps file[4] and the digit loop within the string.
  if (file.size() < 4 + 1 + 1 + 4 || !file.ends_with(".sql") || file[4] != '-') return false;
  number = 0;
  for (int i = 0; i < 4; ++i) {
    if (file[i] < '0' || file[i] > '9') return false;
    number = number * 10 + (file[i] - '0');
  }
  // Cuts the five characters in front and the four of ".sql": "0007-add-users.sql" has 18, so 9
  // remain from offset 5, "add-users".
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
    struct stat st {};
    // An entry that stat cannot examine is not skipped; its name is kept and the read below
    // decides.
    if (stat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    names.push_back(n);
  }
  closedir(d);
  // readdir promises no order; sorting makes the result, and the file a failure names, the same on
  // each run.
  std::sort(names.begin(), names.end());
  storage.clear();
  // Each EmbeddedFile only views a string in storage. Without the reserve, a growing vector would
  // move its strings, and a short one keeps its characters inside the object, so earlier views
  // would dangle. The caller must keep storage alive and unchanged for as long as it uses the
  // files.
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

Result<std::vector<Migration>> LoadMigrations(const std::vector<EmbeddedFile>& files, const std::string& dir) {
  std::vector<const EmbeddedFile*> sorted;
  for (const auto& f : files) sorted.push_back(&f);
  // Sorting pointers leaves the caller's list as it is and makes the first problem reported
  // independent of the order the files came in.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::map<int, std::string> seen;
  std::vector<Migration> out;
  for (const EmbeddedFile* f : sorted) {
    int number;
    std::string name;
    if (!migrationName(f->name, number, name))
      return fail(
          errorf("{}/{} is not a migration filename; it must be NNNN-what-it-does.sql, and a file in this "
                 "directory that is not a migration cannot be told apart from one that was misnamed",
                 dir, f->name));
    if (auto it = seen.find(number); it != seen.end())
      return fail(
          errorf("two migrations are numbered {:04}: {} and {}. Order is the whole guarantee, and two files "
                 "with one number have none",
                 number, it->second, f->name));
    seen[number] = f->name;
    if (trimSpace(f->bytes).empty())
      return fail(
          errorf("{} is empty. An empty migration records that something happened and changes nothing, which "
                 "is the one state that cannot be told from a mistake",
                 f->name));
    // The checksum covers the file's bytes untrimmed, so even a changed comment or blank line in a
    // migration that has run makes Pending report it.
    out.push_back({number, name, std::string(f->bytes), sha256Hex(f->bytes)});
  }
  std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.Number < b.Number; });
  return out;
}

Result<std::vector<Migration>> Pending(const std::vector<Migration>& migrations, const std::vector<Applied>& applied) {
  std::map<int, const Applied*> byNumber;
  int highest = 0;
  for (const auto& a : applied) {
    byNumber[a.Number] = &a;
    // The highest applied number splits the files without a row: with 1, 2 and 4 applied, file 3
    // is a problem and file 5 is pending. With nothing applied it stays 0 and every file is
    // pending.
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
  // Problems are collected over all files before failing, so one run shows them together, and a
  // single one withholds the whole pending list.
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
  // Creating the table on each call lets a new database read as an empty list instead of failing
  // on a missing table.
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
  // The lease is a local so that the connection stays held until the rows have been read.
  VESK_ASSIGN_OR_RETURN(Lease l, s.acquire(ctx));
  return AppliedMigrations(ctx, *l);
}

MigrateResult Migrate(const Context& ctx, Store& s, const std::vector<Migration>& migrations) {
  MigrateResult out;
  auto lease = s.acquire(ctx);
  if (!lease) {
    out.error = wrap(lease.error(), "cannot take the migration lock on {}", s.context());
    return out;
  }
  // The advisory lock belongs to this session, so all the work below stays on c.
  Conn& c = **lease;
  if (auto locked = advisoryLock(ctx, c, kMigrationLock); !locked) {
    out.error = wrap(locked.error(), "cannot take the migration lock on {}", s.context());
    return out;
  }
  // The early returns are kept inside a lambda so that the unlock after it runs whatever the
  // outcome.
  auto run = [&]() -> Status {
    auto applied = AppliedMigrations(ctx, c);
    if (!applied) return fail(wrap(applied.error(), "cannot create the migration record in {}", s.context()));
    VESK_ASSIGN_OR_RETURN(auto pending, Pending(migrations, *applied));
    for (const Migration& m : pending) {
      // Tells a failure of the migration's own SQL, which is reported with its number and name,
      // from one of the record insert or the transaction itself, which is passed on unchanged.
      bool scriptFailed = false;
      Status st = inTransaction(ctx, c, [&]() -> Status {
        // script sends the text without parameters, which lets one file hold several statements.
        if (auto r = c.script(ctx, m.SQL); !r) {
          scriptFailed = true;
          return r;
        }
        VESK_TRY(c.q(ctx, "insert into migration (number, name, checksum) values ($1, $2, $3)", m.Number, m.Name,
                     m.Checksum));
        return {};
      });
      if (!st) {
        if (scriptFailed)
          return fail(wrap(st.error(), "migration {:04}-{} failed, and nothing it did was kept", m.Number, m.Name));
        return st;
      }
      // Reached only when the transaction succeeded. With 5, 6 and 7 pending and 6 failing,
      // applied holds 5, the error tells of 6, and 7 is not tried.
      out.applied.push_back(m);
    }
    return {};
  };
  Status st = run();
  // Only a release that worked clears the mark; otherwise the lease's end releases every lock
  // of the session, or closes the connection.
  if (advisoryUnlock(c, kMigrationLock)) c.holdsLocks = false;
  if (!st) out.error = st.error();
  return out;
}

}  // namespace vesk::store
