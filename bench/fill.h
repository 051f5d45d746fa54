// Fills a real inventory with a synthetic vesk (bench/synthetic.h): its modules, its nodes with
// sealing keys, capability profiles and sites, their assignments, a pin for every node that
// could get a provision from several nodes, and the seat holdings of the foundation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "base/error.h"
#include "controller/stores.h"
#include "db/testdb.h"
#include "inventory/inventory.h"
#include "planning/planner.h"
#include "synthetic.h"

namespace vesk::bench {

// Writes the vesk into an inventory that holds nothing but its schema and seats. A handful of
// statements, whatever the vesk's size.
Status fillInventory(const Context& ctx, inventory::Inventory& inv, const SyntheticVesk& vesk);

// A synthetic vesk of that many nodes written into a fresh inventory database, every node on the
// private network and planned and composed once (which makes the ports and credentials, as the first push would).
// Made once per size and process; nullptr without a test server or when it cannot be made.
struct FilledVesk {
  std::unique_ptr<testsupport::TestDatabase> db, id, lic;  // inventory, identity, licences
  SyntheticVesk vesk;

  // Points this process's stores at the vesk's databases.
  void point(testsupport::EnvGuard& env) const;
  // The environment that gives a command run through a shell the same stores.
  std::string shellEnv() const;
};
FilledVesk* filledVesk(int nodes);

// Times `vesk-controller <args>` as a process from start to exit (VESK_BENCH_BINARY names the
// binary, ./vesk-controller by default), with its exit status as the counter "exit"; then runs
// the same command once in this process and counts its SQL statements ("statements"). Returns
// what that run printed.
std::string timeCommand(benchmark::State& state, const FilledVesk& f, const std::vector<std::string>& args);

}  // namespace vesk::bench
