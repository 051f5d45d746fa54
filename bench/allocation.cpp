// Allocating on a vesk that already has many: the overlay address of a new node among N placed
// ones, and an unfixed machine port on a node already holding N. Needs the PostgreSQL of
// scripts/services (VESK_TEST_POSTGRES).
#include <benchmark/benchmark.h>

#include <memory>

#include "db/testdb.h"
#include "inventory/addresses.h"
#include "inventory/inventory.h"
#include "inventory/nodes.h"
#include "inventory/ports.h"

namespace vesk::inventory {
namespace {

// Times one allocation per iteration against a freshly migrated database that already holds many
// rows. Both benchmarks get their database from open, seed it with one SQL statement sized by the
// argument, then allocate through the inventory in the timed loop. The order of the members here
// matters: inv is destroyed before db, so the inventory goes before the database it was opened on.
struct Vesk {
  std::unique_ptr<testsupport::TestDatabase> db;
  std::unique_ptr<Inventory> inv;
};

// Returns nullopt after marking the run as skipped, so a caller must return before touching the
// state loop's data.
std::optional<Vesk> open(benchmark::State& state) {
  if (testsupport::serverConninfo().empty()) {
    state.SkipWithError("VESK_TEST_POSTGRES is not set (run under scripts/services)");
    return std::nullopt;
  }
  Vesk v;
  v.db = testsupport::TestDatabase::migrated("inventory");
  v.inv = std::make_unique<Inventory>(v.db->open("inventory"));
  return v;
}

void BM_AssignAddressAmongPlaced(benchmark::State& state) {
  auto v = open(state);
  if (!v) return;
  const int placed = static_cast<int>(state.range(0));
  v->db->exec(
      "insert into node (name, overlay_address) select 'n' || i, ('10.40.0.0'::inet + i) "
      "from generate_series(1, $1::int) i",
      {placed});
  Context ctx = Context::background();
  int next = 0;
  // The node is added with the clock paused, so only AssignAddress is timed. Each pass leaves one
  // more placed node behind; the fixed 200 iterations bound that growth, from 10 to 210 in the
  // small case.
  for (auto _ : state) {
    state.PauseTiming();
    std::string id = AddNode(ctx, *v->inv, "new" + std::to_string(next++))->ID;
    state.ResumeTiming();
    auto a = AssignAddress(ctx, *v->inv, id, "10.40.0.0/16");
    if (!a) state.SkipWithError(a.error().text().c_str());
  }
  v->inv->Close();
}
BENCHMARK(BM_AssignAddressAmongPlaced)->Arg(10)->Arg(1000)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_PortForOnABusyNode(benchmark::State& state) {
  auto v = open(state);
  if (!v) return;
  const int held = static_cast<int>(state.range(0));
  std::string id = AddNode(Context::background(), *v->inv, "web1")->ID;
  v->db->exec("insert into module (name, manifest) values ('app', '{}')");
  v->db->exec(
      "insert into port_assignment (node, module, wanted, machine) "
      "select $1, 'app', i, 20000 + i from generate_series(0, $2::int - 1) i",
      {id, held});
  Context ctx = Context::background();
  // Seeded rows want 0 to held - 1, so counting up from 100000 asks for a number not yet assigned
  // on every pass, and never finds an earlier answer.
  int64_t wanted = 100000;
  for (auto _ : state) {
    auto p = PortFor(ctx, *v->inv, "web1", "app", wanted++, false);
    if (!p) state.SkipWithError(p.error().text().c_str());
  }
  v->inv->Close();
}
BENCHMARK(BM_PortForOnABusyNode)->Arg(10)->Arg(1000)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vesk::inventory
