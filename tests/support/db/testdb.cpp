/*
 * Gives each test a PostgreSQL database of its own, dropped when its TestDatabase goes. A migrated
 * database is cloned from a template that is built once per context and process, so the migrations
 * run once rather than for each test. Administrative statements and exec go through short-lived
 * connections from superuser(), while open() returns a store on the test's database. EnvGuard and
 * pointStores direct the environment's store settings at these databases and put the old values
 * back afterwards.
 */
#include "db/testdb.h"

#include <string_view>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>

#include "identity/identity.h"
#include "inventory/inventory.h"
#include "licences/licences.h"

namespace vesk::testsupport {

namespace {

// Relies on serverConninfo() having taken out any dbname, so the one added here is the only one.
std::string withDb(const std::string& conninfo, const std::string& db) { return conninfo + " dbname=" + db; }

std::unique_ptr<store::Conn> superuser(const std::string& db = "postgres") {
  auto c = store::Conn::connect(Context::background(), withDb(serverConninfo(), db));
  if (!c) {
    ADD_FAILURE() << "cannot reach the test server: " << c.error().text();
    return nullptr;
  }
  return std::move(*c);
}

// Gives names such as vt_4711_52013_0: the process id and a random salt keep processes sharing the
// server apart, and the counter keeps calls within one process apart.
std::string uniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}();
  return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(salt % 100000) + "_" +
         std::to_string(counter++);
}

void dropDatabase(const std::string& name) {
  auto c = superuser();
  // With force, PostgreSQL ends sessions still connected to the database, which would otherwise
  // make the drop fail.
  if (c) (void)c->query(Context::background(), "drop database if exists \"" + name + "\" with (force)");
}

// Maps a context to the name of its finished template. It is a function's static, so the templates
// are dropped when the process exits.
struct Templates {
  std::mutex mu;
  std::map<std::string, std::string> byContext;
  ~Templates() {
    for (auto& [ctx, name] : byContext) dropDatabase(name);
  }
};

Templates& templates() {
  static Templates t;
  return t;
}

Result<std::vector<store::Migration>> migrationsOf(const std::string& context) {
  if (context == "inventory") return inventory::Migrations();
  if (context == "identity") return identity::Migrations();
  if (context == "licences") return licences::Migrations();
  return fail(errorf("no context {}", context));
}

}  // namespace

bool servicesRequired() {
  const char* v = std::getenv("VESK_REQUIRE_SERVICES");
  // Unset, empty and "0" mean no; any other value means yes, even "false".
  return v && *v && std::string_view(v) != "0";
}

std::string serverConninfo() {
  const char* v = std::getenv("VESK_TEST_POSTGRES");
  if (!v || !*v) return {};
  // The test server's string names the maintenance database; a later dbname= wins, so strip it.
  std::string s = v;
  // The space after the value goes too: "host=h dbname=postgres user=u" has p = 7 and end = 22, so
  // 16 characters are erased and "host=h user=u" is left.
  if (auto p = s.find("dbname="); p != std::string::npos) {
    auto end = s.find(' ', p);
    s.erase(p, end == std::string::npos ? std::string::npos : end - p + 1);
  }
  return s;
}

std::unique_ptr<TestDatabase> TestDatabase::empty() {
  std::string name = uniqueName("vt");
  auto c = superuser();
  if (!c) return nullptr;
  auto r = c->query(Context::background(), "create database \"" + name + "\"");
  if (!r) {
    ADD_FAILURE() << r.error().text();
    return nullptr;
  }
  return std::unique_ptr<TestDatabase>(new TestDatabase(name));
}

