// Provisioning runs against a real PostgreSQL cluster of the tests' own, where
// logins over TCP must give the right password.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "child.h"
#include "cluster.h"

namespace tessik {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::Outcome;
using testing::runTessik;
using testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

struct Consumer {
  std::string node;
  nlohmann::json values;
  std::string secret;  // path of the password file
};

// Fixture around one admin connection and one grants directory. A test writes secrets and a
// manifest, runs tessik as a child process, then checks the cluster through the admin connection
// or by logging in as a role.
class Provision : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("VESK_TEST_POSTGRES")) {
      // Under scripts/test and CI the server must be there: a missing one fails, never skips.
      const char* required = std::getenv("VESK_REQUIRE_SERVICES");
      if (required && *required && std::string(required) != "0") GTEST_FAIL() << "VESK_TEST_POSTGRES is not set";
      GTEST_SKIP() << "VESK_TEST_POSTGRES is not set";
    }
    std::string whyNot;
    server_ = testing::cluster(whyNot);
    ASSERT_TRUE(server_) << whyNot;
    admin_ = connect(server_->admin);
    ASSERT_EQ(PQstatus(admin_), CONNECTION_OK) << PQerrorMessage(admin_);
    // Roles and databases belong to the whole cluster: start every test from an empty one.
    for (const auto& row :
         sql("select datname from pg_database where datname not in ('postgres', 'template0', 'template1')")) {
      // Databases go before roles, because PostgreSQL refuses to drop a role that still owns one.
      // Force ends sessions left open in the database, which would otherwise block the drop.
      sql("drop database " + ident(row[0]) + " with (force)");
    }
    // In the pattern the backslash makes the underscore literal, so the built-in pg_ roles are
    // left alone while a role such as pgx is still dropped.
    for (const auto& row :
         sql("select rolname from pg_roles where rolname <> 'postgres' and rolname not like 'pg\\_%'")) {
      sql("drop role " + ident(row[0]));
    }
  }
  void TearDown() override {
    // TearDown also runs after SetUp skipped or failed, when there may be no connection. A failed
    // connection attempt still leaves an object that PQfinish has to free.
    if (admin_) PQfinish(admin_);
  }

  static PGconn* connect(const std::string& conninfo) { return PQconnectdb(conninfo.c_str()); }

  // Runs one statement, on the admin connection unless another is given, and returns the values as
  // text; an SQL null becomes an empty string. Parameters fill $1 and so on, so values need no
  // quoting. A failed statement marks the test as failed and yields no rows.
  Rows sql(const std::string& statement, const std::vector<std::string>& params = {}, PGconn* on = nullptr) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    PGresult* result = PQexecParams(on ? on : admin_, statement.c_str(), static_cast<int>(values.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0);
    Rows rows;
    auto status = PQresultStatus(result);
    // EXPECT, since gtest's fatal assertions can only be used in functions that return void.
    EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)
        << statement << ": " << PQresultErrorMessage(result);
    for (int r = 0; r < PQntuples(result); ++r) {
      auto& row = rows.emplace_back();
      for (int c = 0; c < PQnfields(result); ++c) row.emplace_back(PQgetvalue(result, r, c));
    }
    PQclear(result);
    return rows;
  }
  // Quotes a name for use as an SQL identifier, which cannot be passed as a parameter. The result
  // includes the surrounding double quotes, and libpq allocated it, so PQfreemem has to free it.
  std::string ident(const std::string& name) {
    char* quoted = PQescapeIdentifier(admin_, name.data(), name.size());
    std::string out = quoted;
    PQfreemem(quoted);
    return out;
  }

  // Whether role can log in to database over TCP with exactly this password.
  bool logsIn(const std::string& role, const std::string& password, const std::string& database) {
    std::string port = std::to_string(server_->port);
    const char* keys[] = {"host", "port", "user", "password", "dbname", "connect_timeout", nullptr};
    const char* values[] = {server_->host.c_str(), port.c_str(), role.c_str(), password.c_str(),
                            database.c_str(),      "5",          nullptr};
    // Passing 0 for expand_dbname keeps the database name literal, even when it contains an equals
    // sign. Any connection failure gives false, not just a wrong password, so the tests pair a
    // refusal with a login that works.
    PGconn* conn = PQconnectdbParams(keys, values, 0);
    bool ok = PQstatus(conn) == CONNECTION_OK;
    PQfinish(conn);
    return ok;
  }

  // "t" or "f" when the role exists, empty when it does not.
  std::string canLogin(const std::string& role) {
    auto rows = sql("select rolcanlogin from pg_roles where rolname = $1", {role});
    return rows.empty() ? "" : rows[0][0];
  }
  // The owner of the database, empty when it does not exist.
  std::string ownerOf(const std::string& database) {
    auto rows = sql("select pg_get_userbyid(datdba) from pg_database where datname = $1", {database});
    return rows.empty() ? "" : rows[0][0];
  }

  // Writes the password file and returns its path for the manifest. Calling it again with the same
  // name replaces the password without touching the manifest.
  std::string secret(const std::string& name, const std::string& password) {
    return grants_.write(name + ".secret", password).string();
  }
  void grant(const std::vector<Consumer>& consumers) {
    nlohmann::json given = nlohmann::json::array();
    for (const auto& c : consumers)
      given.push_back({{"from", "shop"}, {"node", c.node}, {"secret", c.secret}, {"values", c.values}});
    grants_.write("vesk.json", nlohmann::json{{"requirement", "postgres"}, {"given", given}}.dump(2) + "\n");
  }
  std::map<std::string, std::string> environment() const {
    return {{"GRANTS", grants_.path().string()}, {"VESK_PROVISION_POSTGRES", server_->admin}};
  }
  Outcome tessik() { return runTessik({}, environment()); }

  const testing::Server* server_ = nullptr;
  PGconn* admin_ = nullptr;
  TempDir grants_;
};

