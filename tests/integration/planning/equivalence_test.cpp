// Planning from one snapshot per command, with what plans share worked out once, gives exactly
// what the step-by-step algorithm gives when every step reads the store itself: the same world
// for every node, the same resolution or refusal, the same declaration.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <nlohmann/json.hpp>

#include "controller/commands.h"
#include "controller/planned.h"
#include "db/testdb.h"
#include "inventory/assignments.h"
#include "inventory/held_secrets.h"
#include "inventory/modules.h"
#include "inventory/nodes.h"
#include "inventory/pins.h"
#include "inventory/ports.h"
#include "inventory/seats.h"
#include "inventory/settings_layers.h"
#include "secrets/sealing.h"

namespace vesk::planning {
namespace {

using catalogue::Manifest;
using catalogue::Provider;
using catalogue::World;
using testsupport::must;

// The algorithm as written, every step asking the inventory. No private network, no licences,
// settings give no ports: what this control plane has so far.
struct Literal {
  Context ctx;
  // Held by reference, so the inventory must outlive this object; nothing read from it is kept
  // between calls, and each step asks it again.
  inventory::Inventory& inv;
  // Why nodes are off the private network, as the control plane tells every plan.
  std::shared_ptr<const std::map<std::string, std::string>> offNetwork;

  // Starts from the manifest's own served values with the node's real ports put in, then lays the
  // stored settings over them. theRestOfTheVesk calls this once for each offer a resolved module
  // makes to the vesk.
  Result<catalogue::Values> servedOnNode(const std::string& node, const std::string& provision, const Manifest& m) {
    // Maps the port a module asks for to the one the machine gave it. PortsFor answers for the
    // whole node, so other modules' ports are dropped; otherwise two modules wanting 8000 would
    // overwrite each other's entry.
    std::map<int64_t, int64_t> ports;
    VESK_ASSIGN_OR_RETURN(auto all, inventory::PortsFor(ctx, inv, node));
    for (const auto& a : all)
      if (a.Module == m.Module) ports[a.Wanted] = a.Machine;
    VESK_ASSIGN_OR_RETURN(auto layers, inventory::SettingsFor(ctx, inv, node, m.Module));
    auto served = catalogue::ServedOn(m, provision, ports);
    // With nothing served there is nothing to settle, so layers that exist for the module add no
    // values of their own here.
    if (served.empty()) return served;
    return catalogue::Settle(served, layers);
  }

  // Resolves the other nodes twice. The first pass knows only the holdings and gathers what each
  // node claims and offers; the second resolves them again with those claims and offers in view,
  // and its claims are the ones returned. The offers returned are still those of the first pass.
  Result<World> theRestOfTheVesk(const std::map<std::string, Manifest>& cat, const std::string& exclude) {
    VESK_ASSIGN_OR_RETURN(auto holdings, inventory::Holdings(ctx, inv));
    VESK_ASSIGN_OR_RETURN(auto nodes, inventory::Nodes(ctx, inv));
    VESK_ASSIGN_OR_RETURN(auto overlays, inventory::Overlays(ctx, inv));
    std::map<std::string, std::string> site;
    for (const auto& o : overlays) site[o.Name] = o.Site;
    // Claims and offers are appended in candidate order, so sorting by name makes the result
    // independent of the order in which the inventory lists nodes.
    std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
    struct Candidate {
      catalogue::Node node;
      std::vector<std::string> assigned;
    };
    std::vector<Candidate> candidates;
    for (const auto& n : nodes) {
      // The node being planned is left out, so its own claims and offers do not come back to it as
      // somebody else's.
      if (n.Name == exclude) continue;
      // A node whose assignments cannot be read is passed over just like one with none; neither
      // makes the whole world fail.
      auto assigned = inventory::Assigned(ctx, inv, n.Name);
      if (!assigned || assigned->empty()) continue;
      Candidate c;
      c.node.Name = n.Name;
      c.node.Site = site[n.Name];
      // A capability listed twice counts as present if either entry says so: gpu false followed by
      // gpu true gives true. A node with no profile keeps an empty set.
      if (auto caps = inventory::Profile(ctx, inv, n.Name); caps && *caps)
        for (const auto& cap : **caps) c.node.Capabilities[cap.Name] = c.node.Capabilities[cap.Name] || cap.Present;
      c.assigned = std::move(*assigned);
      candidates.push_back(std::move(c));
    }
    World first;
    first.Holdings = holdings;
    first.Unchecked = true;
    std::vector<catalogue::Held> claims;
    std::map<std::string, std::vector<Provider>> offered;
    for (const auto& c : candidates) {
      auto r = catalogue::Resolve(cat, c.assigned, c.node, first);
      // A node that does not resolve adds neither claims nor offers, and the rest are still
      // gathered.
      if (!r) continue;
      claims.insert(claims.end(), r->Claims.begin(), r->Claims.end());
      for (const catalogue::Manifest& m : r->Modules) {
        for (const auto& offer : m.OffersAt("vesk")) {
          VESK_ASSIGN_OR_RETURN(auto served, servedOnNode(c.node.Name, offer, m));
          offered[offer].push_back(Provider{c.node.Name, c.node.At, served, m.Module});
        }
      }
    }
    // Ordered by node, and stable, so several modules on one node that offer the same provision
    // stay in the order the resolution listed them.
    for (auto& [p, list] : offered)
      std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Node < b.Node; });
    World second;
    second.Held = claims;
    second.Holdings = holdings;
    second.Offered = offered;
    World out;
    for (const auto& c : candidates) {
      auto r = catalogue::Resolve(cat, c.assigned, c.node, second);
      // A node can resolve in the first pass and be refused in this one. Its claims are then
      // missing from the result while its offers remain, and the planner under test must agree on
      // that too.
      if (r) out.Held.insert(out.Held.end(), r->Claims.begin(), r->Claims.end());
    }
    out.Holdings = holdings;
    out.Offered = offered;
    return out;
  }

