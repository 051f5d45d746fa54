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
// Then throughput: machines x reports queued, recorded by one serve, by two, and recorded
// directly with the same code (Outstanding then Heard, one after another), the bound.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "agent/agent.h"
#include "controller/enrolment.h"
#include "db/proxy.h"
#include "db/testdb.h"
#include "envfile/envfile.h"
#include "inventory/nodes.h"
#include "link/bus.h"
#include "store/pg.h"

extern char** environ;

namespace vesk::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::cerr << what << ": " << r.error().text() << "\n";
    std::exit(1);
  }
  return std::move(*r);
}

class ServeProcess {
 public:
  explicit ServeProcess(const std::string& log) : log_(log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::string bin = VESK_CONTROLLER_BINARY, word = "serve";
    char* argv[] = {bin.data(), word.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ServeProcess() { Stop(SIGTERM); }
  void Stop(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  bool WaitConsuming(Duration within = 60s) {
    for (auto until = Clock::now() + within; Clock::now() < until; std::this_thread::sleep_for(20ms))
      if (count(consumingMark) > consumingSeen) {
        consumingSeen = count(consumingMark);
        return true;
      }
    return false;
  }
  // How many lines of the log hold text. Reads only what was written since the last count of
  // the same text, so that polling a long log does not take the processor serve is measured on.
  size_t count(const std::string& text) const {
    Counted& c = counted_[text];
    std::ifstream in(log_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(c.offset));
    std::string fresh((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t whole = fresh.rfind('\n');
    if (whole == std::string::npos) return c.n;
    fresh.resize(whole + 1);  // a line still being written is counted once it ends
    c.offset += fresh.size();
    for (size_t at = fresh.find(text); at != std::string::npos; at = fresh.find(text, at + 1)) ++c.n;
    return c.n;
  }
  pid_t pid() const { return pid_; }
  static inline const std::string consumingMark = "consuming what nodes say";
  size_t consumingSeen = 0;

 private:
  std::string log_;
  pid_t pid_ = -1;
  struct Counted {
    size_t offset = 0, n = 0;
  };
  mutable std::map<std::string, Counted> counted_;
};

long rssKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct Setup {
  int machines = 100, reports = 10, faultSeconds = 30;
};

// One fresh vesk: its stores, a virtual host, relays in front of PostgreSQL and the broker, and
// the environment a serve started now reads.
struct Vesk {
  std::unique_ptr<testsupport::TestDatabase> inv, id;
  std::unique_ptr<testsupport::TestVhost> vhost;
  std::unique_ptr<testsupport::Relay> pg, amqp;
  std::string log;

  explicit Vesk(const std::string& name, int nodes) {
    inv = testsupport::TestDatabase::migrated("inventory");
    id = testsupport::TestDatabase::migrated("identity");
    vhost = must(testsupport::TestVhost::Make("faults-" + name + "-" + inv->name()), "vhost");
    std::string amqpURL = std::getenv("VESK_TEST_AMQP");
    pg = std::make_unique<testsupport::Relay>(std::stoi(std::getenv("VESK_TEST_PG_PORT")));
    amqp = std::make_unique<testsupport::Relay>(std::stoi(amqpURL.substr(amqpURL.rfind(':') + 1)));
    std::string url = vhost->URL();
    auto at = url.find('@');
    std::string through =
        url.substr(0, at + 1) + "127.0.0.1:" + std::to_string(amqp->port()) + url.substr(url.find('/', at));
    ::setenv("VESK_STORE_INVENTORY",
             must(envfile::WithPort(inv->conninfo(), std::to_string(pg->port())), "port").c_str(), 1);
    ::setenv("VESK_STORE_IDENTITY", id->conninfo().c_str(), 1);
    ::setenv("VESK_BROKER_AMQP", through.c_str(), 1);
    for (const char* v : {"VESK_STORE_LICENCES", "VESK_BUS_NATS", "VESK_BROKER_MANAGEMENT", "VESK_BROKER_ADDRESS"})
      ::unsetenv(v);
    inventory::Inventory records(inv->open());
    for (int i = 0; i < nodes; ++i) (void)inventory::AddNode(Context::background(), records, "n" + std::to_string(i));
    (void)must(link::ConnectTo(Context::background(), url, "VESK_BROKER_AMQP"), "declare");
    log = fmt::format("/tmp/faults-bench-{}-{}.log", name, getpid());
    std::remove(log.c_str());
  }
  std::string q(const std::string& sql) { return inv->exec(sql).text(0, 0); }
};

link::Report reportOf(int node, int k) {
  return link::Report{.Node = "n" + std::to_string(node),
                      .Applied = std::vector<std::string>(k, "r"),
                      .Failed = {{"broken", "exit 1"}},
                      .Declared = "d" + std::to_string(k)};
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
  Vesk v(fmt::format("throughput{}", serves), s.machines);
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

double bound(const Setup& s) {
  Vesk v("bound", s.machines);
  inventory::Inventory records(v.inv->open());
  controller::Enrolment enrolment;
  enrolment.Inventory = &records;
  auto t0 = Clock::now();
  for (int k = 1; k <= s.reports; ++k)
    for (int i = 0; i < s.machines; ++i) {
      link::Report r = reportOf(i, k);
      r.At = std::chrono::system_clock::now();
      r.MessageID = fmt::format("{}-{}", i, k);
      (void)enrolment.Outstanding(Context::background(), r.Node);
      (void)enrolment.Heard(Context::background(), r);
    }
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
    double b1 = bound(t);
    double one = throughput(t, 1), two = throughput(t, 2);
    double b2 = bound(t);
    std::cout << fmt::format(
        "throughput     {} reports: one serve {:.0f}/s, two serves {:.0f}/s, recorded directly {:.0f}/s and {:.0f}/s "
        "(before and after)\n",
        t.machines * t.reports, one, two, b1, b2);
  }
  return 0;
}
