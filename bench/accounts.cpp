// Composing the bus's user list for vesks of growing size: every principal's permissions are
// derived and written, sorted by user name.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "broker/principals.h"

namespace {

using namespace vesk::broker;

// Times ComposeAccounts on users derived from made-up records. Each node gets three modules, mod0
// to mod2, so 10, 100 and 1000 nodes mean 30, 300 and 3000 assignments. Users turns the records
// into principals once, ahead of the timed loop, so the figures cover composing the text and not
// deriving the users; their number and the size of the last text go out as counters.
Records vesk(int nodes) {
  Records r;
  for (int i = 0; i < nodes; ++i) {
    std::string node = fmt::format("node{:04}", i);
    r.Nodes.push_back(node);
    for (int m = 0; m < 3; ++m) {
      Declared d;
      d.Module = fmt::format("mod{}", m);
      d.Emits = {"changed", "started"};
      d.Consumes = {"mod0.changed", "**"};
      d.Serves = {"query", "status"};
      d.Uses = {Seat{"vesk-build-machine", {"build"}, {"built"}, {}, {}}};
      r.Assigned[node].push_back(d);
    }
  }
  r.People = {{"ada", {"*"}}};
  return r;
}

void ComposeUserList(benchmark::State& state) {
  auto users = Users(vesk(static_cast<int>(state.range(0)))).value();
  // One fixed hash for every user, set before the loop so that no hashing is timed.
  for (auto& p : users) p.PasswordHash = "$2b$10$abcdefghijklmnopqrstuuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = ComposeAccounts(users);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["users"] = static_cast<double>(users.size());
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(ComposeUserList)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