std::unique_ptr<TestDatabase> TestDatabase::migrated(const std::string& context) {
  std::string tpl;
  {
    auto& t = templates();
    // Held while the template is built, so a second thread asking for the same context waits for
    // it instead of building another.
    std::lock_guard lock(t.mu);
    auto it = t.byContext.find(context);
    if (it == t.byContext.end()) {
      std::string name = uniqueName("vtpl_" + context);
      auto c = superuser();
      if (!c) return nullptr;
      if (auto r = c->query(Context::background(), "create database \"" + name + "\""); !r) {
        ADD_FAILURE() << r.error().text();
        return nullptr;
      }
      {
        // The store has to be closed before the template is used, because PostgreSQL refuses to
        // copy a database that others are connected to.
        auto s = store::Store::OpenWith(context, {withDb(serverConninfo(), name), "the test template"});
        auto ms = migrationsOf(context);
        if (!s || !ms) {
          ADD_FAILURE() << "cannot prepare the template";
          return nullptr;
        }
        auto r = store::Migrate(Context::background(), **s, *ms);
        if (r.error) {
          ADD_FAILURE() << "migrating the template: " << r.error->text();
          return nullptr;
        }
        (*s)->Close();
      }
      // Recorded only after the migrations succeeded, so a failed attempt is never cloned and the
      // next call starts again under a new name.
      it = t.byContext.emplace(context, name).first;
    }
    tpl = it->second;
  }
  // The clone is made outside the lock; only the template's name was needed from the map.
  std::string name = uniqueName("vt_" + context);
  auto c = superuser();
  if (!c) return nullptr;
  if (auto r = c->query(Context::background(), "create database \"" + name + "\" template \"" + tpl + "\""); !r) {
    ADD_FAILURE() << r.error().text();
    return nullptr;
  }
  return std::unique_ptr<TestDatabase>(new TestDatabase(name));
}

TestDatabase::~TestDatabase() { dropDatabase(name_); }

std::string TestDatabase::conninfo() const { return withDb(serverConninfo(), name_); }

std::unique_ptr<store::Store> TestDatabase::open(const std::string& context) const {
  auto s = store::Store::OpenWith(context, {conninfo(), "the test database"});
  EXPECT_TRUE(s.has_value());
  return s ? std::move(*s) : nullptr;
}

store::Rows TestDatabase::exec(const std::string& sql, const std::vector<store::Param>& params) const {
  auto c = superuser(name_);
  if (!c) return {};
  auto r = c->query(Context::background(), sql, params);
  // A failing statement fails the test and yields empty rows; use tryExec where the error is what
  // the test is after.
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().text());
  return r ? *r : store::Rows();
}

std::optional<Error> TestDatabase::tryExec(const std::string& sql, const std::vector<store::Param>& params) const {
  auto c = superuser(name_);
  if (!c) return Error::make("no connection");
  auto r = c->query(Context::background(), sql, params);
  // Success is the empty optional, and failing to connect also counts as an error.
  if (r) return std::nullopt;
  return r.error();
}

void EnvGuard::remember(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
}

void EnvGuard::set(const std::string& name, const std::string& value) {
  // The old value has to be saved before it is overwritten.
  remember(name);
  setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::unset(const std::string& name) {
  remember(name);
  unsetenv(name.c_str());
}

EnvGuard::~EnvGuard() {
  // Newest first, so that a variable changed twice ends at its first value: unset, then "a", then
  // "b" goes back to "a" and then to unset.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
    else unsetenv(it->first.c_str());
  }
}

void pointStores(EnvGuard& env, const TestDatabase* inventory, const TestDatabase* identity,
                 const TestDatabase* licences) {
  std::pair<const char*, const TestDatabase*> all[] = {
      {"VESK_STORE_INVENTORY", inventory}, {"VESK_STORE_IDENTITY", identity}, {"VESK_STORE_LICENCES", licences}};
  for (auto [var, db] : all) {
    // The _FILE and _PORT variants are cleared even for a store given no database, so nothing set
    // outside the test stays beside the value chosen here.
    env.unset(std::string(var) + "_FILE");
    env.unset(std::string(var) + "_PORT");
    if (db) env.set(var, db->conninfo());
    else env.unset(var);
  }
}

}  // namespace vesk::testsupport
