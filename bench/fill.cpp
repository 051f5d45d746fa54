#include "fill.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <map>
#include <sstream>

#include "catalogue/firewall.h"
#include "controller/commands.h"
#include "secrets/sealing.h"

namespace vesk::bench {

using nlohmann::json;

Status fillInventory(const Context& ctx, inventory::Inventory& inv, const SyntheticVesk& vesk) {
  json modules = json::array();
  for (const auto& [name, m] : vesk.manifests)
    modules.push_back({{"name", name}, {"manifest", json::parse(catalogue::ManifestJSON(m))}, {"version", m.Version}});
  json nodes = json::array();
  for (const auto& n : vesk.nodes) {
    VESK_ASSIGN_OR_RETURN(secrets::KeyPair keys, secrets::Keypair());
    json caps = json::array();
    for (const auto& [c, present] : n.Capabilities) caps.push_back({{"name", c}, {"present", present}});
    nodes.push_back({{"name", n.Name}, {"site", n.Site}, {"key", keys.Public}, {"profile", {{"capabilities", caps}}}});
  }
  json assigned = json::array();
  for (const auto& [node, list] : vesk.assigned)
    for (const auto& m : list) assigned.push_back({{"node", node}, {"module", m}});
  // Where several nodes offer what a node wants, it is told which one to use: the first.
  json pins = json::array();
  for (const auto& n : vesk.nodes) {
    catalogue::World w = vesk.worldFor(n.Name);
    for (const auto& [provision, providers] : w.Offered) {
      if (providers.size() > 1)
        pins.push_back({{"node", n.Name}, {"name", provision}, {"from", providers.front().Node}});
    }
  }
  return inv.store().tx(ctx, [&](store::Conn& c) -> Status {
    VESK_TRY(c.q(ctx,
                 "insert into module (name, manifest, version) select x->>'name', x->'manifest', x->>'version' "
                 "from jsonb_array_elements($1::jsonb) x",
                 modules.dump()));
    VESK_TRY(c.q(ctx,
                 "insert into node (name, site, sealing_key, profile) select x->>'name', nullif(x->>'site', ''), "
                 "x->>'key', x->'profile' from jsonb_array_elements($1::jsonb) x",
                 nodes.dump()));
    VESK_TRY(c.q(ctx,
                 "insert into assignment (node, module) select n.id, x->>'module' "
                 "from jsonb_array_elements($1::jsonb) x join node n on n.name = x->>'node'",
                 assigned.dump()));
    VESK_TRY(c.q(ctx,
                 "insert into provision_pin (node, name, provider) select n.id, x->>'name', f.id "
                 "from jsonb_array_elements($1::jsonb) x join node n on n.name = x->>'node' "
                 "join node f on f.name = x->>'from'",
                 pins.dump()));
    return {};
  });
}

Result<std::unique_ptr<planning::Planner>> networked(const Context& ctx, controller::Stores& stores,
                                                     const SyntheticVesk& vesk) {
  planning::StoresAccess access;
  access.Inventory = &stores.Inventory();
  access.Identity = [&stores](const Context& c) { return stores.Identity(c); };
  planning::Seams seams;
  for (const auto& n : vesk.nodes) seams.OnTheNetwork.insert(n.Name);
  seams.Suffix = "vesk.internal";
  seams.Firewall = catalogue::Firewall();
  return planning::Planner::Open(ctx, std::move(access), std::move(seams));
}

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
  if (!f->db) return nullptr;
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
  controller::Stores stores(std::make_unique<inventory::Inventory>(f->db->open()));
  auto planner = networked(ctx, stores, f->vesk);
  if (!planner) return nullptr;
  int refused = 0;
  for (const auto& n : f->vesk.nodes) {
    auto plan = (*planner)->planFor(ctx, n.Name);
    if (!plan) {
      if (++refused <= 3) std::cerr << n.Name << ": " << plan.error().text() << "\n";
      continue;
    }
    auto d = (*planner)->declarationWith(ctx, n.Name, plan->Settings, {}, true, plan->Resolution);
    if (!d && ++refused <= 3) std::cerr << n.Name << ": " << d.error().text() << "\n";
  }
  if (refused) std::cerr << refused << " of " << nodes << " nodes could not be planned\n";
  return all.emplace(nodes, std::move(f)).first->second.get();
}

}  // namespace vesk::bench
