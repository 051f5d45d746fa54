// Composing the declaration of a realistic node: a web shop binding a database on another node,
// a vault with its own secret and settled file, a database provider receiving two consumers'
// grants, and a relay container with the vesk's names and a seat port.
#include <benchmark/benchmark.h>

#include "catalogue/compose.h"
#include "unit/catalogue/realistic_node.h"

namespace {

void BM_ComposeRealisticNode(benchmark::State& state) {
  const auto r = vesk::catalogue::fixture::realisticResolution();
  const auto with = vesk::catalogue::fixture::realisticRendering();
  for (auto _ : state) {
    auto c = vesk::catalogue::Compose(r, with);
    if (!c) {
      state.SkipWithError(c.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(c);
  }
  state.counters["declarations"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ComposeRealisticNode);

}  // namespace
