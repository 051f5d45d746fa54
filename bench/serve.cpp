// serve recording reports from the real broker (VESK_TEST_AMQP, on a virtual host of its own) into
// the real PostgreSQL (VESK_TEST_POSTGRES), as scripts/services sets them.
//
//   ServeRecordsReports  20,000 reports from 1,000 nodes are queued on "control", then one serve
//                        loop takes and records them all: reports_per_s
//   RecordingBound       the same recording (Outstanding, then Heard) called directly, one report
//                        after another with no broker: the PostgreSQL round-trip bound, bound_per_s,
//                        and the statements one report needs
//
// serve's figure is best read as a share of the bound measured in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "agent/agent.h"
#include "controller/enrolment.h"
#include "db/testdb.h"
#include "inventory/nodes.h"
#include "link/bus.h"
#include "link/serve.h"
#include "store/pg.h"

namespace vesk::bench {
namespace {

using namespace std::chrono_literals;
constexpr int kNodes = 1000;
constexpr int kReports = 20000;

// Counts the lines written to it.
class Lines : public std::streambuf {
 public:
  std::atomic<long> n{0};

 protected:
  int overflow(int c) override {
    if (c == '\n') ++n;
    return c;
  }
  std::streamsize xsputn(const char* p, std::streamsize len) override {
    for (std::streamsize i = 0; i < len; ++i)
      if (p[i] == '\n') ++n;
    return len;
  }
};

link::Report reportOf(int i) {
  int node = i % kNodes, round = i / kNodes;
  return link::Report{.Node = "n" + std::to_string(node),
                      .Applied = {"conf-" + std::to_string(round), "unit"},
                      .Declared = "d" + std::to_string(round)};
}

struct Vesk {
  std::unique_ptr<testsupport::TestDatabase> db;
  std::unique_ptr<inventory::Inventory> inv;
};

Vesk vesk() {
  Vesk v;
  v.db = testsupport::TestDatabase::migrated("inventory");
  v.inv = std::make_unique<inventory::Inventory>(v.db->open());
  for (int i = 0; i < kNodes; ++i) (void)inventory::AddNode(Context::background(), *v.inv, "n" + std::to_string(i));
  return v;
}

void ServeRecordsReports(benchmark::State& state) {
  if (testsupport::serverConninfo().empty() || !std::getenv("VESK_TEST_AMQP")) {
    state.SkipWithError("VESK_TEST_POSTGRES and VESK_TEST_AMQP are not set (scripts/services env)");
    return;
  }
  Vesk v = vesk();
  auto vhost = testsupport::TestVhost::Make("serve-bench-" + v.db->name());
  if (!vhost) {
    state.SkipWithError(vhost.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto bus = link::ConnectTo(Context::background(), (*vhost)->URL(), "VESK_TEST_AMQP");
    auto sender = testsupport::StandInMachine::Start(Context::background(), (*vhost)->URL());
    if (!bus || !sender) {
      state.SkipWithError("cannot reach the broker");
      return;
    }
    for (int i = 0; i < kReports; ++i) (void)(*sender)->Report(Context::background(), reportOf(i));
    controller::Enrolment enrolment;
    enrolment.Inventory = v.inv.get();
    Lines lines;
    std::ostream log(&lines);
    link::Server server(**bus, &enrolment, &enrolment, log);
    Context ctx = Context::background().withCancel();
    auto t0 = std::chrono::steady_clock::now();
    std::thread loop([&] { (void)server.Serve(ctx); });
    while (lines.n < kReports + 1) std::this_thread::sleep_for(1ms);
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ctx.cancel();
    loop.join();
    state.SetIterationTime(took);
    state.counters["reports_per_s"] = kReports / took;
  }
}

void RecordingBound(benchmark::State& state) {
  if (testsupport::serverConninfo().empty()) {
    state.SkipWithError("VESK_TEST_POSTGRES is not set (scripts/services env)");
    return;
  }
  Vesk v = vesk();
  controller::Enrolment enrolment;
  enrolment.Inventory = v.inv.get();
  constexpr int kDirect = 5000;
  for (auto _ : state) {
    const uint64_t sent = store::statementsSent();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kDirect; ++i) {
      link::Report r = reportOf(i);
      (void)enrolment.Outstanding(Context::background(), r.Node);
      (void)enrolment.Heard(Context::background(), r);
    }
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(took);
    state.counters["bound_per_s"] = kDirect / took;
    state.counters["statements_per_report"] = double(store::statementsSent() - sent) / kDirect;
  }
}

BENCHMARK(ServeRecordsReports)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RecordingBound)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vesk::bench
