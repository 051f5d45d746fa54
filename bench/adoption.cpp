// The converge preview of a busy adopted machine, and the openings and guard composed for it:
// both run on every preview, and the openings and guard on every push of an adopted node.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "catalogue/adoption.h"

namespace {

using vesk::adoption::DerivedFilter;
using vesk::adoption::PreviewOf;
using vesk::adoption::Reach;

// n rules, each a port some module declares; every fifth from the vesk, every seventh for the
// machine only, the rest from anywhere.
std::vector<vesk::catalogue::Rule> rules(int n) {
  std::vector<vesk::catalogue::Rule> out;
  for (int i = 0; i < n; ++i) {
    std::string from = i % 5 == 0 ? "vesk" : i % 7 == 0 ? "machine" : "anywhere";
    out.push_back({10000 + i, "tcp", from, {"module" + std::to_string(i)}, {""}});
  }
  return out;
}

void BM_Preview(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  DerivedFilter filter;
  filter.Rules = rules(n);
  filter.Foundation = {5671};
  for (int i = 0; i < 64; ++i) filter.Vesk.push_back("10.42.0." + std::to_string(i + 1));
  PreviewOf of;
  of.Node = "old1";
  of.ReportedAt = "2024-03-09 17:05:00";
  for (int i = 0; i < n; ++i) {
    of.Reachable.push_back(Reach{"tcp", i % 2 ? "0.0.0.0" : "10.42.0.9", 10000 + 2 * i, "prog", i % 3 == 0, 80});
  }
  for (int i = 0; i < n / 4; ++i) {
    of.HeldItems.push_back(
        {"h" + std::to_string(i), "module" + std::to_string(i), "file", "/etc/x", std::nullopt, "", ""});
    of.ToTake.push_back("module" + std::to_string(i));
  }
  std::sort(of.ToTake.begin(), of.ToTake.end());
  of.Firewall = "ufw";
  of.FilterModule = "nftables";
  for (auto _ : state) benchmark::DoNotOptimize(vesk::adoption::MakePreview(of, filter));
  state.SetLabel(std::to_string(n) + " reachable ports against " + std::to_string(n) + " rules");
}
BENCHMARK(BM_Preview)->Arg(16)->Arg(256)->Arg(2048);

void BM_Openings(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  vesk::catalogue::Rules r;
  r.List = rules(n);
  std::vector<vesk::catalogue::Json> output;
  for (int i = 0; i < n; ++i) {
    output.emplace_back(nlohmann::json{{"id", "c" + std::to_string(i)},
                                       {"type", "container"},
                                       {"ports", {std::to_string(10000 + i) + ":80", "127.0.0.1:9000:9000"}}});
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(vesk::adoption::Openings(r, {5671}, vesk::adoption::Published(output)));
  }
  state.SetLabel(std::to_string(n) + " rules and published containers");
}
BENCHMARK(BM_Openings)->Arg(16)->Arg(256)->Arg(2048);

}  // namespace
