// Migrations: loading, deciding what runs, running under the lock, and the migrate command.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <sstream>

#include "db/process.h"
#include "db/testdb.h"
#include "identity/identity.h"
#include "inventory/inventory.h"
#include "licences/licences.h"
#include "store/store.h"

namespace vesk::store {
namespace {

using testsupport::EnvGuard;
using testsupport::TestDatabase;

// Checks migrations at three levels: LoadMigrations turning files into an ordered list, Migrate
// running that list against a scratch database, and the controller binary migrating the inventory,
// identity and licences stores in turn. Small made-up migrations stand for the real ones in the
// Migrate tests, so that a body can be changed or made to fail. The command tests run the embedded
// sets through a shell and read what is printed. The migration table in each database ties these
// together, since a later run decides from it what is left to do.
std::vector<Migration> load(const std::vector<EmbeddedFile>& files) {
  auto m = LoadMigrations(files, "migrations");
  EXPECT_TRUE(m) << (m ? "" : m.error().text());
  return m ? *m : std::vector<Migration>{};
}

// Each case is refused with its exact message. Three digits or a capital letter already spoil a
// filename, and a body of nothing but whitespace counts as empty. The duplicate pair is given as b
// then a but reported as a then b, so the message does not depend on the order of the input.
TEST(Migrations, LoadingRefusesWhatCannotBeToldApartFromAMistake) {
  struct Case {
    std::vector<EmbeddedFile> files;
    std::string want;
  } cases[] = {
      {{{"0001-nodes.sql", "create table a ();"}, {"notes.txt", "x"}},
       "migrations/notes.txt is not a migration filename; it must be NNNN-what-it-does.sql, and a file in this "
       "directory that is not a migration cannot be told apart from one that was misnamed"},
      {{{"001-nodes.sql", "x"}},
       "migrations/001-nodes.sql is not a migration filename; it must be "
       "NNNN-what-it-does.sql, and a file in this directory that is not a migration cannot "
       "be told apart from one that was misnamed"},
      {{{"0001-Nodes.sql", "x"}},
       "migrations/0001-Nodes.sql is not a migration filename; it must be "
       "NNNN-what-it-does.sql, and a file in this directory that is not a migration cannot "
       "be told apart from one that was misnamed"},
      {{{"0002-b.sql", "x"}, {"0002-a.sql", "y"}},
       "two migrations are numbered 0002: 0002-a.sql and 0002-b.sql. Order is the whole guarantee, and two files "
       "with one number have none"},
      {{{"0001-a.sql", " \n\t"}},
       "0001-a.sql is empty. An empty migration records that something happened and "
       "changes nothing, which is the one state that cannot be told from a mistake"},
  };
  for (const auto& c : cases) {
    auto m = LoadMigrations(c.files, "migrations");
    ASSERT_FALSE(m) << c.want;
    EXPECT_EQ(m.error().text(), c.want);
  }
  // Given out of order, the files come back sorted by number. The jump from 2 to 10 is accepted,
  // because loading objects to duplicates and not to gaps.
  auto m = load({{"0010-later.sql", "b"}, {"0002-two-words.sql", "a"}});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].Number, 2);
  EXPECT_EQ(m[0].Name, "two-words");
  // This is the SHA-256 of the single letter a, the whole body of 0002, so neither the filename
  // nor the number goes into the checksum.
  EXPECT_EQ(m[0].Checksum, "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
}

TEST(Migrations, EmbeddedFilesKeepTheirNamesAndCount) {
  struct Case {
    // A plain function pointer, so that the three contexts' Migrations functions can share one
    // loop.
    Result<std::vector<Migration>> (*load)();
    std::size_t count;
    std::string first;
  } cases[] = {{inventory::Migrations, 43, "nodes"},
               {identity::Migrations, 3, "signing-key"},
               {licences::Migrations, 3, "a-licence-is-a-named-thing"}};
  for (const auto& c : cases) {
    auto m = c.load();
    ASSERT_TRUE(m) << m.error().text();
    ASSERT_EQ(m->size(), c.count);
    EXPECT_EQ(m->front().Name, c.first);
    // Loading alone would allow gaps, so this pins the embedded sets to an unbroken run from 1:
    // the 43 inventory files must be numbered 1 to 43. Adding a migration means raising the count
    // above.
    for (std::size_t i = 0; i < m->size(); ++i) EXPECT_EQ((*m)[i].Number, static_cast<int>(i + 1));
  }
}

// Only the body of 0002 can be replaced. Its number and name stay the same, so a different body
// looks like an edited file and not like a new migration.
std::vector<EmbeddedFile> three(std::string_view second = "create table b (n int);") {
  return {{"0001-a.sql", "create table a (n int);"}, {"0002-b.sql", second}, {"0003-c.sql", "create table c (n int);"}};
}

TEST(Migrations, ARunIsRecordedAndAnythingThatDisagreesIsRefusedWithNothingRun) {
  VESK_NEEDS_POSTGRES();
  auto db = TestDatabase::empty();
  auto s = db->open();
  Context ctx = Context::background();

  auto first = Migrate(ctx, *s, load(three()));
  ASSERT_FALSE(first.error) << first.error->text();
  EXPECT_EQ(first.applied.size(), 3u);
  // The same files give the same checksums, so the second run has nothing to do and reports no
  // error.
  auto again = Migrate(ctx, *s, load(three()));
  EXPECT_FALSE(again.error);
  EXPECT_TRUE(again.applied.empty());
  EXPECT_EQ(db->exec("select count(*) from migration").text(0, 0), "3");

  // A changed 0002 and a new 0004: the change is listed and 0004 does not run.
  auto files = three("create table b (n bigint);");
  // 0004 is valid and new, and would run if the changed 0002 did not stop the whole run.
  files.push_back({"0004-d.sql", "create table d (n int);"});
  auto changed = Migrate(ctx, *s, load(files));
  ASSERT_TRUE(changed.error);
  EXPECT_EQ(changed.error->text(),
            "this database and these migrations disagree:\n  - migration 0002-b ran against this database, and the "
            "file has changed since. The database holds what the old file said and nothing holds the difference. A "
            "migration that has run is finished — write a new one");
  EXPECT_TRUE(changed.applied.empty());
  // The table itself is looked for, because an empty applied list alone would not show that 0004
  // left the database untouched.
  EXPECT_EQ(db->exec("select count(*) from pg_tables where tablename = 'd'").text(0, 0), "0");

  // A record holding 0001 and 0003 only, and a changed 0001: both problems, in file order.
  db->exec("delete from migration where number = 2");
  auto both = three();
  both[0].bytes = "create table a (n text);";
  auto gap = Migrate(ctx, *s, load(both));
  ASSERT_TRUE(gap.error);
  // Both problems are listed in one error, so checking does not stop at the first. A file that has
  // not run is refused when a higher number has: here 0002 is below 0003, while 0004 above was not
  // itself a problem.
  EXPECT_EQ(gap.error->text(),
            "this database and these migrations disagree:\n"
            "  - migration 0001-a ran against this database, and the file has changed since. The database holds what "
            "the old file said and nothing holds the difference. A migration that has run is finished — write a new "
            "one\n"
            "  - migration 0002-b has never run, but 0003 has. This is usually two branches taking the same next "
            "number. Applying it now would run this schema in an order that was never tested — renumber it above 0003");
}

TEST(Migrations, AFailedMigrationKeepsNothingOfItselfAndEarlierOnesStay) {
  VESK_NEEDS_POSTGRES();
  auto db = TestDatabase::empty();
  auto s = db->open();
  // The first statement of 0002 succeeds and the second fails because there is no table nowhere,
  // so table b exists for a moment and has to be rolled back.
  auto files = three("create table b (n int); insert into nowhere values (1);");
  auto r = Migrate(Context::background(), *s, load(files));
  ASSERT_TRUE(r.error);
  // Only the start is compared, since the rest is the reason for the failure and is not pinned
  // here.
  EXPECT_TRUE(r.error->text().starts_with("migration 0002-b failed, and nothing it did was kept: ")) << r.error->text();
  // applied is filled in even when error is set: it names what was committed before the failure,
  // here just 0001.
  ASSERT_EQ(r.applied.size(), 1u);
  EXPECT_EQ(r.applied[0].Number, 1);
  // Neither the failed 0002 nor 0003 after it is recorded, so the run stopped at the failure.
  EXPECT_EQ(db->exec("select string_agg(number::text, ',') from migration").text(0, 0), "1");
  EXPECT_EQ(db->exec("select count(*) from pg_tables where tablename = 'b'").text(0, 0), "0");
  // pg_locks covers the whole server, so the query is narrowed to this database to leave out
  // advisory locks held in others. The store s is still open here, so the lock must have been
  // released by Migrate and not by a closing connection.
  EXPECT_EQ(db->exec("select count(*) from pg_locks where locktype = 'advisory' and database = "
                     "(select oid from pg_database where datname = current_database())")
                .text(0, 0),
            "0")
      << "the migration lock is released on the way out";
}

using testsupport::Outcome;

// Runs the controller binary with the stores pointed at the given databases.
Outcome controller(const std::string& args, const TestDatabase& inv, const TestDatabase& id, const TestDatabase& lic) {
  // The _FILE form of the inventory setting is removed so that one inherited from the environment
  // cannot compete with the value given here. Connection strings are quoted for the shell, but
  // args is not, so the shell splits it into separate words.
  return testsupport::runShell(
      "env -u VESK_STORE_INVENTORY_FILE VESK_STORE_INVENTORY=" + testsupport::shellQuote(inv.conninfo()) +
      " VESK_STORE_IDENTITY=" + testsupport::shellQuote(id.conninfo()) +
      " VESK_STORE_LICENCES=" + testsupport::shellQuote(lic.conninfo()) + " " + VESK_CONTROLLER_BINARY + " " + args);
}

// getline drops each newline and yields no empty entry after the last one, so back() in the tests
// is the last line printed.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(MigrateCommand, FreshThenAlreadyUpToDate) {
  VESK_NEEDS_POSTGRES();
  auto inv = TestDatabase::empty(), id = TestDatabase::empty(), lic = TestDatabase::empty();
  auto first = controller("migrate", *inv, *id, *lic);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  auto got = lines(first.out);
  auto all = inventory::Migrations().value();
  ASSERT_GE(got.size(), 46u);
  // Expected lines are built from the embedded list, in order, with the number padded to four
  // digits as in the filenames.
  for (std::size_t i = 0; i < all.size(); ++i)
    EXPECT_EQ(got[i], fmt::format("inventory: applied {:04}-{}", all[i].Number, all[i].Name));
  EXPECT_EQ(got[all.size()], "identity: applied 0001-signing-key");
  EXPECT_EQ(got[all.size() + 3], "licences: applied 0001-a-licence-is-a-named-thing");
  EXPECT_EQ(got.back(), "seeded 14 seat(s)");

