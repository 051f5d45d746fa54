// The pool, settings, reachability and cancellation against a real server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "db/testdb.h"
#include "store/store.h"

namespace vesk::store {
namespace {

using namespace std::chrono_literals;
using testsupport::EnvGuard;
using testsupport::TestDatabase;

// A loopback port nothing listens on.
int deadPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

std::string portOf(const std::string& conninfo) {
  auto p = conninfo.find("port=");
  return conninfo.substr(p + 5, conninfo.find(' ', p) - p - 5);
}

TEST(StoreSettings, TheEnvironmentRules) {
  VESK_NEEDS_POSTGRES();
  auto db = TestDatabase::empty();
  ASSERT_TRUE(db);
  const std::string real = db->conninfo();
  const std::string realPort = portOf(real);
  std::string wrongPort = real;
  wrongPort.replace(wrongPort.find("port=") + 5, realPort.size(), std::to_string(deadPort()));
  const std::string url = "postgres://postgres@127.0.0.1:" + std::to_string(deadPort()) + "/" + db->name();
  const std::string emptyFile = testing::TempDir() + "empty-settings";
  std::ofstream(emptyFile) << "\n";
  const std::string goodFile = testing::TempDir() + "good-settings";
  std::ofstream(goodFile) << real << " \r\n";

  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> env;
    std::string wantErr;     // empty: it opens and answers
    std::string wantWarn{};  // what reaches the warning stream
    std::string wantSource{};
  } cases[] = {
      {"both set, even to one string",
       {{"VESK_STORE_IDENTITY", real}, {"VESK_STORE_IDENTITY_FILE", goodFile}},
       "this process has both VESK_STORE_IDENTITY and VESK_STORE_IDENTITY_FILE, and they may name different "
       "databases. Exactly one of them says where the identity store's connection settings come from — unset "
       "whichever is not the one you meant; picking one here would leave the other looking like the one in force"},
      {"a file holding only a line feed",
       {{"VESK_STORE_IDENTITY_FILE", emptyFile}},
       "VESK_STORE_IDENTITY_FILE names " + emptyFile +
           " as where the identity store's connection settings are, and that file holds nothing. Write the "
           "connection string into it, or unset VESK_STORE_IDENTITY_FILE and set VESK_STORE_IDENTITY instead"},
      {"neither",
       {},
       "this process has neither VESK_STORE_IDENTITY nor VESK_STORE_IDENTITY_FILE, so it was not granted the "
       "identity store. A context reaches only the store it exclusively owns (ulvert/hq ADR 0008), so this is "
       "either the wrong context or a missing grant — it is never something to work around by reusing another "
       "context's connection"},
      {"a file", {{"VESK_STORE_IDENTITY_FILE", goodFile}}, "", "", "VESK_STORE_IDENTITY_FILE (" + goodFile + ")"},
      {"a port moving a URL's port",
       {{"VESK_STORE_IDENTITY", url}, {"VESK_STORE_IDENTITY_PORT", realPort}},
       "",
       "",
       "VESK_STORE_IDENTITY, on port " + realPort + " as VESK_STORE_IDENTITY_PORT says"},
      {"a port moving a keyword/value port",
       {{"VESK_STORE_IDENTITY", wrongPort}, {"VESK_STORE_IDENTITY_PORT", realPort}},
       "",
       "",
       "VESK_STORE_IDENTITY, on port " + realPort + " as VESK_STORE_IDENTITY_PORT says"},
      {"a placeholder port is ignored",
       {{"VESK_STORE_IDENTITY", real}, {"VESK_STORE_IDENTITY_PORT", "${PORT}"}},
       "",
       "VESK_STORE_IDENTITY_PORT is \"${PORT}\", a placeholder nothing filled in — ignored; the port in "
       "VESK_STORE_IDENTITY stands. The control plane composing this declaration is older than the manifest naming "
       "it: rebuild and push it\n",
       "VESK_STORE_IDENTITY"},
      {"port 70000",
       {{"VESK_STORE_IDENTITY", real}, {"VESK_STORE_IDENTITY_PORT", "70000"}},
       "VESK_STORE_IDENTITY_PORT is \"70000\", which is not a port"},
      {"unparseable settings",
       {{"VESK_STORE_IDENTITY", "host=x password=s3cret 'unterminated"}},
       "the connection settings in VESK_STORE_IDENTITY could not be read; the value is not quoted here because it "
       "carries a password"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    for (auto v : {"VESK_STORE_IDENTITY", "VESK_STORE_IDENTITY_FILE", "VESK_STORE_IDENTITY_PORT"}) env.unset(v);
    for (const auto& [k, v] : c.env) env.set(k, v);
    std::ostringstream warn;
    auto s = Store::Open(Context::background(), "identity", &warn);
    EXPECT_EQ(warn.str(), c.wantWarn) << c.what;
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(s) << c.what;
      EXPECT_EQ(s.error().text(), c.wantErr) << c.what;
      EXPECT_EQ(s.error().text().find("s3cret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(s) << c.what << ": " << s.error().text();
    EXPECT_TRUE((*s)->Ready(Context::background(), 5s)) << c.what;
    std::ostringstream again;
    auto settings = settingsFor("identity", &again);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->source, c.wantSource) << c.what;
  }
  for (std::string bad : {"Inventory", "2nd", "", "in-ventory"}) {
    auto s = Store::Open(Context::background(), bad);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), quote(bad) +
                                    " is not a usable context name: it becomes an environment variable and a "
                                    "database name, so it must be lower-case letters and digits, starting "
                                    "with a letter");
  }
}

TEST(StoreReach, AStoppedServerTimesOutAndIsUnreachable) {
  auto s = Store::OpenWith(
      "inventory", {"host=127.0.0.1 port=" + std::to_string(deadPort()) + " user=x dbname=x", "VESK_STORE_INVENTORY"});
  ASSERT_TRUE(s);
  auto r = (*s)->Ready(Context::background(), 600ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("the inventory store did not answer within 600ms: ")) << r.error().text();
  EXPECT_TRUE(Unreachable(r.error()));

  Context cancelled = Context::background();
  cancelled.cancel();
  auto c = (*s)->Ready(cancelled, 10s);
  ASSERT_FALSE(c);
  EXPECT_TRUE(is(c.error(), ErrCanceled));
}

TEST(StoreReach, WhatIsAndIsNotUnreachable) {
  VESK_NEEDS_POSTGRES();
  auto db = TestDatabase::empty();
  auto s = db->open();
  Context ctx = Context::background();
  auto syntax = s->q(ctx, "selec 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(sqlState(syntax.error()), "42601");
  EXPECT_FALSE(Unreachable(syntax.error()));
  EXPECT_FALSE(Unreachable(Error::make("no node of that name")));

  // A backend ended by the server while idle.
  auto lease = s->acquire(ctx);
  ASSERT_TRUE(lease);
  auto pid = (*lease)->q(ctx, "select pg_backend_pid()");
  ASSERT_TRUE(pid);
  db->exec("select pg_terminate_backend($1::int)", {pid->text(0, 0)});
  auto after = (*lease)->q(ctx, "select 1");
  ASSERT_FALSE(after);
  EXPECT_TRUE(Unreachable(after.error())) << after.error().text();
  lease = Lease();  // a broken connection is not pooled again
  EXPECT_TRUE(s->q(ctx, "select 1"));

  for (const char* state : {"57P01", "57P02", "57P03", "08006", "08001"})
    EXPECT_TRUE(Unreachable(wrap(Error::make("x").withAttr("sqlstate", state), "outer"))) << state;
  EXPECT_FALSE(Unreachable(Error::make("x").withAttr("sqlstate", "23505")));
}

TEST(StorePool, ConcurrentTasksShareAPoolAndTransactionsRollBack) {
  VESK_NEEDS_POSTGRES();
  auto db = TestDatabase::empty();
  auto s = db->open();
  s->maxConns = 4;
  Context ctx = Context::background();
  ASSERT_TRUE(s->q(ctx, "create table t (n int primary key)"));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto r = s->tx(ctx, [&](Conn& c) -> Status {
          VESK_TRY(c.q(ctx, "insert into t values ($1)", t * 100 + i));
          VESK_TRY(c.q(ctx, "select pg_sleep(0.001)"));
          return {};
        });
        if (!r) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(s->q(ctx, "select count(*) from t")->text(0, 0), "200");

  auto r = s->tx(ctx, [&](Conn& c) -> Status {
    VESK_TRY(c.q(ctx, "insert into t values (9999)"));
    VESK_TRY(c.q(ctx, "insert into t values (9999)"));
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(sqlState(r.error()), "23505");
  EXPECT_EQ(constraintOf(r.error()), "t_pkey");
  EXPECT_EQ(s->q(ctx, "select count(*) from t where n = 9999")->text(0, 0), "0");

  // Parameters are values, never SQL.
  const std::string hostile = "x'); drop table t; --";
  ASSERT_TRUE(s->q(ctx, "create table names (v text)"));
  ASSERT_TRUE(s->q(ctx, "insert into names values ($1)", hostile));
  EXPECT_EQ(s->q(ctx, "select v from names")->text(0, 0), hostile);
  EXPECT_TRUE(s->q(ctx, "select count(*) from t"));
  ASSERT_TRUE(s->q(ctx, "create table blobs (b bytea)"));
  const std::string bytes("\0\x01\xff'\\", 5);
  ASSERT_TRUE(s->q(ctx, "insert into blobs values ($1)", Bytes{bytes}));
  EXPECT_EQ(s->q(ctx, "select b from blobs")->bytes(0, 0), bytes);
}

TEST(StorePool, CancellingTheContextAbandonsAStatementInFlight) {
  VESK_NEEDS_POSTGRES();
  auto db = TestDatabase::empty();
  auto s = db->open();
  Context ctx = Context::background();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = s->q(ctx, "select pg_sleep(30)");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  auto deadline = s->q(Context::background().withTimeout(200ms), "select pg_sleep(30)");
  ASSERT_FALSE(deadline);
  EXPECT_TRUE(is(deadline.error(), ErrDeadlineExceeded));
  EXPECT_TRUE(s->q(Context::background(), "select 1")) << "the pool still answers";
}

TEST(StoreLocks, AdvisoryLocksLiveOnTheirConnectionAndGoWithIt) {
  VESK_NEEDS_POSTGRES();
  auto db = TestDatabase::empty();
  auto s = db->open();
  Context ctx = Context::background();
  {
    auto a = s->acquire(ctx);
    ASSERT_TRUE(advisoryLock(ctx, **a, 42));
    auto b = s->acquire(ctx);
    EXPECT_FALSE(tryAdvisoryLock(ctx, **b, 42).value());
  }  // both go back to the pool; the lock is released with its lease
  auto c = s->acquire(ctx);
  EXPECT_TRUE(tryAdvisoryLock(ctx, **c, 42).value());
}

}  // namespace
}  // namespace vesk::store
