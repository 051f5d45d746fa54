// A long run of `serve` (the built binary, as the unit runs it) under a steady vesk: machines
// heartbeating every minute and reporting every five, spread evenly, on the real broker and
// PostgreSQL of scripts/services. Not a test: it prints serve's resident memory and open files
// each minute, then the growth of both from the first minute (every machine heard once) to the
// end, and whether every machine's last heartbeat and report were recorded.
//
//   soak_bench [machines] [minutes] [heartbeat-seconds] [report-seconds]   (1000 20 60 300)
#include <algorithm>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "agent/agent.h"
#include "served.h"

namespace vesk::bench {
namespace {

struct Soak {
  int machines = 1000, minutes = 20, heartbeat = 60, report = 300;
};

link::Report reportOf(int node, int k) {
  link::Report r;
  r.Node = "n" + std::to_string(node);
  r.Applied = std::vector<std::string>(static_cast<size_t>(k % 7) + 1, "r");
  r.Declared = "d" + std::to_string(k);
  return r;
}

struct Sample {
  double minute;
  long rss, files;
};

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) {
  using namespace vesk;
  using namespace vesk::bench;
  if (!std::getenv("VESK_TEST_POSTGRES") || !std::getenv("VESK_TEST_AMQP") || !std::getenv("VESK_TEST_PG_PORT")) {
    std::cerr << "soak_bench needs the servers of scripts/services (eval \"$(scripts/services env)\")\n";
    return 2;
  }
  Soak s;
  if (argc > 1) s.machines = std::max(1, std::atoi(argv[1]));
  if (argc > 2) s.minutes = std::max(2, std::atoi(argv[2]));
  if (argc > 3) s.heartbeat = std::max(1, std::atoi(argv[3]));
  if (argc > 4) s.report = std::max(1, std::atoi(argv[4]));
  std::cout << fmt::format("{} machines, a heartbeat every {} s and a report every {} s each, for {} minutes\n",
                           s.machines, s.heartbeat, s.report, s.minutes);
  Vesk v("soak", s.machines, true);
  ServeProcess serve(v.log);
  if (!serve.WaitConsuming()) {
    std::cerr << "serve did not start consuming; its log is " << v.log << "\n";
    return 1;
  }
  // A few connections publish for all the machines, each as the node it speaks for.
  constexpr int kSenders = 4;
  std::vector<std::unique_ptr<testsupport::StandInMachine>> senders;
  for (int i = 0; i < kSenders; ++i)
    senders.push_back(must(testsupport::StandInMachine::Start(Context::background(), v.vhost->URL()), "sender"));

  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::minutes(s.minutes);
  std::vector<Sample> samples;
  std::vector<int> reportsSent(static_cast<size_t>(s.machines), 0);
  long heartbeats = 0, reports = 0, failures = 0;
  // One pass a second: each machine's heartbeat falls at its own second of the period, and so
  // does its report.
  auto nextSample = t0;
  for (long second = 0;; ++second) {
    const auto at = t0 + std::chrono::seconds(second);
    if (at >= end) break;
    std::this_thread::sleep_until(at);
    if (Clock::now() >= nextSample) {
      samples.push_back(
          {std::chrono::duration<double>(Clock::now() - t0).count() / 60, rssKiB(serve.pid()), openFiles(serve.pid())});
      const Sample& x = samples.back();
      std::cout << fmt::format("minute {:5.1f}: resident {} KiB, {} open files, {} heartbeats and {} reports sent\n",
                               x.minute, x.rss, x.files, heartbeats, reports);
      std::cout.flush();
      nextSample += std::chrono::minutes(1);
    }
    for (int i = 0; i < s.machines; ++i) {
      auto& sender = *senders[static_cast<size_t>(i % kSenders)];
      const std::string node = "n" + std::to_string(i);
      // Machine i's offset within each period, spread over the machines.
      if ((second + static_cast<long>(i) * s.heartbeat / s.machines) % s.heartbeat == 0) {
        if (sender.Alive(Context::background(), node)) ++heartbeats;
        else ++failures;
      }
      if ((second + static_cast<long>(i) * s.report / s.machines) % s.report == 0) {
        if (sender.Report(Context::background(), reportOf(i, ++reportsSent[static_cast<size_t>(i)]))) ++reports;
        else ++failures;
      }
    }
  }
  // Each machine's last report is the one recorded (waited for up to a minute), and every
  // machine was heard within its last period.
  auto lastRecorded = [&] {
    std::string names, declared;
    for (int i = 0; i < s.machines; ++i) {
      const int k = reportsSent[static_cast<size_t>(i)];
      if (k == 0) continue;
      names += fmt::format("{}n{}", names.empty() ? "" : ",", i);
      declared += fmt::format("{}d{}", declared.empty() ? "" : ",", k);
    }
    return std::stol(
        v.q(fmt::format("select count(*) from node_report r join node n on n.id = r.node "
                        "join unnest(string_to_array('{}', ','), string_to_array('{}', ',')) as last(name, declared) "
                        "on last.name = n.name and last.declared = r.declared",
                        names, declared)));
  };
  const long withReports = std::count_if(reportsSent.begin(), reportsSent.end(), [](int k) { return k > 0; });
  long recorded = 0;
  for (auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(1s))
    if ((recorded = lastRecorded()) == withReports) break;
  samples.push_back(
      {std::chrono::duration<double>(Clock::now() - t0).count() / 60, rssKiB(serve.pid()), openFiles(serve.pid())});
  long heardLately = std::stol(
      v.q(fmt::format("select count(*) from node where last_seen > now() - interval '{} seconds'", s.heartbeat + 15)));
  const Sample& first = samples.size() > 1 ? samples[1] : samples.front();  // after the first minute
  const Sample& last = samples.back();
  std::cout << fmt::format(
      "soak           {} min: resident {} KiB at minute {:.1f} and {} KiB at the end ({:+.1f} %; {} KiB when serve "
      "started); open files {} and {}; {} heartbeats and {} reports sent, {} not sent; last report recorded for {} of "
      "{} machines; {} of {} heard within the last {} s\n",
      s.minutes, first.rss, first.minute, last.rss, 100.0 * (last.rss - first.rss) / first.rss, samples.front().rss,
      first.files, last.files, heartbeats, reports, failures, recorded, withReports, heardLately, s.machines,
      s.heartbeat + 15);
  std::cout << "serve's log: " << v.log << "\n";
  return 0;
}