TEST_F(Provision, CreatesRolesAndDatabasesOnceAndSetsPasswordsEveryRun) {
  std::string web1 = secret("web1", "  s3cret-one\n");
  // The entry with an empty node has neither a database name nor a password file, and the run
  // still succeeds without a word about it.
  grant({{"web1", {{"name", "shop"}, {"port", 5432}}, web1},
         {"", nlohmann::json::object(), "/nowhere"},
         {"api", {{"name", "ledger"}}, secret("api", "api-pass")}});

  auto first = tessik();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  // The output follows the node names, api before web1, and not the manifest's order. Each role
  // precedes its database, which needs it as owner.
  EXPECT_EQ(first.out,
            "created vesk_api\n"
            "created database ledger owned by vesk_api\n"
            "created vesk_web1\n"
            "created database shop owned by vesk_web1\n");
  EXPECT_EQ(canLogin("vesk_web1"), "t");
  EXPECT_EQ(ownerOf("shop"), "vesk_web1");
  EXPECT_EQ(ownerOf("ledger"), "vesk_api");
  EXPECT_TRUE(logsIn("vesk_web1", "s3cret-one", "shop"));
  EXPECT_FALSE(logsIn("vesk_web1", "  s3cret-one\n", "shop")) << "surrounding white space is not part of it";
  EXPECT_FALSE(logsIn("vesk_web1", "s3cret-on", "shop"));
  EXPECT_TRUE(logsIn("vesk_api", "api-pass", "ledger"));
  EXPECT_TRUE(sql("select rolpassword from pg_authid where rolname = 'vesk_web1'")[0][0].starts_with("SCRAM-SHA-256$"));

  // Snapshots taken between the runs: the second run may change a password, but not the set of
  // roles and databases, the listed role attributes or an owner.
  auto roles = sql("select rolname, rolcanlogin, rolsuper, rolcreatedb from pg_roles order by 1");
  auto databases = sql("select datname, pg_get_userbyid(datdba) from pg_database order by 1");
  secret("web1", "s3cret-two");
  auto second = tessik();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "") << "nothing new to create or revoke";
  EXPECT_EQ(sql("select rolname, rolcanlogin, rolsuper, rolcreatedb from pg_roles order by 1"), roles);
  EXPECT_EQ(sql("select datname, pg_get_userbyid(datdba) from pg_database order by 1"), databases);
  EXPECT_TRUE(logsIn("vesk_web1", "s3cret-two", "shop")) << "the password is set again";
  EXPECT_FALSE(logsIn("vesk_web1", "s3cret-one", "shop"));
}

TEST_F(Provision, TakesLoginOnlyFromUnwantedRolesWithThePrefix) {
  // vesk_x has the prefix, may log in and is not in the manifest, so it is the one to revoke.
  // veskx would match only if the underscore were a LIKE wildcard, vesk lacks the underscore, and
  // vesk_quiet has no login to lose, so it is not reported.
  sql("create role vesk_x login password 'x'");
  sql("create database xdb owner vesk_x");
  sql("create role veskx login");
  sql("create role vesk login");
  sql("create role vesk_quiet nologin");
  sql("create database shop");  // already there, owned by someone else
  grant({{"web1", {{"name", "shop"}}, secret("web1", "pw")}});

  auto first = tessik();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            "created vesk_web1\n"
            "revoked vesk_x — nothing in the vesk asks for it\n");
  EXPECT_EQ(canLogin("vesk_x"), "f") << "kept, without login";
  EXPECT_EQ(ownerOf("xdb"), "vesk_x") << "its database is never touched";
  EXPECT_EQ(canLogin("veskx"), "t") << "the underscore is no wildcard";
  EXPECT_EQ(canLogin("vesk"), "t");
  EXPECT_EQ(canLogin("vesk_quiet"), "f");
  EXPECT_EQ(canLogin("vesk_web1"), "t");
  EXPECT_EQ(ownerOf("shop"), "postgres") << "an existing database keeps its owner";

  auto second = tessik();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "");
}