  // Reads everything for one node, resolves it against the rest of the vesk, then fills in
  // credentials and settings. The order of the steps decides which refusal is reported when
  // several apply, and the test compares refusals word for word.
  Result<Plan> planFor(const std::string& node) {
    VESK_ASSIGN_OR_RETURN(auto cat, inventory::Catalogue(ctx, inv));
    VESK_ASSIGN_OR_RETURN(auto assigned, inventory::Assigned(ctx, inv, node));
    VESK_ASSIGN_OR_RETURN(auto caps, inventory::Profile(ctx, inv, node));
    VESK_ASSIGN_OR_RETURN(auto overlays, inventory::Overlays(ctx, inv));
    catalogue::Node n;
    n.Name = node;
    if (caps)
      for (const auto& c : *caps) n.Capabilities[c.Name] = n.Capabilities[c.Name] || c.Present;
    for (const auto& o : overlays)
      if (o.Name == node) n.Site = o.Site;
    VESK_ASSIGN_OR_RETURN(World world, theRestOfTheVesk(cat, node));
    // Pins and the off-network reasons belong to the node being planned, so they are added here
    // and are not part of what theRestOfTheVesk returns.
    VESK_ASSIGN_OR_RETURN(world.Pinned, inventory::PinsFor(ctx, inv, node));
    world.OffNetwork = offNetwork;
    VESK_ASSIGN_OR_RETURN(n.PublicDomain, inventory::PublicDomainOf(ctx, inv, node));
    VESK_ASSIGN_OR_RETURN(auto record, inventory::NodeByName(ctx, inv, node));
    n.Account = record.Account;
    n.AccountHome = record.AccountHome;
    auto r = catalogue::Resolve(cat, assigned, n, world);
    // The resolver's error is passed on without added context, so its text can be compared
    // directly with the planner's.
    if (!r) return fail(r.error().error());
    Plan plan;
    plan.Resolution = std::move(*r);
    // Taken by reference, because the sealed credential is written back into the plan's own list
    // of needs. One failure refuses the whole plan.
    for (auto& need : plan.Resolution.Needs) {
      auto s = inventory::SecretFor(ctx, inv, need.Name, node, need.For, need.From, need.Local);
      if (!s)
        return fail(wrap(s.error(), "{} on {} needs {} from {} and no credential could be made for it", need.For, node,
                         need.Name, need.From));
      need.Sealed = s->ForConsumer;
    }
    // Gathered over all modules before refusing, so one refusal lists them all: paths a and b give
    // the heading followed by "- a" and "- b" on lines of their own.
    std::vector<std::string> unused;
    for (const catalogue::Manifest& m : plan.Resolution.Modules) {
      VESK_ASSIGN_OR_RETURN(auto layers, inventory::SettingsFor(ctx, inv, node, m.Module));
      // A module without layers gets no entry in plan.Settings, rather than an empty one; the maps
      // are compared whole, so the difference would show.
      if (layers.empty()) continue;
      for (auto& p : catalogue::UnusedSettings(layers, m)) unused.push_back(p);
      plan.Settings[m.Module] = layers;
    }
    if (!unused.empty()) return fail("these settings reach nothing:\n  - " + joinWords(unused, "\n  - "));
    return plan;
  }
};

