// Resolving one node of 40 modules against a catalogue of 200 manifests. Resolution runs for
// every node of the vesk each time one node is planned, so this is the figure that bounds
// planning at fleet scale. The catalogue is prepared once, as planning does for a command.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "catalogue/resolve.h"
#include "synthetic.h"

namespace {

using namespace vesk;

const bench::SyntheticVesk& theVesk() {
  static const bench::SyntheticVesk v = [] {
    auto made = bench::makeSyntheticVesk({.seed = 7, .manifests = 200, .nodes = 20, .modulesPerNode = 40});
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().text().c_str());
      std::abort();
    }
    // The generator promises the same vesk for the same seed, and a vesk in which every node
    // resolves; a benchmark on anything else would measure the wrong thing.
    auto again = bench::makeSyntheticVesk({.seed = 7, .manifests = 200, .nodes = 20, .modulesPerNode = 40});
    if (!again || again->texts != made->texts || again->assigned != made->assigned) {
      std::fprintf(stderr, "the synthetic vesk differs between two runs with one seed\n");
      std::abort();
    }
    const catalogue::Catalogue cat(made->manifests);
    for (const auto& n : made->nodes) {
      auto r = catalogue::Resolve(cat, made->assigned.at(n.Name), n, made->worldFor(n.Name));
      if (!r) {
        std::fprintf(stderr, "%s of the synthetic vesk does not resolve: %s\n", n.Name.c_str(),
                     r.error().text().c_str());
        std::abort();
      }
    }
    return std::move(*made);
  }();
  return v;
}

// The node resolved: the last one, which hosts none of the foundation and so takes the
// database, the bus and the artifact store from other nodes.
const std::string& benchNode() { return theVesk().nodes.back().Name; }

void BM_Resolve(benchmark::State& state) {
  const auto& v = theVesk();
  const catalogue::Catalogue cat(v.manifests);
  const auto& node = v.node(benchNode());
  const auto& assigned = v.assigned.at(node.Name);
  const auto world = v.worldFor(node.Name);
  std::size_t modules = 0;
  std::size_t needs = 0;
  for (auto _ : state) {
    auto r = catalogue::Resolve(cat, assigned, node, world);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    modules = r->Modules.size();
    needs = r->Needs.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["modules"] = static_cast<double>(modules);
  state.counters["needs"] = static_cast<double>(needs);
  state.counters["catalogue"] = static_cast<double>(cat.size());
  state.counters["resolutions/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resolve)->Unit(benchmark::kMicrosecond);

// The same with the catalogue prepared for each resolution, as a caller passing a plain map of
// manifests gets it.
void BM_ResolveFromMap(benchmark::State& state) {
  const auto& v = theVesk();
  const auto& node = v.node(benchNode());
  const auto& assigned = v.assigned.at(node.Name);
  const auto world = v.worldFor(node.Name);
  for (auto _ : state) {
    auto r = catalogue::Resolve(v.manifests, assigned, node, world);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["resolutions/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResolveFromMap)->Unit(benchmark::kMicrosecond);

// Preparing the catalogue alone.
void BM_PrepareCatalogue(benchmark::State& state) {
  const auto& v = theVesk();
  for (auto _ : state) {
    catalogue::Catalogue cat(v.manifests);
    benchmark::DoNotOptimize(cat);
  }
}
BENCHMARK(BM_PrepareCatalogue)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// Taking the node's modules from the catalogue, as every Resolution does (it shares the
// catalogue's manifests): the floor under BM_Resolve that the Resolution's own shape sets.
void BM_CopyModules(benchmark::State& state) {
  const auto& v = theVesk();
  const catalogue::Catalogue cat(v.manifests);
  const auto& node = v.node(benchNode());
  auto r = catalogue::Resolve(cat, v.assigned.at(node.Name), node, v.worldFor(node.Name));
  if (!r) {
    state.SkipWithError(r.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    std::vector<catalogue::SharedManifest> copy = r->Modules;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyModules)->Unit(benchmark::kMicrosecond);

}  // namespace