  // migrate ignores extra words, so this behaves as a plain second run.
  auto second = controller("migrate and extra words", *inv, *id, *lic);
  ASSERT_EQ(second.status, 0) << second.err;
  auto again = lines(second.out);
  ASSERT_GE(again.size(), 3u);
  EXPECT_EQ(again[0], fmt::format("inventory: already up to date — {} migration(s)", all.size()));
  EXPECT_EQ(again[1], "identity: already up to date — 3 migration(s)");
  EXPECT_EQ(again[2], "licences: already up to date — 3 migration(s)");
  // Seeding runs again even with no migration to apply, but the 14 seats are already there and
  // none is added.
  EXPECT_EQ(again.back(), "seeded 0 seat(s)");
}

TEST(MigrateCommand, TwoAtOnceSerialiseAndEachMigrationRunsOnce) {
  VESK_NEEDS_POSTGRES();
  auto inv = TestDatabase::empty(), id = TestDatabase::empty(), lic = TestDatabase::empty();
  // launch::async forces a thread for each call, so the two processes can overlap; the default
  // policy could put off the second until get.
  auto a = std::async(std::launch::async, [&] { return controller("migrate", *inv, *id, *lic); });
  auto b = std::async(std::launch::async, [&] { return controller("migrate", *inv, *id, *lic); });
  Outcome ra = a.get(), rb = b.get();
  ASSERT_EQ(ra.status, 0) << ra.err;
  ASSERT_EQ(rb.status, 0) << rb.err;
  // A multiset keeps repeats, so a migration applied by both processes would be counted twice.
  // Which process applied which line is left open, because either may get the lock first.
  std::multiset<std::string> applied;
  for (const auto& o : {ra, rb})
    for (const auto& l : lines(o.out))
      if (l.find(": applied ") != std::string::npos) applied.insert(l);
  std::set<std::string> unique(applied.begin(), applied.end());
  // 43 inventory, 3 identity and 3 licences migrations make 49. The total shows that none was left
  // out, and the equal unique count that none ran twice.
  EXPECT_EQ(applied.size(), 49u);
  EXPECT_EQ(unique.size(), 49u);
}

TEST(MigrateCommand, AStoreThatIsNotGrantedStopsAtThatContext) {
  VESK_NEEDS_POSTGRES();
  auto inv = TestDatabase::empty(), id = TestDatabase::empty(), lic = TestDatabase::empty();
  // Only the inventory store is granted. Identity comes next in order, so the command fails there,
  // after the inventory migrations have been committed.
  auto r = testsupport::runShell("env -u VESK_STORE_IDENTITY VESK_STORE_INVENTORY=" +
                                 testsupport::shellQuote(inv->conninfo()) + " " + VESK_CONTROLLER_BINARY + " migrate");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "vesk-controller: this process has neither VESK_STORE_IDENTITY nor VESK_STORE_IDENTITY_FILE, so it "
            "was not granted the identity store. A context reaches only the store it exclusively owns "
            "(ulvert/hq ADR 0008), so this is either the wrong context or a missing grant — it is never "
            "something to work around by reusing another context's connection\n");
  EXPECT_EQ(inv->exec("select count(*) from migration").text(0, 0), "43") << "earlier contexts keep what was applied";
}

}  // namespace
}  // namespace vesk::store
