/*
 * Builds a database-backed vesk for benchmarks and times controller commands against it.
 * filledVesk generates the synthetic vesk, creates three migrated databases, has fillInventory
 * write the rows, then plans and composes each node once so that later commands find ports and
 * credentials in place. timeCommand takes the result and runs a command against the same databases
 * twice over: as a process for the time, and inside this process for the statement count. The
 * databases are shared by every benchmark that asks for the same size, so what one command writes
 * the next one sees.
 */
#include "fill.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>

#include "catalogue/firewall.h"
#include "controller/commands.h"
#include "controller/planned.h"
#include "db/process.h"
#include "identity/identity.h"
#include "secrets/sealing.h"
#include "store/pg.h"

namespace vesk::bench {

using nlohmann::json;

// Gathers all rows as JSON arrays first and hands each array to one insert, which unpacks it with
// jsonb_array_elements. That keeps it at four statements for 10 nodes or 1000. Failing to make a
// key returns before anything is written.
Status fillInventory(const Context& ctx, inventory::Inventory& inv, const SyntheticVesk& vesk) {
  json modules = json::array();
  for (const auto& [name, m] : vesk.manifests)
    modules.push_back({{"name", name}, {"manifest", json::parse(catalogue::ManifestJSON(m))}, {"version", m.Version}});
  // Every node is on the private network: the first node is its hub, the foundation nodes can be
  // dialled, the rest open their paths themselves.
  json nodes = json::array();
  for (std::size_t i = 0; i < vesk.nodes.size(); ++i) {
    const auto& n = vesk.nodes[i];
    // Only the public halves are stored. The private keys are gone after each turn of the loop, so
    // nothing later in the run can open what is sealed to these nodes.
    VESK_ASSIGN_OR_RETURN(secrets::KeyPair keys, secrets::Keypair());
    VESK_ASSIGN_OR_RETURN(secrets::KeyPair overlay, secrets::Keypair());
    json caps = json::array();
    for (const auto& [c, present] : n.Capabilities) caps.push_back({{"name", c}, {"present", present}});
    nodes.push_back({{"name", n.Name},
                     {"site", n.Site},
                     {"key", keys.Public},
                     {"profile", {{"capabilities", caps}}},
                     {"overlay_key", overlay.Public},
                     {"endpoint", i < 3 ? n.Name + ".example.net:51820" : ""},
                     {"hub", i == 0},
                     {"address", fmt::format("10.42.{}.{}", 1 + i / 250, 1 + i % 250)}});
  }
  json assigned = json::array();
  for (const auto& [node, list] : vesk.assigned) {
    assigned.push_back({{"node", node}, {"module", "vesk-wireguard"}});
    for (const auto& m : list) assigned.push_back({{"node", node}, {"module", m}});
  }
  // Where several nodes offer what a node wants, it is told which one to use: the first.
  json pins = json::array();
  for (const auto& n : vesk.nodes) {
    catalogue::World w = vesk.worldFor(n.Name);
    for (const auto& [provision, providers] : w.Offered) {
      if (providers.size() > 1)
        pins.push_back({{"node", n.Name}, {"name", provision}, {"from", providers.front().Node}});
    }
  }
  // Order matters: assignments and pins find node ids by joining on the name, so the nodes must be
  // in the table first. A name that matches no node yields no row and no error.
  return inv.store().tx(ctx, [&](store::Conn& c) -> Status {
    VESK_TRY(c.q(ctx,
                 "insert into module (name, manifest, version) select x->>'name', x->'manifest', x->>'version' "
                 "from jsonb_array_elements($1::jsonb) x",
                 modules.dump()));
    // An empty site or endpoint becomes null through nullif, which is how nodes after the third
    // end up without an endpoint.
    VESK_TRY(c.q(ctx,
                 "insert into node (name, site, sealing_key, profile, overlay_key, endpoint, is_hub, overlay_address) "
                 "select x->>'name', nullif(x->>'site', ''), x->>'key', x->'profile', x->>'overlay_key', "
                 "nullif(x->>'endpoint', ''), (x->>'hub')::boolean, (x->>'address')::inet "
                 "from jsonb_array_elements($1::jsonb) x",
                 nodes.dump()));
    VESK_TRY(c.q(ctx,
                 "insert into assignment (node, module) select n.id, x->>'module' "
                 "from jsonb_array_elements($1::jsonb) x join node n on n.name = x->>'node'",
                 assigned.dump()));
    // Joins node twice, once for the node that is pinned and once for the provider, since both are
    // stored as ids.
    VESK_TRY(c.q(ctx,
                 "insert into provision_pin (node, name, provider) select n.id, x->>'name', f.id "
                 "from jsonb_array_elements($1::jsonb) x join node n on n.name = x->>'node' "
                 "join node f on f.name = x->>'from'",
                 pins.dump()));
    return {};
  });
}

void FilledVesk::point(testsupport::EnvGuard& env) const {
  testsupport::pointStores(env, db.get(), id.get(), lic.get());
}

// Assignments to be put in front of a command line; each conninfo is quoted because it passes
// through a shell.
std::string FilledVesk::shellEnv() const {
  return "VESK_STORE_INVENTORY=" + testsupport::shellQuote(db->conninfo()) +
         " VESK_STORE_IDENTITY=" + testsupport::shellQuote(id->conninfo()) +
         " VESK_STORE_LICENCES=" + testsupport::shellQuote(lic->conninfo());
}

// The static map owns the result until the process ends, so callers must not delete the pointer. A
// failure is not remembered: the next call with that size tries again from the start.
FilledVesk* filledVesk(int nodes) {
  static std::map<int, std::unique_ptr<FilledVesk>> all;
  if (auto it = all.find(nodes); it != all.end()) return it->second.get();
  if (testsupport::serverConninfo().empty()) return nullptr;
  auto f = std::make_unique<FilledVesk>();
  SyntheticOptions o;
  o.nodes = nodes;
  auto vesk = makeSyntheticVesk(o);
  if (!vesk) {
    std::cerr << vesk.error().text() << "\n";
    return nullptr;
  }
  f->vesk = std::move(*vesk);
  f->db = testsupport::TestDatabase::migrated("inventory");
  f->id = testsupport::TestDatabase::migrated("identity");
  f->lic = testsupport::TestDatabase::migrated("licences");
  if (!f->db || !f->id || !f->lic) return nullptr;
  // Declared at function level so that the guard lives through registering, filling and planning,
  // and is gone once the function returns.
  testsupport::EnvGuard env;
  f->point(env);
  inventory::Inventory inv(f->db->open());
  std::ostringstream quiet;
  Context ctx = Context::background();
  if (auto s = controller::registerProvided(ctx, inv, quiet); !s) {
    std::cerr << s.error().text() << "\n";
    return nullptr;
  }
  if (auto s = fillInventory(ctx, inv, f->vesk); !s) {
    std::cerr << s.error().text() << "\n";
    return nullptr;
  }
  // One planning of every node makes the ports and credentials, as the first push would.
  identity::Identity ids(f->id->open("identity"));
  if (auto s = ids.Establish(ctx); !s) {
    std::cerr << s.error().text() << "\n";
    return nullptr;
  }
  controller::Stores stores(std::make_unique<inventory::Inventory>(f->db->open()));
  auto planner = controller::plannerFor(ctx, stores);
  if (!planner) {
    std::cerr << planner.error().text() << "\n";
    return nullptr;
  }
  // A refused node does not fail the fill. Only the first three refusals are printed, while all
  // are counted: with five refused, three lines appear and then the total of 5.
  int refused = 0;
  for (const auto& n : f->vesk.nodes) {
    auto plan = (*planner)->planFor(ctx, n.Name);
    if (!plan) {
      if (++refused <= 3) std::cerr << n.Name << ": " << plan.error().text() << "\n";
      // Without a plan there is nothing to compose, and skipping ahead also keeps the node from
      // being counted twice.
      continue;
    }
    auto d = (*planner)->declarationFor(ctx, n.Name, plan->Settings, plan->Resolution);
    if (!d && ++refused <= 3) std::cerr << n.Name << ": " << d.error().text() << "\n";
  }
  if (refused) std::cerr << refused << " of " << nodes << " nodes could not be planned\n";
  return all.emplace(nodes, std::move(f)).first->second.get();
}

// Reports its own times through SetIterationTime, so the benchmark calling it must be registered
// with UseManualTime. The time includes starting the shell that runs the line.
std::string timeCommand(benchmark::State& state, const FilledVesk& f, const std::vector<std::string>& args) {
  const char* bin = std::getenv("VESK_BENCH_BINARY");
  std::string line = f.shellEnv() + " " + testsupport::shellQuote(bin ? bin : "./vesk-controller");
  for (const auto& a : args) line += " " + testsupport::shellQuote(a);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto o = testsupport::runShell(line);
    auto took = std::chrono::steady_clock::now() - start;
    // Overwritten on every pass, so the counter shows the exit status of the last run.
    state.counters["exit"] = o.status;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  testsupport::EnvGuard env;
  f.point(env);
  std::ostringstream out, err;
  // The counter runs on for the whole process, so the command's own statements are the difference
  // between after and before.
  auto before = store::statementsSent();
  (void)controller::dispatch(Context::background(), args, out, err);
  state.counters["statements"] = static_cast<double>(store::statementsSent() - before);
  return out.str();
}

}  // namespace vesk::bench
