// Planning at fleet scale, against a real PostgreSQL (VESK_TEST_POSTGRES, as scripts/services
// sets it): a synthetic vesk of N nodes, 200 modules and about 40 modules per node.
//
//   PlanCommand/N      `vesk-controller plan <node>` as a process, start to exit
//   PlanEveryNode/N    one command planning, composing and writing every node's document, as push does
//   Assign/N           the assign act, which plans the node and every other node
//
// Each reports the SQL statements one command sends ("statements"), which must not grow with N.
// VESK_BENCH_BINARY names the vesk-controller binary (default: ./vesk-controller).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include "controller/commands.h"
#include "controller/network.h"
#include "controller/planned.h"
#include "db/process.h"
#include "db/testdb.h"
#include "fill.h"
#include "inventory/modules.h"
#include "planning/planner.h"
#include "store/pg.h"

namespace vesk::bench {
namespace {

void PlanCommand(benchmark::State& state) {
  FilledVesk* f = filledVesk(static_cast<int>(state.range(0)));
  if (!f) return state.SkipWithError("no test server, or the vesk could not be filled");
  std::string node = f->vesk.nodes[f->vesk.nodes.size() / 2].Name;
  (void)timeCommand(state, *f, {"plan", node});
}

void PlanEveryNode(benchmark::State& state) {
  FilledVesk* f = filledVesk(static_cast<int>(state.range(0)));
  if (!f) return state.SkipWithError("no test server, or the vesk could not be filled");
  Context ctx = Context::background();
  testsupport::EnvGuard env;
  f->point(env);
  uint64_t statements = 0;
  int resources = 0, refused = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto before = store::statementsSent();
    controller::Stores stores(std::make_unique<inventory::Inventory>(f->db->open()));
    auto planner = controller::plannerFor(ctx, stores);
    if (!planner) return state.SkipWithError(planner.error().text().c_str());
    resources = 0;
    refused = 0;
    bytes = 0;
    auto generators = controller::generators(ctx, stores.Inventory(), **planner);
    if (!generators) return state.SkipWithError(generators.error().text().c_str());
    for (const auto& n : f->vesk.nodes) {
      auto plan = (*planner)->planFor(ctx, n.Name);
      if (!plan) {
        ++refused;
        continue;
      }
      // As push does: composed with the vesk's names marked, and written as the document it signs.
      auto d = (*planner)->declarationWith(ctx, n.Name, plan->Settings, *generators, true, plan->Resolution,
                                           catalogue::NamesIn::Marked);
      if (d) {
        resources += static_cast<int>(d->Resources.size());
        bytes += planning::DeclarationBody(*d).size();
      } else {
        ++refused;
      }
    }
    statements = store::statementsSent() - before;
  }
  state.counters["statements"] = static_cast<double>(statements);
  state.counters["resources"] = resources;
  state.counters["refused"] = refused;
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

// One node planned and composed in one command, in process: the plan command without the
// process around it.
void PlanOneNode(benchmark::State& state) {
  FilledVesk* f = filledVesk(static_cast<int>(state.range(0)));
  if (!f) return state.SkipWithError("no test server, or the vesk could not be filled");
  Context ctx = Context::background();
  testsupport::EnvGuard env;
  f->point(env);
  std::string node = f->vesk.nodes[f->vesk.nodes.size() / 2].Name;
  uint64_t statements = 0;
  for (auto _ : state) {
    auto before = store::statementsSent();
    controller::Stores stores(std::make_unique<inventory::Inventory>(f->db->open()));
    auto planner = controller::plannerFor(ctx, stores);
    if (!planner) return state.SkipWithError(planner.error().text().c_str());
    auto plan = (*planner)->planFor(ctx, node);
    if (!plan) return state.SkipWithError(plan.error().text().c_str());
    auto d = (*planner)->declarationFor(ctx, node, plan->Settings, plan->Resolution);
    state.counters["composed"] = d.has_value();
    statements = store::statementsSent() - before;
  }
  state.counters["statements"] = static_cast<double>(statements);
}

void Assign(benchmark::State& state) {
  FilledVesk* f = filledVesk(static_cast<int>(state.range(0)));
  if (!f) return state.SkipWithError("no test server, or the vesk could not be filled");
  Context ctx = Context::background();
  // A module assigned nowhere yet on the node, that only needs what the node has.
  std::string node = f->vesk.nodes.back().Name;
  const auto& on = f->vesk.assigned.at(node);
  std::string module;
  for (const auto& [name, m] : f->vesk.manifests) {
    if (std::find(on.begin(), on.end(), name) != on.end()) continue;
    if (m.Computed.empty()) {
      module = name;
      break;
    }
  }
  if (module.empty()) return state.SkipWithError("no module to assign");
  testsupport::EnvGuard env;
  f->point(env);
  uint64_t statements = 0;
  for (auto _ : state) {
    controller::Stores stores(std::make_unique<inventory::Inventory>(f->db->open()));
    auto before = store::statementsSent();
    auto said = controller::assignAct(ctx, stores, node, module);
    statements = store::statementsSent() - before;
    state.counters["planned"] = !said.error;
    state.PauseTiming();
    (void)controller::unassignAct(ctx, stores, node, module);
    state.ResumeTiming();
  }
  state.counters["statements"] = static_cast<double>(statements);
}

BENCHMARK(PlanCommand)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(PlanOneNode)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(PlanEveryNode)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Assign)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace vesk::bench