// A random small vesk: modules offering provisions to the whole vesk or to their own node,
// requiring them, claiming seats (some by a former name) and capabilities; nodes with
// capabilities, sites and sealing keys; assignments, pins, seat holdings and settings.
void randomVesk(std::mt19937& rng, inventory::Inventory& inv, testsupport::TestDatabase& db) {
  Context ctx = Context::background();
  // Gives 0 to n-1, so n must be above zero. The standard fixes the numbers mt19937 yields but not
  // those of its distributions, so a plain remainder draws the same values for a seed with any
  // library.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // chance(20) holds for draws 0 to 19 out of 100.
  auto chance = [&](int percent) { return pick(100) < percent; };
  const std::vector<std::string> veskWide{"vesk-bus", "postgres-database", "shared-a"};
  const std::vector<std::string> local{"lib-a", "lib-b"};
  const std::vector<std::pair<std::string, std::string>> claims{{"vesk-broker", "vesk"},
                                                                {"vesk-store", "vesk"},
                                                                {"old-broker", "vesk"},
                                                                {"node-uplink", "node"},
                                                                {"edge", "site"}};
  // The test loads the seat registry after this function returns, which is how a claim on
  // old-broker comes to be read as one on vesk-broker.
  db.exec("insert into seat_alias (alias, seat) values ('old-broker', 'vesk-broker') on conflict do nothing");
  int modules = 5 + pick(6);
  std::vector<std::string> names;
  for (int i = 0; i < modules; ++i) {
    Manifest m;
    m.Module = "m" + std::to_string(i);
    m.Version = "1";
    for (const auto& p : veskWide)
      if (chance(20)) m.Provides.push_back({p, "vesk"});
    for (const auto& p : local)
      if (chance(20)) m.Provides.push_back({p, ""});
    for (const auto& p : veskWide)
      if (chance(20)) m.Requires.push_back(p);
    for (const auto& p : local)
      if (chance(15)) m.Requires.push_back(p);
    if (chance(30)) {
      const auto& c = claims[static_cast<std::size_t>(pick(static_cast<int>(claims.size())))];
      m.Claims.push_back({c.first, c.second});
    }
    if (chance(15)) m.Capabilities.push_back("gpu");
    if (chance(40)) {
      catalogue::Listening l;
      // Just three ports to choose from, 8000 to 8002, so modules that share a node can want the
      // same one.
      l.Port = 8000 + pick(3);
      l.From = "vesk";
      m.Listens.push_back(l);
    }
    for (const auto& o : m.Provides)
      if (chance(50)) m.Serves[o.Name] = {{"host", catalogue::Json(nlohmann::json("h"))}};
    if (chance(30)) {
      nlohmann::json r = {{"id", "unit"}, {"type", "service"}, {"unit", m.Module + ".service"}};
      m.Resources.push_back(catalogue::Json(r));
    }
    must(inventory::RegisterModule(ctx, inv, m, {}));
    names.push_back(m.Module);
  }
  int nodes = 3 + pick(5);
  for (int i = 0; i < nodes; ++i) {
    std::string name = "n" + std::to_string(i);
    auto node = must(inventory::AddNode(ctx, inv, name));
    auto keys = must(secrets::Keypair());
    must(inventory::RecordSealingKey(ctx, inv, node.ID, keys.Public));
    nlohmann::json caps = nlohmann::json::array();
    // Half the nodes do not mention gpu at all, and some of the others record it as absent, so
    // both ways of lacking it occur. About 35 in 100 have it.
    if (chance(50)) caps.push_back({{"name", "gpu"}, {"present", chance(70)}});
    must(inventory::RecordProfile(ctx, inv, node.ID, nlohmann::json({{"capabilities", caps}}).dump()));
    if (chance(60)) db.exec("update node set site = $1 where id = $2", {chance(50) ? "east" : "west", node.ID});
    // An assignment may be refused, depending on what the node already runs; the result is dropped
    // because the node then simply goes without that module.
    for (const auto& m : names)
      if (chance(25)) (void)inventory::Assign(ctx, inv, name, m);
  }
  for (int i = 0; i < nodes; ++i) {
    if (!chance(30)) continue;
    std::string from = "n" + std::to_string(pick(nodes));
    if (from == "n" + std::to_string(i)) continue;
    // Nothing here checks that the node pinned to offers the provision, so a pin can lead to a
    // refusal as well as to a choice. The draw of three must match the length of veskWide.
    must(inventory::PinProvision(ctx, inv, "n" + std::to_string(i), veskWide[static_cast<std::size_t>(pick(3))], from));
  }
  if (chance(50)) {
    // The database picks the holder, and the module need not claim the seat. With no assignments
    // the select is empty and nothing is written. Both algorithms read the same stored row, so the
    // comparison does not depend on the pick.
    db.exec(
        "insert into seat_holding (seat, scope, node, module) select 'vesk-broker', 'vesk', node, module "
        "from assignment order by random() limit 1");
  }
  if (chance(30)) {
    std::string m = names[static_cast<std::size_t>(pick(modules))];
    catalogue::Values v{{"colour", catalogue::Json(nlohmann::json("blue"))}};
    (void)inventory::SetSettings(ctx, inv, "", m, v);
  }
}

