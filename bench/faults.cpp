// Faults survived, figured: `serve` (the built binary, as the unit runs it) recording what many
// stand-in machines send through a fault injected mid-stream, on the real broker (VESK_TEST_AMQP)
// and PostgreSQL (VESK_TEST_POSTGRES), as scripts/services sets them. Not a test: it prints
// figures.
//
//   faults_bench [machines] [reports] [fault-seconds]      (defaults 100 10 30)
//
// Each machine sends its reports spread over the run, one heartbeat between two reports, every
// report the same failure, report k saying it applied k resources about declaration dk. For each
// fault: reports lost (never recorded, LOST lines), recorded twice (a node's failure count above
// the reports it sent), older over newer (a node whose last report is not its last), and the time
// from the fault's end to the first report recorded after it.
//
//   store-cut      the inventory's connections cut and refused (a relay in front of PostgreSQL)
//   store-stall    the inventory's connections held open with nothing passed on
//   row-lock       every node row held by another session
//   broker-lost    serve's connection to the broker cut while it records; a new serve 5 s on
//   serve-killed   serve killed (SIGKILL) under load; a new serve 5 s on
//   two-serves     two serves on the queue all along, no fault: the order they record in
//
// Then throughput, with serve connected straight to PostgreSQL and the broker: machines x
// reports queued, recorded by one serve and by two, each against its bound, the same reports
// recorded directly with the same code by one thread and by two. Rounds of the four, paired;
// VESK_BENCH_ROUNDS sets how many (3), and the medians close the figures.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "agent/agent.h"
#include "controller/enrolment.h"
#include "served.h"
#include "store/pg.h"

