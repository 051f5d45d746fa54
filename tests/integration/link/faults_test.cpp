// serve, push and the stores through the faults a service meets over months, on the real broker
// and PostgreSQL with stand-in machines sending all along: a store that stalls or a row held by
// another session, a broker that is away at start or goes away under load, reports handed over
// again or out of order, two serves on one queue, and a push the broker left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "agent/serving.h"
#include "controller/enrolment.h"
#include "db/proxy.h"
#include "envfile/envfile.h"
#include "identity/identity.h"
#include "integration/controller/commands.h"
#include "integration/link/on_the_bus.h"
#include "inventory/nodes.h"
#include "inventory/reports.h"
#include "inventory/tokens.h"
#include "link/bus.h"
#include "link/serve.h"

extern char** environ;

namespace vesk::controller {
namespace {

using namespace std::chrono_literals;
using testsupport::must;

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The URL with its host and port replaced by the loopback and port (the user, password and
// virtual host kept).
std::string throughPort(const std::string& url, int port) {
  auto at = url.find('@');
  auto slash = url.find('/', at);
  return url.substr(0, at + 1) + "127.0.0.1:" + std::to_string(port) + url.substr(slash);
}

int amqpPort() {
  std::string url = std::getenv("VESK_TEST_AMQP");
  auto colon = url.rfind(':');
  return std::stoi(url.substr(colon + 1));
}

// `vesk-controller serve` as a process of its own, its output in a file.
class ServeProcess {
 public:
  explicit ServeProcess(std::string logPath) : log_(std::move(logPath)) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> words{VESK_CONTROLLER_BINARY, "serve"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ServeProcess() { Stop(SIGTERM); }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool WaitLog(const std::string& text, Duration within = 20s) const {
    for (auto until = Context::Clock::now() + within; Context::Clock::now() < until;) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Sends the signal and waits for the process; its wait status.
  int Stop(int sig) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

class Faults : public BusCommandTest {
 protected:
  void SetUp() override {
    SetUpBus("faults");
    if (IsSkipped() || HasFatalFailure()) return;
    ok({"identity", "show"});
    records = std::make_unique<inventory::Inventory>(inv->open());
  }
  void TearDown() override {
    serve.Stop();
    records.reset();
    vhost.reset();
  }

  bool waitSQL(const std::string& sql, Duration within = 20s) {
    for (auto until = Context::Clock::now() + within; Context::Clock::now() < until;) {
      if (inv->exec(sql).boolean(0, 0)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string sql(const std::string& q) { return inv->exec(q).text(0, 0); }
  size_t count(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  bool waitCount(const std::string& text, size_t n, Duration within = 20s) {
    for (auto until = Context::Clock::now() + within; Context::Clock::now() < until;) {
      if (count(serve.Log(), text) >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::unique_ptr<testsupport::StandInMachine> machine(const std::string& url = "") {
    return must(testsupport::StandInMachine::Start(Context::background(), url.empty() ? vhost->URL() : url));
  }
  void addNodes(const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i) must(inventory::AddNode(Context::background(), *records, prefix + std::to_string(i)));
  }
  static link::Report failing(const std::string& node, int k) {
    return link::Report{.Node = node, .Applied = {"a"}, .Failed = {{"b", "exit 1, try " + std::to_string(k)}}};
  }

  std::unique_ptr<inventory::Inventory> records;
  testsupport::RunningServe serve;
};

// serve's loop over an inventory reached through a relay that stalls: every store call of a
// message has a deadline, so serve holds what it cannot record and goes on, instead of waiting
// on the store for as long as it stalls.
TEST_F(Faults, AStalledStoreIsAwayAndWhatWaitedIsRecordedOnceItAnswers) {
  constexpr int kNodes = 20;
  addNodes("s", kNodes);
  testsupport::Relay relay(std::stoi(std::getenv("VESK_TEST_PG_PORT")));
  std::string conninfo = must(envfile::WithPort(inv->conninfo(), std::to_string(relay.port())));
  auto relayed = must(store::Store::OpenWith("inventory", {conninfo, "relayed"}));
  relayed->limits = store::kServingLimits;
  inventory::Inventory stalled(std::move(relayed));
  identity::Identity ids(id->open("identity"));
  Enrolment enrolment;
  enrolment.Inventory = &stalled;
  enrolment.Identity = &ids;
  Context loopCtx = Context::background().withCancel();
  auto bus = must(link::ConnectTo(loopCtx, vhost->URL(), "VESK_BROKER_AMQP"));
  link::Server server(*bus, &enrolment, &enrolment, serve.Out());
  Status result;
  std::thread loop([&] { result = server.Serve(loopCtx); });
  struct Joining {
    Context& c;
    std::thread& t;
    ~Joining() {
      c.cancel();
      if (t.joinable()) t.join();
    }
  } joining{loopCtx, loop};

  std::vector<std::unique_ptr<testsupport::StandInMachine>> machines;
  for (int i = 0; i < kNodes; ++i) machines.push_back(machine());
  auto round = [&](int k) {
    for (int i = 0; i < kNodes; ++i)
      must(machines[i]->Report(Context::background(), link::Report{.Node = "s" + std::to_string(i),
                                                                   .Applied = std::vector<std::string>(k, "r"),
                                                                   .Declared = "d" + std::to_string(k)}));
  };
  round(1);
  ASSERT_TRUE(waitSQL("select count(*) = 20 from node_report where declared = 'd1'")) << serve.Log();

  relay.Stall();
  round(2);
  // Held, not waited on: serve goes from one report to the next while the store stalls.
  ASSERT_TRUE(waitCount("holding it to try again", 2, 30s)) << serve.Log();
  relay.Restore();
  ASSERT_TRUE(waitSQL("select count(*) = 20 from node_report where declared = 'd2' and applied = 2", 60s))
      << serve.Log();
  EXPECT_EQ(count(serve.Log(), "LOST"), 0u) << serve.Log();
  EXPECT_EQ(sql("select count(*) from node_report"), "20");
}

// A row another session holds (for longer than a lock may be waited for) holds only the report
// that needs it: serve goes on recording the others, and records it once the row is free.
TEST_F(Faults, ARowHeldByAnotherSessionHoldsOnlyTheReportThatNeedsIt) {
  ok({"node", "add", "locked"});
  ok({"node", "add", "free"});
  ASSERT_TRUE(serve.Start());
  auto holder = must(store::Conn::connect(Context::background(), inv->conninfo()));
  must(holder->script(Context::background(), "begin"));
  must(holder->q(Context::background(), "select 1 from node where name = 'locked' for update"));

  auto m = machine();
  must(m->Report(Context::background(), link::Report{.Node = "locked", .Applied = {"a"}, .Declared = "d1"}));
  ASSERT_TRUE(
      serve.WaitLog("could not keep \"locked\"'s report of declaration \"d1\" yet; holding it to try again", 15s))
      << serve.Log();
  must(m->Report(Context::background(), link::Report{.Node = "free", .Applied = {"a"}, .Declared = "d1"}));
  ASSERT_TRUE(serve.WaitLog("\"free\" applied 1 resource(s)\n", 15s)) << serve.Log();
  EXPECT_EQ(sql("select count(*) from node_report r join node n on n.id = r.node where n.name = 'locked'"), "0");

  must(holder->script(Context::background(), "commit"));
  ASSERT_TRUE(serve.WaitLog("\"locked\" applied 1 resource(s)\n", 30s)) << serve.Log();
  EXPECT_EQ(count(serve.Log(), "LOST"), 0u);
}

// The broker hands a report over again when serve recorded it and its acknowledgement was lost;
// with two serves a report can come after a newer one. Neither changes what is recorded.
TEST_F(Faults, AReportHandedOverAgainOrLateChangesNothing) {
  ok({"node", "add", "web"});
  ASSERT_TRUE(serve.Start());
  auto m = machine();
  const int64_t t = nowSeconds() - 100;
  size_t handled = 0;
  auto send = [&](const link::Report& r, const std::string& id, int64_t at) {
    must(m->ReportAs(Context::background(), r, id, at));
    ++handled;
    ASSERT_TRUE(waitCount("\"web\" applied ", handled)) << serve.Log();
  };
  auto row = [&] {
    return sql(
        "select r.outcome || ' ' || r.failures || ' ' || r.declared || ' ' || r.applied || ' ' || r.at::text "
        "from node_report r join node n on n.id = r.node where n.name = 'web'");
  };
  struct Step {
    std::string what;
    link::Report report;
    std::string id;
    int64_t at;
    std::string expect;  // outcome, failures, declared, applied; "same": the row does not change
  };
  const link::Report failed1{.Node = "web", .Applied = {"a"}, .Failed = {{"b", "exit 1"}}, .Declared = "d1"};
  const link::Report failed2{.Node = "web", .Applied = {"a"}, .Failed = {{"b", "exit 2"}}, .Declared = "d1"};
  const link::Report applied{.Node = "web", .Applied = {"a", "b", "c"}, .Declared = "d5"};
  const link::Report older{.Node = "web", .Applied = {"a"}, .Failed = {{"c", "no"}}, .Declared = "d4"};
  const std::vector<Step> steps{
      {"a failure", failed1, "m1", t, "failed 1 d1 1"},
      {"the same message again", failed1, "m1", t, "same"},
      {"the same failure in a new message", failed2, "m2", t + 1, "failed 2 d1 1"},
      {"and again: stuck", failed2, "m3", t + 2, "failed 3 d1 1"},
      {"the stuck one handed over again", failed2, "m3", t + 2, "same"},
      {"an older one handed over again", failed1, "m1", t, "same"},
      {"an applied report", applied, "m5", t + 5, "applied 0 d5 3"},
      {"an older report arriving late", older, "m4", t + 4, "same"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    std::string before = row();
    send(s.report, s.id, s.at);
    if (s.expect == "same") {
      EXPECT_EQ(row(), before);
    } else {
      EXPECT_EQ(row().substr(0, s.expect.size() + 1), s.expect + " ");
    }
  }
  auto owned = must(inventory::Owned(Context::background(), *records, sql("select id from node where name = 'web'")));
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->IDs, (std::vector<std::string>{"a", "b", "c"}));  // not the late report's

  // A publisher that sets neither: serve's own time of receipt decides.
  must(m->Raw(Context::background(), "report", R"({"node":"web","refused":"no room","declared":"d6"})"));
  ASSERT_TRUE(serve.WaitLog("\"web\" refused a declaration: \"no room\"\n")) << serve.Log();
  EXPECT_EQ(row().substr(0, 13), "refused 1 d6 ");
}

// serve started while the broker is away waits for it; when it loses the broker under load it
// ends with the bus error, and the serve started after it (as the unit's restart policy starts
// it) records every report once: those recorded whose acknowledgement the broker never got
// included.
TEST_F(Faults, ServeWaitsForTheBrokerAndAfterLosingItRecordsEveryReportOnce) {
  constexpr int kNodes = 20, kReports = 5;
  addNodes("b", kNodes);
  testsupport::Relay relay(amqpPort());
  const std::string through = throughPort(vhost->URL(), relay.port());
  env.set("VESK_BROKER_AMQP", through);
  // The exchange and queue, so the stand-ins' reports wait for serve.
  must(link::ConnectTo(Context::background(), vhost->URL(), "VESK_BROKER_AMQP"));

  relay.Cut();
  EXPECT_FALSE(serve.Start());
  ASSERT_TRUE(serve.WaitLog("waiting up to 1m0s for the broker: ")) << serve.Log();
  EXPECT_NE(serve.Log().find("127.0.0.1:" + std::to_string(relay.port())), std::string::npos) << serve.Log();
  EXPECT_EQ(serve.Log().find("guest"), std::string::npos) << serve.Log();
  relay.Restore();
  ASSERT_TRUE(serve.WaitLog("consuming what nodes say", 20s)) << serve.Log();
  EXPECT_EQ(count(serve.Log(), "waiting up to"), 1u);

  std::vector<std::unique_ptr<testsupport::StandInMachine>> machines;
  for (int i = 0; i < kNodes; ++i) machines.push_back(machine());
  // serve consumes once its first report is recorded.
  must(machines[0]->Report(Context::background(), link::Report{.Node = "b0", .Applied = {"a"}, .Declared = "d0"}));
  ASSERT_TRUE(serve.WaitLog("\"b0\" applied 1 resource(s)\n")) << serve.Log();

  // What serve acknowledges stops reaching the broker; serve goes on recording what it was
  // handed (a prefetch's worth, less one when the first report's acknowledgement was still on
  // its way), then the connection is cut.
  relay.Stall(true, false);
  for (int k = 1; k <= kReports; ++k)
    for (int i = 0; i < kNodes; ++i)
      must(machines[i]->Report(Context::background(), failing("b" + std::to_string(i), k)));
  ASSERT_TRUE(waitSQL("select coalesce(sum(failures), 0) >= 63 from node_report")) << serve.Log();
  relay.Cut();
  for (auto until = Context::Clock::now() + 20s; serve.Running() && Context::Clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(serve.Running()) << serve.Log();
  ASSERT_FALSE(serve.Result);
  EXPECT_NE(serve.Result.error().text().find("the bus connection closed: "), std::string::npos)
      << serve.Result.error().text();
  EXPECT_NE(serve.Result.error().text().find("127.0.0.1:" + std::to_string(relay.port())), std::string::npos)
      << serve.Result.error().text();
  // Every report it recorded has its line by the time it ends.
  const size_t recordedBefore = count(serve.Log(), "applied 1 and failed");
  EXPECT_GE(recordedBefore, 63u);

  relay.Restore();
  ASSERT_TRUE(serve.Start()) << serve.Log();
  ASSERT_TRUE(waitSQL("select count(*) = 20 from node_report where failures = 5", 60s))
      << sql("select string_agg(failures::text, ' ') from node_report");
  // Everything handed over again has been handled by now: nothing counted twice.
  ASSERT_TRUE(waitCount("applied 1 and failed", kNodes * kReports + recordedBefore, 30s)) << serve.Log();
  EXPECT_EQ(sql("select count(*) from node_report where failures <> 5 or failed->0->>'error' <> 'exit 1, try 5'"), "0");
}

// Two serve processes on one control queue: one token presented by two machines at once joins
// one of them, and every node's last report is the last it sent, whichever serve took which.
TEST_F(Faults, TwoServeProcessesOnOneQueueNeverPutAnOlderReportOverANewerOne) {
  constexpr int kNodes = 30, kReports = 10, kTokens = 5;
  addNodes("t", kNodes);
  must(link::ConnectTo(Context::background(), vhost->URL(), "VESK_BROKER_AMQP"));
  const std::string dir = ::testing::TempDir();
  ServeProcess one(dir + "/serve-one.log"), two(dir + "/serve-two.log");
  ASSERT_TRUE(one.WaitLog("consuming what nodes say")) << one.Log();
  ASSERT_TRUE(two.WaitLog("consuming what nodes say")) << two.Log();

  for (int k = 0; k < kTokens; ++k) {
    std::string node = "joins" + std::to_string(k);
    ok({"node", "add", node});
    std::string secret = must(inventory::IssueToken(Context::background(), *records, node, 1h)).Secret;
    auto a = machine(), b = machine();
    must(a->Send(Context::background(), must(a->Request(node, secret))));
    must(b->Send(Context::background(), must(b->Request(node, secret))));
    auto ra = must(a->Answer(Context::background(), 20s)), rb = must(b->Answer(Context::background(), 20s));
    EXPECT_EQ(ra.Accepted + rb.Accepted, 1) << ra.Refusal << " / " << rb.Refusal;
    identity::Identity ids(id->open("identity"));
    std::string nodeID = sql("select id from node where name = '" + node + "'");
    EXPECT_EQ(must(ids.LiveKey(Context::background(), nodeID)).Public, (ra.Accepted ? a : b)->PublicKey());
  }

  std::vector<std::unique_ptr<testsupport::StandInMachine>> machines;
  for (int i = 0; i < kNodes; ++i) machines.push_back(machine());
  for (int k = 1; k <= kReports; ++k)
    for (int i = 0; i < kNodes; ++i)
      must(machines[i]->Report(Context::background(), link::Report{.Node = "t" + std::to_string(i),
                                                                   .Applied = std::vector<std::string>(k, "r"),
                                                                   .Declared = "d" + std::to_string(k)}));
  auto handled = [&] { return count(one.Log(), " resource(s)\n") + count(two.Log(), " resource(s)\n"); };
  for (auto until = Context::Clock::now() + 60s; handled() < kNodes * kReports && Context::Clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(handled(), size_t(kNodes * kReports)) << one.Log() << two.Log();
  EXPECT_GT(count(one.Log(), " resource(s)\n"), 0u);
  EXPECT_GT(count(two.Log(), " resource(s)\n"), 0u);
  EXPECT_EQ(sql("select count(*) from node_report r join node n on n.id = r.node "
                "where n.name like 't%' and (r.applied <> 10 or r.declared <> 'd10')"),
            "0");
  EXPECT_EQ(one.Stop(SIGTERM), 0);
  EXPECT_EQ(two.Stop(SIGTERM), 0);
}

// The broker goes away while a push waits for its confirms: nothing it did not confirm is
// recorded as sent, the error names the broker without its credential, and push --behind
// finishes the job once the broker is back.
TEST_F(Faults, APushTheBrokerLeftRecordsOnlyWhatItConfirmedAndPushBehindFinishes) {
  constexpr int kNodes = 30;
  std::vector<std::unique_ptr<testsupport::StandInAgent>> agents;
  identity::Identity ids(id->open("identity"));
  std::string signer = must(ids.Active(Context::background())).Public;
  for (int i = 0; i < kNodes; ++i) {
    std::string node = "p" + std::to_string(i);
    ok({"node", "add", node});
    agents.push_back(must(testsupport::StandInAgent::Start(Context::background(), vhost->URL(), node, signer)));
  }
  testsupport::Relay relay(amqpPort());
  env.set("VESK_BROKER_AMQP", throughPort(vhost->URL(), relay.port()));

  // The first declaration goes through, and from then on the broker's confirms are held; then
  // the broker is cut off.
  relay.StallAnswersFrom("node.p0");
  std::thread watcher([&] {
    for (auto until = Context::Clock::now() + 30s; !relay.Marked() && Context::Clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    relay.Cut();
  });
  Ran pushed = run({"push"});
  watcher.join();
  ASSERT_TRUE(relay.Marked());
  ASSERT_FALSE(pushed.status) << pushed.out;
  EXPECT_NE(pushed.error().find("the broker at 127.0.0.1:" + std::to_string(relay.port())), std::string::npos)
      << pushed.error();
  EXPECT_EQ(pushed.error().find("guest"), std::string::npos) << pushed.error();
  EXPECT_EQ(sql("select count(*) from node where sent is not null"), "0");

  // Whatever is recorded as sent is on the node's queue.
  std::map<std::string, std::set<std::string>> delivered;
  for (int i = 0; i < kNodes; ++i) {
    while (auto d = must(agents[i]->Next(Context::background(), 300ms)))
      delivered["p" + std::to_string(i)].insert(d->Digest);
  }
  auto sent = inv->exec("select name, sent from node where sent is not null");
  for (int r = 0; r < sent.size(); ++r)
    EXPECT_TRUE(delivered[sent.text(r, 0)].contains(sent.text(r, 1))) << sent.text(r, 0);

  relay.Restore();
  Ran behind = run({"push", "--behind"});
  ASSERT_TRUE(behind.status) << behind.error();
  EXPECT_EQ(sql("select count(*) from node where sent is null"), "0");
  for (int i = 0; i < kNodes; ++i) {
    std::string node = "p" + std::to_string(i);
    std::string digest = sql("select sent from node where name = '" + node + "'");
    bool got = delivered[node].contains(digest);
    while (!got) {
      auto d = must(agents[i]->Next(Context::background(), 5s));
      if (!d) break;
      got = d->Digest == digest;
    }
    EXPECT_TRUE(got) << node;
  }
}

TEST(ReportedAt, ThePublishersClockUnlessItIsFarAhead) {
  const TimePoint received = TimePoint(std::chrono::seconds(1'000'000));
  struct Case {
    std::string what;
    std::optional<int64_t> stamp;
    TimePoint want;
  };
  for (const Case& c : {
           Case{"none: when serve received it", std::nullopt, received},
           Case{"behind serve's clock", 999'000, TimePoint(std::chrono::seconds(999'000))},
           Case{"a little ahead", 1'000'300, TimePoint(std::chrono::seconds(1'000'300))},
           Case{"far ahead: no further than the lead", 9'000'000'000, received + link::kClockLead},
           Case{"before the epoch", -5, TimePoint{}},
       }) {
    SCOPED_TRACE(c.what);
    link::Properties p;
    p.Timestamp = c.stamp;
    EXPECT_EQ(link::ReportedAt(p, received), c.want);
  }
}

}  // namespace
}  // namespace vesk::controller