// A plan that succeeds gives the empty text, so a single comparison covers both whether a node was
// refused and in which words.
std::string textOf(const Result<Plan>& p) { return p ? "" : p.error().text(); }

// For each seed, builds a vesk in a new inventory, plans its nodes with one shared planner, then
// checks each plan, world and declaration against Literal or a planner of its own.
TEST(PlanningEquivalence, SnapshotPlansMatchTheStepByStepAlgorithm) {
  VESK_NEEDS_POSTGRES();
  int compared = 0, refused = 0;
  auto lic = testsupport::TestDatabase::migrated("licences");
  ASSERT_TRUE(lic);
  for (unsigned seed = 1; seed <= 25; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    auto db = testsupport::TestDatabase::migrated("inventory");
    ASSERT_TRUE(db);
    testsupport::EnvGuard env;
    testsupport::pointStores(env, db.get(), nullptr, lic.get());
    Context ctx = Context::background();
    auto stores = must(controller::openStores(ctx));
    std::ostringstream quiet;
    must(controller::registerProvided(ctx, stores->Inventory(), quiet));
    std::mt19937 rng(seed);
    randomVesk(rng, stores->Inventory(), *db);
    // The alias row was written after the stores were opened, so the registry has to be read again
    // before anything is planned.
    inventory::loadSeatRegistry(ctx, stores->Inventory());

    // Made once the vesk is fully written, since its plans come from the snapshot it holds and not
    // from later reads.
    auto planner = must(controller::plannerFor(ctx, *stores));
    std::vector<std::string> nodes;
    for (const auto& n : planner->snapshot().nodes()) nodes.push_back(n.Name);
    // Plans in a shuffled order, so what is remembered from one plan serves the next.
    std::vector<std::string> order = nodes;
    std::shuffle(order.begin(), order.end(), rng);
    // Half the vesks are planned all at once first, their resolutions spread over the cores as
    // network membership plans them; the others one node at a time.
    if (seed % 2 == 1) planner->planAhead(ctx, order);
    std::map<std::string, Result<Plan>> fast;
    for (const auto& n : order) fast.emplace(n, planner->planFor(ctx, n));

    // The off-network reasons are taken from the planner, so they are an input common to both
    // sides and not something this test verifies.
    Literal literal{ctx, stores->Inventory(), planner->offTheNetwork()};
    auto cat = must(inventory::Catalogue(ctx, stores->Inventory()));
    for (const auto& n : nodes) {
      SCOPED_TRACE("node " + n);
      auto want = literal.planFor(n);
      const auto& got = fast.at(n);
      // Fatal on purpose: got is dereferenced below whenever want succeeded, which is valid only
      // if both succeeded.
      ASSERT_EQ(textOf(got), textOf(want));
      if (want) {
        EXPECT_EQ(got->Resolution, want->Resolution);
        EXPECT_EQ(got->Settings, want->Settings);
        ++compared;
      } else {
        ++refused;
      }
      // Compared for refused nodes too, so a difference in the world shows even where both sides
      // refuse in the same words.
      auto worldWant = literal.theRestOfTheVesk(cat, n);
      auto worldGot = planner->theRestOfTheVesk(ctx, n);
      ASSERT_EQ(worldGot.has_value(), worldWant.has_value());
      if (worldWant) {
        EXPECT_EQ(*worldGot, *worldWant);
      }
      // The declaration from the shared planner equals one from a planner of its own.
      if (want) {
        // A new planner has nothing remembered from other nodes, so a value wrongly carried from
        // one plan to the next would make the two declarations differ.
        auto alone = must(controller::plannerFor(ctx, *stores));
        auto a = planner->declarationWith(ctx, n, got->Settings, {}, false, got->Resolution);
        auto b = alone->declarationWith(ctx, n, want->Settings, {}, false, want->Resolution);
        ASSERT_EQ(a.has_value(), b.has_value());
        if (a) {
          EXPECT_EQ(DeclarationBody(*a), DeclarationBody(*b));
        } else {
          EXPECT_EQ(a.error().text(), b.error().text());
        }
      }
    }
  }
  // The random vesks must exercise both outcomes.
  EXPECT_GT(compared, 20);
  // Counted per node, not per vesk: 25 seeds of 3 to 7 nodes give between 75 and 175 comparisons.
  EXPECT_GT(refused, 5);
}

}  // namespace
}  // namespace vesk::planning