namespace vesk::bench {
namespace {

struct Setup {
  int machines = 100, reports = 10, faultSeconds = 30;
};

link::Report reportOf(int node, int k) {
  link::Report r;
  r.Node = "n" + std::to_string(node);
  r.Applied = std::vector<std::string>(k, "r");
  r.Failed = {{"broken", "exit 1"}};
  r.Declared = "d" + std::to_string(k);
  return r;
}

// Machines send their reports spread over `spread`, a heartbeat between two; returns when all
// are sent.
void stream(Vesk& v, const Setup& s, Duration spread) {
  std::vector<std::unique_ptr<testsupport::StandInMachine>> ms;
  for (int i = 0; i < s.machines; ++i)
    ms.push_back(must(testsupport::StandInMachine::Start(Context::background(), v.vhost->URL()), "machine"));
  auto step = spread / (2 * s.reports);
  auto t0 = Clock::now();
  for (int k = 1; k <= s.reports; ++k) {
    for (int i = 0; i < s.machines; ++i) (void)ms[i]->Report(Context::background(), reportOf(i, k));
    std::this_thread::sleep_until(t0 + step * (2 * k - 1));
    for (int i = 0; i < s.machines; ++i) (void)ms[i]->Alive(Context::background(), "n" + std::to_string(i));
    std::this_thread::sleep_until(t0 + step * (2 * k));
  }
}

struct Figures {
  long lost = 0, twice = 0, olderOverNewer = 0;
  long unrecorded = 0;     // reports a node's failure count lacks: lost, or set aside as older than one recorded
  double firstAfter = -1;  // seconds from the fault's end to the first report recorded after it
};

// Waits until every node holds its last report (or 3 minutes), then counts.
Figures settle(Vesk& v, const Setup& s, std::vector<ServeProcess*> serves) {
  auto until = Clock::now() + 180s;
  while (Clock::now() < until && v.q(fmt::format("select count(*) from node_report where declared = 'd{}'",
                                                 s.reports)) != std::to_string(s.machines))
    std::this_thread::sleep_for(200ms);
  std::this_thread::sleep_for(3s);  // whatever is still handed over again
  Figures f;
  f.olderOverNewer = std::stol(v.q(fmt::format("select count(*) from node_report where declared <> 'd{}'", s.reports)));
  f.twice =
      std::stol(v.q(fmt::format("select coalesce(sum(greatest(failures - {}, 0)), 0) from node_report", s.reports)));
  long lostLines = 0;
  for (auto* p : serves) lostLines += static_cast<long>(p->count("LOST"));
  long missing = std::stol(
      v.q(fmt::format("select {} - count(*) from node_report where declared = 'd{}'", s.machines, s.reports)));
  f.lost = lostLines + missing;
  f.unrecorded =
      std::stol(v.q(fmt::format("select coalesce(sum(greatest({} - failures, 0)), 0) from node_report", s.reports))) +
      missing * s.reports;
  return f;
}

// Polls for the first report recorded at or after the time given (the store's clock).
double firstRecordedAfter(Vesk& v, std::chrono::system_clock::time_point end) {
  auto t0 = Clock::now();
  double at = std::chrono::duration<double>(end.time_since_epoch()).count();
  std::string sql = fmt::format("select count(*) > 0 from node_report where at >= to_timestamp({:.3f})", at);
  while (Clock::now() - t0 < 180s) {
    if (v.inv->exec(sql).boolean(0, 0)) return std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

void print(const std::string& name, const Figures& f, const std::string& note = "") {
  std::cout << fmt::format(
      "{:<14} lost {:>3}  twice {:>3}  older-over-newer {:>3}  unrecorded {:>3}  first-after-fault {:>7}{}\n", name,
      f.lost, f.twice, f.olderOverNewer, f.unrecorded,
      f.firstAfter < 0 ? std::string("-") : fmt::format("{:.2f}s", f.firstAfter), note);
  std::cout.flush();
}

void storeFault(const Setup& s, const std::string& name) {
  Vesk v(name, s.machines);
  ServeProcess serve(v.log);
  if (!serve.WaitConsuming()) return print(name, {}, " (serve did not start)");
  const Duration spread = std::chrono::seconds(s.faultSeconds * 2 + 10);
  std::thread sender([&] { stream(v, s, spread); });
  std::this_thread::sleep_for(spread / 4);
  std::unique_ptr<store::Conn> locker;
  if (name == "store-cut") v.pg->Cut();
  if (name == "store-stall") v.pg->Stall();
  if (name == "row-lock") {
    locker = must(store::Conn::connect(Context::background(), v.inv->conninfo()), "locker");
    (void)locker->script(Context::background(), "begin");
    (void)locker->q(Context::background(), "select 1 from node for update");
  }
  std::this_thread::sleep_for(std::chrono::seconds(s.faultSeconds));
  auto end = std::chrono::system_clock::now();
  if (locker) (void)locker->script(Context::background(), "commit");
  v.pg->Restore();
  Figures f;
  f.firstAfter = firstRecordedAfter(v, end);
  sender.join();
  Figures settled = settle(v, s, {&serve});
  settled.firstAfter = f.firstAfter;
  print(name, settled);
}

void busFault(const Setup& s, const std::string& name) {
  Vesk v(name, s.machines);
  auto serve = std::make_unique<ServeProcess>(v.log);
  if (!serve->WaitConsuming()) return print(name, {}, " (serve did not start)");
  const Duration spread = std::chrono::seconds(s.faultSeconds * 2 + 10);
  std::thread sender([&] { stream(v, s, spread); });
  std::this_thread::sleep_for(spread / 4);
  if (name == "broker-lost") {
    v.amqp->Stall(true, false);  // acknowledgements stop reaching the broker
    std::this_thread::sleep_for(1s);
    v.amqp->Cut();
  } else {
    serve->Stop(SIGKILL);
  }
  std::this_thread::sleep_for(5s);
  v.amqp->Restore();
  serve->Stop(SIGTERM);  // already gone after the bus error; as the unit starts it again:
  auto end = std::chrono::system_clock::now();
  auto again = std::make_unique<ServeProcess>(v.log);
  Figures f;
  f.firstAfter = firstRecordedAfter(v, end);
  sender.join();
  Figures settled = settle(v, s, {again.get()});
  settled.firstAfter = f.firstAfter;
  print(name, settled);
}

void twoServes(const Setup& s) {
  Vesk v("two-serves", s.machines);
  ServeProcess one(v.log), two(v.log + ".2");
  if (!one.WaitConsuming() || !two.WaitConsuming()) return print("two-serves", {}, " (serve did not start)");
  stream(v, s, std::chrono::seconds(10));
  Figures f = settle(v, s, {&one, &two});
  print("two-serves", f,
        fmt::format("  (recorded by one: {}, by two: {})", one.count("and failed"), two.count("and failed")));
}

// Reports recorded per second: `serves` serve processes taking `total` queued reports.
double throughput(const Setup& s, int serves) {
  Vesk v(fmt::format("throughput{}", serves), s.machines, true);
  auto sender = must(testsupport::StandInMachine::Start(Context::background(), v.vhost->URL()), "sender");
  for (int k = 1; k <= s.reports; ++k)
    for (int i = 0; i < s.machines; ++i) (void)sender->Report(Context::background(), reportOf(i, k));
  const long total = static_cast<long>(s.machines) * s.reports;
  std::vector<std::unique_ptr<ServeProcess>> ps;
  // Started on a queue that is full already: timed from the moment the last one consumes.
  for (int i = 0; i < serves; ++i) ps.push_back(std::make_unique<ServeProcess>(v.log + std::to_string(i)));
  for (auto& p : ps) p->WaitConsuming();
  auto t0 = Clock::now();
  long before = 0;  // recorded while the others were still starting: not counted
  for (auto& p : ps) before += static_cast<long>(p->count("and failed"));
  long done = 0;
  while (Clock::now() - t0 < 600s) {
    done = 0;
    for (auto& p : ps) done += static_cast<long>(p->count("and failed"));
    if (done >= total) break;
    std::this_thread::sleep_for(10ms);
  }
  return (done - before) / std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Reports recorded per second directly with the same code (Outstanding then Heard, one after
// another) by `recorders` threads, each with its own connection and its share of the machines:
// what PostgreSQL on this machine allows one serve, or two.
double bound(const Setup& s, int recorders = 1) {
  Vesk v(fmt::format("bound{}", recorders), s.machines, true);
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int w = 0; w < recorders; ++w)
    ts.emplace_back([&, w] {
      inventory::Inventory records(v.inv->open());
      controller::Enrolment enrolment;
      enrolment.Inventory = &records;
      for (int k = 1; k <= s.reports; ++k)
        for (int i = w; i < s.machines; i += recorders) {
          link::Report r = reportOf(i, k);
          r.At = std::chrono::system_clock::now();
          r.MessageID = fmt::format("{}-{}", i, k);
          (void)enrolment.Outstanding(Context::background(), r.Node);
          (void)enrolment.Heard(Context::background(), r);
        }
    });
  for (auto& t : ts) t.join();
  return s.machines * s.reports / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) {
  using namespace vesk::bench;
  if (!std::getenv("VESK_TEST_POSTGRES") || !std::getenv("VESK_TEST_AMQP") || !std::getenv("VESK_TEST_PG_PORT")) {
    std::cerr << "faults_bench needs the servers of scripts/services (eval \"$(scripts/services env)\")\n";
    return 2;
  }
  Setup s;
  if (argc > 1) s.machines = std::atoi(argv[1]);
  if (argc > 2) s.reports = std::atoi(argv[2]);
  if (argc > 3) s.faultSeconds = std::atoi(argv[3]);
  std::string only = argc > 4 ? argv[4] : "";
  std::cout << fmt::format("{} machines x {} reports (and a heartbeat after each), faults of {} s\n", s.machines,
                           s.reports, s.faultSeconds);
  for (const char* f : {"store-cut", "store-stall", "row-lock"})
    if (only.empty() || only == f) storeFault(s, f);
  for (const char* f : {"broker-lost", "serve-killed"})
    if (only.empty() || only == f) busFault(s, f);
  if (only.empty() || only == "two-serves") twoServes(s);
  if (only.empty() || only == "throughput") {
    Setup t = s;
    t.reports = 10;
    // Rounds of the three, each round paired (the bound, one serve, two serves, in that order):
    // every figure, then the median of each and of the two ratios over the rounds.
    const int rounds = std::getenv("VESK_BENCH_ROUNDS") ? std::max(1, std::atoi(std::getenv("VESK_BENCH_ROUNDS"))) : 3;
    std::vector<double> bounds, bounds2, ones, twos, oneOfBound, twoOfOne, twoOfBound;
    for (int i = 0; i < rounds; ++i) {
      double b = bound(t), one = throughput(t, 1), b2 = bound(t, 2), two = throughput(t, 2);
      bounds.push_back(b);
      bounds2.push_back(b2);
      ones.push_back(one);
      twos.push_back(two);
      oneOfBound.push_back(one / b);
      twoOfOne.push_back(two / one);
      twoOfBound.push_back(two / b2);
      std::cout << fmt::format(
          "throughput     round {}, {} reports: recorded directly {:.0f}/s, one serve {:.0f}/s ({:.0f} % of it); "
          "recorded directly by two {:.0f}/s, two serves {:.0f}/s ({:.0f} % of it, {:.2f}x one)\n",
          i + 1, t.machines * t.reports, b, one, 100 * one / b, b2, two, 100 * two / b2, two / one);
    }
    std::cout << fmt::format(
        "throughput     median of {}: recorded directly {:.0f}/s, one serve {:.0f}/s ({:.0f} % of it); recorded "
        "directly by two {:.0f}/s ({:.2f}x one), two serves {:.0f}/s ({:.0f} % of it, {:.2f}x one)\n",
        rounds, median(bounds), median(ones), 100 * median(oneOfBound), median(bounds2),
        median(bounds2) / median(bounds), median(twos), 100 * median(twoOfBound), median(twoOfOne));
    std::cout.flush();
  }
  return 0;
}