TEST_F(Provision, QuotesAndBackslashesStayInsideNamesAndPasswords) {
  const std::string node = "o'b\"r\\x";
  // Pasted into SQL unescaped, this name and the password below would end their quoting and start
  // statements of their own: one drops a database, the other takes login from postgres.
  const std::string database = "d'b\"n\\ame\"; drop database postgres; --";
  const std::string password = "p'a\"s\\s'; alter role postgres nologin; --";
  grant({{node, {{"name", database}}, secret("odd", password)}});

  auto done = tessik();
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "created vesk_" + node + "\ncreated database " + database + " owned by vesk_" + node + "\n");
  EXPECT_EQ(canLogin("vesk_" + node), "t");
  EXPECT_EQ(ownerOf(database), "vesk_" + node);
  EXPECT_TRUE(logsIn("vesk_" + node, password, database));
  // The password cut off just before its second single quote has to fail, which shows that the
  // text after it was stored too.
  EXPECT_FALSE(logsIn("vesk_" + node, "p'a\"s\\s", database));
  EXPECT_EQ(canLogin("postgres"), "t");
  EXPECT_EQ(ownerOf("postgres"), "postgres");

  auto again = tessik();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "") << "the odd role and database are found again";
}

TEST_F(Provision, AMissingCredentialStopsTheRunBeforeLaterConsumers) {
  sql("create role vesk_old login");
  std::string missing = (grants_.path() / "b.secret").string();
  // Listed as c, b, a but handled in name order: a is finished, b stops the run and c is not
  // reached. Revoking comes after the consumers, so vesk_old keeps its login.
  grant({{"c", {{"name", "cdb"}}, secret("c", "c-pass")},
         {"b", {{"name", "bdb"}}, missing},
         {"a", {{"name", "adb"}}, secret("a", "a-pass")}});

  auto done = tessik();
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.err, "vesk-provision-postgres: b's credential should be at " + missing + " and is not there\n");
  EXPECT_EQ(done.out, "created vesk_a\ncreated database adb owned by vesk_a\n") << "what was done before stays done";
  EXPECT_EQ(canLogin("vesk_c"), "");
  EXPECT_EQ(canLogin("vesk_old"), "t") << "nothing is revoked by a run that stopped";
}

TEST_F(Provision, RefusesConsumersWhoseNamesCannotBeKept) {
  struct Case {
    std::string node;
    nlohmann::json values;
    std::string error;
  };
  // With the five bytes of vesk_ in front, 59 bytes make a role name of 64, one more than
  // PostgreSQL keeps. The server would cut such a name short with just a notice, so tessik has to
  // refuse it itself.
  std::string longNode(59, 'n');
  for (const auto& c : std::vector<Case>{
           {"web1", nlohmann::json::object(), "web1 asked for a database and did not name it"},
           {"web1", {{"name", ""}}, "web1 asked for a database and did not name it"},
           {"web1", {{"name", 5}}, "web1 asked for a database and did not name it"},
           {longNode,
            {{"name", "shop"}},
            "the role for " + longNode + " would be named with 64 bytes, and PostgreSQL keeps only 63 bytes of a name"},
           {"web1",
            {{"name", std::string(64, 'd')}},
            "web1 asked for a database named with 64 bytes, and PostgreSQL keeps only 63 bytes of a name"},
       }) {
    grant({{c.node, c.values, secret("web1", "pw")}});
    auto done = tessik();
    EXPECT_EQ(done.status, 1) << c.error;
    EXPECT_EQ(done.err, "vesk-provision-postgres: " + c.error + "\n");
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(sql("select count(*) from pg_roles where rolname like 'vesk%'")[0][0], "0") << c.error;
  }
}

TEST_F(Provision, ASignalCancelsAStatementThatIsWaiting) {
  sql("create role vesk_web1 login");
  sql("create database shop owner vesk_web1");
  grant({{"web1", {{"name", "shop"}}, secret("web1", "pw")}});
  // Another session holds the role's row, so setting its password has to wait.
  PGconn* holder = connect(server_->admin);
  // The transaction stays open until the rollback below, and with it the lock on the role's row.
  sql("begin", {}, holder);
  sql("alter role vesk_web1 connection limit 5", {}, holder);

  Child child({}, environment());
  bool waiting = false;
  // Polls until the server reports tessik's session as waiting for a lock, so the signal arrives
  // during the statement. EXPECT rather than ASSERT after the loop lets the child and the holder
  // still be cleaned up when the wait times out.
  for (auto until = std::chrono::steady_clock::now() + 5s; !waiting && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    waiting =
        !sql("select 1 from pg_stat_activity where application_name = 'tessik' and wait_event_type = 'Lock'").empty();
  }
  EXPECT_TRUE(waiting) << "tessik should be waiting for the role's row";
  child.signal(SIGTERM);
  auto done = child.wait(3s);
  // Done after waiting for the child: releasing the lock earlier would let the statement finish on
  // its own.
  sql("rollback", {}, holder);
  PQfinish(holder);

  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.err, "vesk-provision-postgres: cannot set the password of vesk_web1: interrupted\n");
  // A server process takes a moment to leave pg_stat_activity after its client disconnects.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(sql("select 1 from pg_stat_activity where application_name = 'tessik'").empty())
      << "the connection is closed on the way out";
}

}  // namespace
}  // namespace tessik
