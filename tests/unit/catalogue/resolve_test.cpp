// Resolving what one node runs: every refusal worded, the cases that shape a resolution, and
// that the walk order of the inputs never shows in the result.
#include "catalogue/resolve.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>

namespace vesk::catalogue {
namespace {

using json = nlohmann::json;

// Manifests are decoded without checking, so that a test can hand resolution what checking
// would refuse.
Manifest manifest(const std::string& raw) {
  auto m = DecodeManifest(raw);
  // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
  // value. A failed decode is recorded and the test goes on with an empty Manifest.
  EXPECT_TRUE(m) << m.error().text();
  return m ? *m : Manifest{};
}

// Keyed by module name, and emplace keeps the first entry, so a second manifest with the same name
// would be dropped silently.
std::map<std::string, Manifest> catalogueOf(const std::vector<std::string>& raws) {
  std::map<std::string, Manifest> out;
  for (const auto& raw : raws) {
    Manifest m = manifest(raw);
    // Both arguments are passed by reference and the pair builds its key first, so the name is
    // copied before the manifest is moved from.
    out.emplace(m.Module, std::move(m));
  }
  return out;
}

// An empty address puts the node off the private network. The node has container-runtime and no
// other capability, so a test that needs a missing one names something else, such as gpu.
Node nodeNamed(std::string name, std::string at = "") {
  Node n;
  n.Name = std::move(name);
  n.At = std::move(at);
  n.Capabilities = {{"container-runtime", true}};
  return n;
}

// An empty address is replaced by the node's name plus ".vesk", so this helper can't make a
// provider that is off the network; a test that wants one clears At afterwards. The node is copied
// because it is used twice, the module is moved.
Provider provider(std::string node, std::string module, std::string at = "") {
  return Provider{node, at.empty() ? node + ".vesk" : at, {{"port", Json(json(5432))}}, std::move(module)};
}

// Keeps the order of Modules, so comparing the result checks placement order as well as
// membership.
std::vector<std::string> moduleNames(const Resolution& r) {
  std::vector<std::string> out;
  for (const Manifest& m : r.Modules) out.push_back(m.Module);
  return out;
}

// Ends with the bullet of the first problem, so only later problems need a separator in front of
// them.
const std::string heading = "these assignments cannot be applied:\n  - ";

// Catalogue pieces the cases share.
const std::string pg = R"({"module":"pg","provides":[{"name":"postgres-database","scope":"vesk"}],
  "serves":{"postgres-database":{"engine":"postgres"}},"listens":[{"port":5432,"from":"vesk"}]})";
// Since pg offers its database with the scope vesk, app can be served from another node. A
// provision written as a bare string, as in the cache manifests below, is met on the node itself,
// by placing a module there.
const std::string app = R"({"module":"app","requires":["postgres-database"]})";

TEST(ResolveTest, EveryRefusalIsWordedAndComplete) {
  struct Case {
    std::string name;
    std::vector<std::string> manifests;
    std::vector<std::string> assigned;
    World world;
    // Compared as a whole list, so a problem too many fails the case just as a missing one does,
    // and the entries must stand in sorted order.
    std::vector<std::string> problems;
    // The default node is on the private network. Only cases about the network or the site
    // override it, as the last member of their initializer.
    Node node = nodeNamed("n1", "n1.vesk");
  };
  World onePinnedElsewhere;
  // The sole provider is n2 while the pin names n3: a pin is not ignored just because only one
  // choice is left.
  onePinnedElsewhere.Offered["postgres-database"] = {provider("n2", "pg")};
  onePinnedElsewhere.Pinned["postgres-database"] = "n3";
  World offNetwork;
  offNetwork.Offered["postgres-database"] = {provider("n2", "pg", "")};
  // Cleared by hand, because the empty address given to provider() above has already become
  // "n2.vesk".
  offNetwork.Offered["postgres-database"][0].At = "";
  World offNetworkWithWhy = offNetwork;
  // Gives a reason per node, which replaces the plain "is not on it" in the message. With it, each
  // end that is off the network gets its own clause, joined by a semicolon.
  offNetworkWithWhy.OffNetwork = std::make_shared<const std::map<std::string, std::string>>(
      std::map<std::string, std::string>{{"n1", "runs nothing that joins it — `assign n1 networking`"},
                                         {"n2", "is not placed on it — `overlay place n2 …`"}});
  World pinnedToNone;
  // Listed as n3, n2 while the messages say n2, n3, so the nodes have to be sorted before they are
  // worded.
  pinnedToNone.Offered["postgres-database"] = {provider("n3", "pg"), provider("n2", "pg")};
  pinnedToNone.Pinned["postgres-database"] = "n4";
  World twoUnpinned;
  twoUnpinned.Offered["postgres-database"] = {provider("n3", "pg"), provider("n2", "pg")};
  World licences;
  // Two licences are offered and Using stays empty: an offer alone does not meet the requirement.
  // The message names them as alpha, team, again sorted.
  licences.Licences["model-access"] = {Record{"team", {}}, Record{"alpha", {}}};
  World heldElsewhere;
  // The seat the-lead is held at two sites. A node at east must clash with the holder on n3 and
  // not with the one on n4, which is at west.
  heldElsewhere.Held = {Held{"vesk-broker", "vesk", "n2", "other-bus", ""},
                        Held{"the-lead", "site", "n3", "lead", "east"}, Held{"the-lead", "site", "n4", "lead", "west"}};
  Node east = nodeNamed("n1", "n1.vesk");
  east.Site = "east";

  // The first case assigns nothing and still fails, so the catalogue is checked as a whole before
  // any module is wanted. In the path cases a directory without a path lies at
  // /var/lib/<module>/<id>: a's "data" is /var/lib/a/data, which equals b's /var/lib/a/data/ once
  // the trailing slash is dropped. With "place": "." it is /var/lib/a itself. The capability case
  // is refused because cuda was pulled in by web; an assigned module that lacks a capability is
  // set aside instead.
  std::vector<Case> cases{
      {"scopes disagree",
       {R"({"module":"a","provides":[{"name":"cache","scope":"vesk"}]})", R"({"module":"b","provides":["cache"]})"},
       {},
       {},
       {R"(the catalogue disagrees about "cache": some modules provide it here and others from anywhere in the vesk, so the same requirement would mean two things)"}},
      {"pinned to a node that does not provide it",
       {pg, app},
       {"app"},
       onePinnedElsewhere,
       {R"(n1 was told to get "postgres-database" from n3, and only n2 provides it)"}},
      {"provider off the private network",
       {pg, app},
       {"app"},
       offNetwork,
       {R"(n1 needs "postgres-database" from n2, and they are not both on the private network: n2 is not on it)"}},
      {"both ends off the private network, with why",
       {pg, app},
       {"app"},
       offNetworkWithWhy,
       {R"(n1 needs "postgres-database" from n2, and they are not both on the private network: n1 runs nothing that joins it — `assign n1 networking`; n2 is not placed on it — `overlay place n2 …`)"},
       nodeNamed("n1", "")},
      {"pinned among several to none of them",
       {pg, app},
       {"app"},
       pinnedToNone,
       {R"(n1 was told to get "postgres-database" from n4, and n4 does not provide it — these do: n2, n3)"}},
      {"several providers, no pin, no seat holder",
       {pg, app},
       {"app"},
       twoUnpinned,
       {R"(2 nodes provide "postgres-database", wanted by app — say which with `pin n1 postgres-database <node>`: n2, n3)"}},
      {"no provider, one module could",
       {pg, app},
       {"app"},
       {},
       {R"(nothing in this vesk provides "postgres-database", wanted by app — assign pg to a node)"}},
      {"no provider, several modules could",
       {pg, app, R"({"module":"pg2","provides":[{"name":"postgres-database","scope":"vesk"}]})"},
       {"app"},
       {},
       {R"(nothing in this vesk provides "postgres-database", wanted by app — assign one of these to a node: pg, pg2)"}},
      {"several local candidates",
       {R"({"module":"web","requires":["cache"]})", R"({"module":"redis","provides":["cache"]})",
        R"({"module":"memo","provides":["cache"]})"},
       {"web"},
       {},
       {R"("cache" is wanted by web and 2 modules provide it — choose one and assign it: memo, redis)"}},
      {"an assigned module the catalogue does not have",
       {},
       {"ghost"},
       {},
       {R"(nothing provides "ghost", wanted by assigned)"}},
      {"a requirement nothing offers",
       {R"({"module":"web","requires":["cache"]})"},
       {"web"},
       {},
       {R"(nothing provides "cache", wanted by web)"}},
      {"a licence not chosen",
       {R"({"module":"agent","requires":["model-access"]})"},
       {"agent"},
       licences,
       {R"(agent on n1 needs "model-access" and has not been told which one to use — say which with `licence use <name> n1 agent`: alpha, team)"}},
      {"a pulled-in module lacking a capability",
       {R"({"module":"web","requires":["gpu-api"]})",
        R"({"module":"cuda","provides":["gpu-api"],"capabilities":["gpu"]})"},
       {"web"},
       {},
       {R"(cuda needs the capability "gpu" and n1 does not have it — this is the wrong machine, not a missing module)"}},
      {"two modules of the node claim one seat",
       {R"({"module":"fw-a","claims":[{"name":"node-packet-filter"}]})",
        R"({"module":"fw-b","claims":[{"name":"node-packet-filter"}]})"},
       {"fw-a", "fw-b"},
       {},
       {R"(fw-a and fw-b both claim "node-packet-filter", and only one thing may hold it per node)"}},
      {"a seat another node holds per vesk",
       {R"({"module":"bus","claims":[{"name":"vesk-broker","scope":"vesk"}]})"},
       {"bus"},
       heldElsewhere,
       {R"(bus on n1 claims "vesk-broker", which other-bus on n2 already holds — one per vesk)"}},
      {"a seat another node of the site holds",
       {R"({"module":"lead","claims":[{"name":"the-lead","scope":"site"}]})"},
       {"lead"},
       heldElsewhere,
       {R"(lead on n1 claims "the-lead", which lead on n3 already holds at east — one per site)"},
       east},
      {"two modules declare one computed directory",
       {R"({"module":"a","resources":[{"id":"data","type":"directory"}]})",
        R"({"module":"b","resources":[{"id":"f","type":"directory","path":"/var/lib/a/data/"}]})"},
       {"a", "b"},
       {},
       {R"(a and b both declare the path "/var/lib/a/data")"}},
      {"two modules declare one unit, through a placed directory",
       {R"({"module":"a","resources":[{"id":"top","type":"directory","place":"."},{"id":"u","type":"service","unit":"x.service"}]})",
        R"({"module":"b","resources":[{"id":"f","type":"file","path":"/var/lib/a"},{"id":"u","type":"service","unit":"x.service"}]})"},
       {"a", "b"},
       {},
       {R"(a and b both declare the path "/var/lib/a")", R"(a and b both declare the unit "x.service")"}},
      {"a module accessing what it owns",
       {R"({"module":"a","resources":[{"id":"d","type":"directory","path":"/srv/a"}],"accesses":[{"path":"/srv/a/"}]})"},
       {"a"},
       {},
       {R"(a both owns and accesses "/srv/a/" — it is one or the other)"}},
      {"a module accessing what another owns",
       {R"({"module":"a","resources":[{"id":"d","type":"directory"},{"id":"f","type":"file","path":"${dir:d}/shared"}]})",
        R"({"module":"b","accesses":[{"path":"/var/lib/a/d/shared","mode":"read"}]})"},
       {"a", "b"},
       {},
       {R"(b accesses "/var/lib/a/d/shared", which a declares it owns — shared data is the operator's, owned by no module (ulvert/hq ADR 0051))"}},
      {"every problem, sorted",
       {R"({"module":"web","requires":["cache","postgres-database"]})", pg},
       {"web", "ghost"},
       {},
       {R"(nothing in this vesk provides "postgres-database", wanted by web — assign pg to a node)",
        R"(nothing provides "cache", wanted by web)", R"(nothing provides "ghost", wanted by assigned)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Resolve(catalogueOf(c.manifests), c.assigned, c.node, c.world);
    // Reading error() from a result that holds a value is undefined, so this has to be fatal. It
    // also leaves the whole test, so the cases after a wrongly resolved one do not run.
    ASSERT_FALSE(r) << "resolved";
    EXPECT_EQ(r.error().Problems, c.problems);
    std::string text = heading;
    // Two problems A and B give the heading, then "A", then a line break with its bullet, then
    // "B".
    for (std::size_t i = 0; i < c.problems.size(); ++i) text += (i ? "\n  - " : "") + c.problems[i];
    EXPECT_EQ(r.error().text(), text);
    // Turning a Refusal into the general Error must not lose or reword its text.
    EXPECT_EQ(Error(r.error()).text(), text);
  }
}

// Only shop is assigned. Its cache is met by placing redis on n1, while pg and bus, whose
// provisions reach across the vesk, are not placed but met from the nodes that already offer them.
TEST(ResolveTest, ANodeResolvesWithItsProvidersFirstAndEveryNeedPerCredentialFile) {
  auto cat = catalogueOf({
      pg,
      R"({"module":"shop","requires":["cache","postgres-database","vesk-bus"],
          "secrets":{"postgres-database":{"main":"/etc/shop/main","audit":"/etc/shop/audit"}},
          "claims":[{"name":"shop-lead","scope":"vesk"}]})",
      R"({"module":"redis","provides":["cache"],"serves":{"cache":{"port":6379}}})",
      R"({"module":"bus","provides":[{"name":"vesk-bus","scope":"vesk"}]})",
  });
  Node n1 = nodeNamed("n1", "n1.vesk");
  n1.Site = "east";
  n1.PublicDomain = "example.org";
  World w;
  w.Offered["postgres-database"] = {provider("n2", "pg")};
  // Two nodes offer the bus and nothing is pinned, which would normally be refused. The seat held
  // by n4 decides between them.
  w.Offered["vesk-bus"] = {provider("n3", "bus"), provider("n4", "bus")};
  w.Held = {Held{"the-bus", "vesk", "n4", "bus", ""}};
  // The aliases live outside the World passed to Resolve, so they must be set before the call.
  // They are reset straight after it and ahead of the first ASSERT, because a failing ASSERT
  // returns at once and would leave them in force for later tests.
  UseAliases({{"the-bus", "vesk-broker"}});
  auto r = Resolve(cat, {"shop"}, n1, w);
  UseAliases({});
  ASSERT_TRUE(r) << r.error().text();

  EXPECT_EQ(r->Node, "n1");
  EXPECT_EQ(r->At, "n1.vesk");
  EXPECT_EQ(r->PublicDomain, "example.org");
  EXPECT_EQ(moduleNames(*r), (std::vector<std::string>{"redis", "shop"}));
  // Two kinds of key share this map: a provision maps to the module that wants it, and a module
  // maps to the reason it runs, either "assigned" or "required by" another.
  EXPECT_EQ(r->Because, (std::map<std::string, std::string, std::less<>>{{"cache", "shop"},
                                                                         {"postgres-database", "shop"},
                                                                         {"redis", "required by shop"},
                                                                         {"shop", "assigned"},
                                                                         {"vesk-bus", "shop"}}));
  // The holding records the node's site even though the claim's scope is the whole vesk.
  EXPECT_EQ(r->Claims, (std::vector<Held>{Held{"shop-lead", "vesk", "n1", "shop", "east"}}));
  // The database is met once per credential file; the bus by the node holding its seat, found
  // through a former seat name.
  Values served{{"port", Json(json(5432))}};
  // The manifest writes main before audit, but the needs come out sorted, audit first. Each
  // carries the values offered by the remote provider, which are just the port: the engine in the
  // catalogue's pg manifest is not added.
  EXPECT_EQ(r->Needs, (std::vector<Needed>{
                          {"postgres-database", "n2", "n2.vesk", served, false, "", "shop", "audit", false},
                          {"postgres-database", "n2", "n2.vesk", served, false, "", "shop", "main", false},
                          {"vesk-bus", "n4", "n4.vesk", served, false, "", "shop", "", false},
                      }));
  EXPECT_TRUE(r->Unhostable.empty());
}

TEST(ResolveTest, AnUnhostableModuleIsSetAsideWithWhatItWouldHavePulledIn) {
  // The node has container-runtime, so of the three capabilities that trainer asks for only gpu
  // and tpu may be reported as lacking.
  auto cat = catalogueOf({
      R"({"module":"trainer","requires":["cuda-api"],"capabilities":["container-runtime","gpu","tpu"]})",
      R"({"module":"cuda","provides":["cuda-api"]})",
      R"({"module":"web"})",
  });
  auto r = Resolve(cat, {"trainer", "web"}, nodeNamed("n1"), {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(moduleNames(*r), (std::vector<std::string>{"web"}));
  EXPECT_EQ(r->Unhostable, (std::vector<Unhostable>{{"trainer", {"gpu", "tpu"}}}));
  // Setting trainer aside must also stop the walk through its requirements. Otherwise cuda would
  // run on the node for no module at all, or cuda-api would keep a reason that names an absent
  // module.
  EXPECT_FALSE(r->Because.contains("trainer"));
  EXPECT_FALSE(r->Because.contains("cuda-api"));
}

TEST(ResolveTest, ALocalNeedIsMetOnTheNodeItselfWhateverThePin) {
  auto cat = catalogueOf({pg, app});
  World w;
  w.Offered["postgres-database"] = {provider("n2", "pg")};
  // Both the offer and the pin point at n2, yet pg is also assigned to n1 itself, and the local
  // one has to win.
  w.Pinned["postgres-database"] = "n2";
  // Off the private network the node is reached at the loopback address.
  auto r = Resolve(cat, {"pg", "app"}, nodeNamed("n1"), w);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(moduleNames(*r), (std::vector<std::string>{"pg", "app"}));
  // In pg's manifest the port stands only under listens and the engine under serves, yet a local
  // need is expected to carry both.
  Values served{{"engine", Json(json("postgres"))}, {"port", Json(json(5432))}};
  EXPECT_EQ(r->Needs,
            (std::vector<Needed>{{"postgres-database", "n1", "127.0.0.1", served, false, "", "app", "", false}}));

  auto onNetwork = Resolve(cat, {"app", "pg"}, nodeNamed("n1", "n1.vesk"), w);
  ASSERT_TRUE(onNetwork) << onNetwork.error().text();
  // Must be fatal, since the next lines index the first element.
  ASSERT_EQ(onNetwork->Needs.size(), 1u);
  EXPECT_EQ(onNetwork->Needs[0].From, "n1");
  EXPECT_EQ(onNetwork->Needs[0].At, "n1.vesk");
  // Providers first, whatever the order of assignment.
  EXPECT_EQ(moduleNames(*onNetwork), (std::vector<std::string>{"pg", "app"}));
}

// Starting from a, its provider b is placed before it. When b in turn asks for a, that module is
// already under way, so the cycle ends there and the order is b, a. The module reached first
// therefore comes last.
TEST(ResolveTest, ACycleIsPlacedOnceWithTheEarlierModuleAfterTheOther) {
  auto cat = catalogueOf({
      R"({"module":"a","provides":["a-api"],"requires":["b-api"]})",
      R"({"module":"b","provides":["b-api"],"requires":["a-api"]})",
  });
  auto r = Resolve(cat, {"a"}, nodeNamed("n1"), {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(moduleNames(*r), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(r->Because.at("b"), "required by a");
  // The same cycle entered from b gives the reverse. The order inside a cycle depends on where the
  // walk starts, not on the names.
  EXPECT_EQ(providersFirst({"b", "a"}, cat), (std::vector<std::string>{"a", "b"}));
}

TEST(ResolveTest, ALicenceMeetsARequirementOnlyWhenOneIsChosen) {
  auto cat =
      catalogueOf({R"({"module":"agent","requires":["model-access"],"secrets":{"model-access":"/etc/agent/key"}})"});
  World w;
  Values serves{{"vendor", Json(json("anthropic"))}};
  w.Licences["model-access"] = {Record{"team", serves}, Record{"alpha", {}}};
  // The choice is kept per module and per requirement, so another module that requires
  // model-access would need an entry of its own.
  w.Using["agent"]["model-access"] = Record{"team", serves};
  auto r = Resolve(cat, {"agent"}, nodeNamed("n1"), w);
  ASSERT_TRUE(r) << r.error().text();
  // For a licence, From holds the licence's name and not a node's, and At is empty, because there
  // is no machine to reach.
  EXPECT_EQ(r->Needs, (std::vector<Needed>{{"model-access", "team", "", serves, true, "", "agent", "", false}}));

  // Unchecked, a missing choice is not reported.
  w.Using.clear();
  w.Unchecked = true;
  auto unchecked = Resolve(cat, {"agent"}, nodeNamed("n1"), w);
  ASSERT_TRUE(unchecked) << unchecked.error().text();
  // The unmet requirement is left out altogether; no half-filled need stands in for it.
  EXPECT_TRUE(unchecked->Needs.empty());
}

TEST(ResolveTest, UncheckedSkipsWhatNeedsTheRestOfTheVeskAndKeepsTheLocalChecks) {
  auto cat = catalogueOf({
      pg,
      R"({"module":"web","requires":["postgres-database","cache","model-access"],"claims":[{"name":"node-uplink"}]})",
      R"({"module":"edge","claims":[{"name":"node-uplink"}]})",
      R"({"module":"img","requires":["vision"]})",
      R"({"module":"v1","provides":["vision"]})",
      R"({"module":"v2","provides":["vision"]})",
  });
  World w;
  // Checked, this input would also be refused for web's three requirements: two nodes offer
  // postgres-database with no pin, nothing provides cache, and no licence is chosen for
  // model-access. All three must stay silent here.
  w.Unchecked = true;
  w.Offered["postgres-database"] = {provider("n2", "pg"), provider("n3", "pg")};
  w.Licences["model-access"] = {Record{"team", {}}};
  auto r = Resolve(cat, {"web", "edge", "img"}, nodeNamed("n1"), w);
  ASSERT_FALSE(r);
  // What remains can be judged from this node's modules and the catalogue alone: two local
  // candidates for vision, and two assigned modules on one node seat. The quoted name sorts before
  // the letter w, which fixes the order.
  EXPECT_EQ(r.error().Problems,
            (std::vector<std::string>{
                R"("vision" is wanted by img and 2 modules provide it — choose one and assign it: v1, v2)",
                R"(web and edge both claim "node-uplink", and only one thing may hold it per node)"}));
}

TEST(ResolveTest, ARecordedHoldingSilencesOtherClaimsWithinItsReach) {
  auto cat = catalogueOf({
      R"({"module":"bus","claims":[{"name":"vesk-broker","scope":"vesk"}]})",
      R"({"module":"fw","claims":[{"name":"filter"}]})",
  });
  Node n1 = nodeNamed("n1");
  World w;
  // The bus seat is recorded on another node, under its former name; the node's filter seat is
  // recorded on another node, which does not reach this one.
  w.Holdings = {Held{"the-bus", "vesk", "n2", "bus", ""}, Held{"filter", "node", "n2", "fw", ""}};
  // On its own this holder would refuse bus on n1, as the table of refusals shows. The recorded
  // holding makes n1 drop its claim instead, so there is nothing left to clash.
  w.Held = {Held{"vesk-broker", "vesk", "n2", "bus", ""}};
  UseAliases({{"the-bus", "vesk-broker"}});
  auto r = Resolve(cat, {"bus", "fw"}, n1, w);
  // Reset before the ASSERT, so that a failure here can't carry the aliases into another test.
  UseAliases({});
  ASSERT_TRUE(r) << r.error().text();
  // Only the filter claim is left. A holding with the scope node counts on its own node alone, so
  // the one on n2 does not silence fw here.
  EXPECT_EQ(r->Claims, (std::vector<Held>{Held{"filter", "node", "n1", "fw", ""}}));

  // Recorded as held by this very assignment, the claim is held, and another holder per vesk
  // is refused.
  w.Holdings = {Held{"vesk-broker", "vesk", "n1", "bus", ""}};
  auto mine = Resolve(cat, {"bus"}, n1, w);
  ASSERT_FALSE(mine);
  EXPECT_EQ(
      mine.error().Problems,
      (std::vector<std::string>{R"(bus on n1 claims "vesk-broker", which bus on n2 already holds — one per vesk)"}));
}

// The need for db names only a as its consumer, but b requires it too and gets an entry of its
// own. Module a has two credential files and so two entries. The repeated db adds nothing, and
// queue, which no manifest lists under requires, is kept for c as it came. Three inputs give four
// results.
TEST(ResolveTest, PerConsumerSplitsPerCredentialFileAndDropsRepeats) {
  auto cat = catalogueOf({
      R"({"module":"a","requires":["db"],"secrets":{"db":{"main":"/a/main","audit":"/a/audit"}}})",
      R"({"module":"b","requires":["db"],"secrets":{"db":"/b/db"}})",
      R"({"module":"c"})",
  });
  Needed db{"db", "n2", "n2.vesk", {}, false, "", "a", "", false};
  Needed other{"queue", "n3", "n3.vesk", {}, false, "", "c", "", false};
  auto out = perConsumer({db, other, db}, {"a", "b", "c"}, cat);
  // Only the name, the consumer and the local name are compared; a change in the other members
  // would not show here.
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& n : out) got.emplace_back(n.Name, n.For, n.Local);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, std::string>>{
                     {"db", "a", "audit"}, {"db", "a", "main"}, {"db", "b", ""}, {"queue", "c", ""}}));
}

TEST(ResolveTest, BadInputIsRefusedOrResolvedNeverACrash) {
  // A module that wants itself runs once.
  auto self = Resolve(catalogueOf({R"({"module":"loop","requires":["loop"]})"}), {"loop"}, nodeNamed("n1"), {});
  ASSERT_TRUE(self) << self.error().text();
  // A module's own name counts as something it provides, so loop meets its own requirement and is
  // not walked a second time.
  EXPECT_EQ(moduleNames(*self), (std::vector<std::string>{"loop"}));

  // A module whose name another module offers as a provision.
  auto twice =
      Resolve(catalogueOf({R"({"module":"a","provides":["b"]})", R"({"module":"b"})"}), {"b"}, nodeNamed("n1"), {});
  ASSERT_FALSE(twice);
  // An assigned name is looked up like a requirement. Module b answers to it by name and a by
  // provision, so even a direct assignment is ambiguous, and the wanter is given as "assigned".
  EXPECT_EQ(twice.error().Problems,
            (std::vector<std::string>{
                R"("b" is wanted by assigned and 2 modules provide it — choose one and assign it: a, b)"}));

  // Empty names, assigned and required.
  auto empty = Resolve(catalogueOf({R"({"module":"e","requires":[""]})"}), {"", "e"}, nodeNamed("n1"), {});
  ASSERT_FALSE(empty);
  // The empty name is wanted twice, by the assignment and by e, but reported once, for the
  // assignment that asked first.
  EXPECT_EQ(empty.error().Problems, (std::vector<std::string>{R"(nothing provides "", wanted by assigned)"}));
}

// The same inputs in any insertion order, with the providers of a provision listed in any
// order, give the same resolution and the same refusal text.
TEST(ResolveTest, WalkOrderNeverShows) {
  // The set contains a cycle on purpose of the comparison: redis needs shop-api from shopfront,
  // and shopfront needs cache from redis. Such a loop is where a walk is most likely to depend on
  // the order of its input. Adding edge brings two clashes with shop, over node-uplink and over
  // /var/lib/shop/d, the computed path of shop's directory.
  const std::vector<std::string> raws{
      pg,
      R"({"module":"shop","requires":["cache","postgres-database","vesk-bus","search"],"claims":[{"name":"node-uplink"}],
          "secrets":{"postgres-database":{"main":"/etc/shop/main","audit":"/etc/shop/audit"}},
          "resources":[{"id":"d","type":"directory"}]})",
      R"({"module":"redis","provides":["cache"],"requires":["shop-api"],"serves":{"cache":{"port":6379}}})",
      R"({"module":"shopfront","provides":["shop-api"],"requires":["cache"]})",
      R"({"module":"bus","provides":[{"name":"vesk-bus","scope":"vesk"}]})",
      R"({"module":"s1","provides":["search"]})",
      R"({"module":"edge","claims":[{"name":"node-uplink"}],"resources":[{"id":"x","type":"file","path":"/var/lib/shop/d"}]})",
  };
  World w;
  // Three nodes offer the database, so every run without the pin is refused, and the message has
  // to list them in a stable order.
  w.Offered["postgres-database"] = {provider("n2", "pg"), provider("n3", "pg"), provider("n4", "pg")};
  w.Offered["vesk-bus"] = {provider("n3", "bus")};
  w.Held = {Held{"vesk-broker", "vesk", "n3", "bus", ""}};

  // The fixed seed repeats the same shuffles on every run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(11);
  // Pinned, the shop alone resolves; everything else is refused for several reasons.
  for (const auto& assigned : std::vector<std::vector<std::string>>{{"shop"}, {"shop", "edge"}}) {
    World pinned = w;
    pinned.Pinned["postgres-database"] = "n3";
    for (const World* world : {&w, &pinned}) {
      std::optional<std::expected<Resolution, Refusal>> first;
      // The first round only sets the baseline; the other eleven are compared with it.
      for (int round = 0; round < 12; ++round) {
        std::vector<std::string> order = raws;
        std::shuffle(order.begin(), order.end(), rng);
        // A copy, because the shuffle below works in place and both worlds are used again in later
        // rounds.
        World shuffled = *world;
        // The provider lists are vectors, so their new order does reach Resolve. The shuffled
        // manifests go into a map sorted by module name, so for them only the order of insertion
        // changes.
        for (auto& [_, providers] : shuffled.Offered) std::shuffle(providers.begin(), providers.end(), rng);
        auto r = Resolve(catalogueOf(order), assigned, nodeNamed("n1", "n1.vesk"), shuffled);
        if (!first) {
          first = r;
          continue;
        }
        // Must be fatal: the lines below read the value or the error of both results according to
        // r alone, so the two have to agree first.
        ASSERT_EQ(r.has_value(), first->has_value());
        // The first star opens the optional, the second the expected inside it. The whole
        // Resolution is compared, so the order of modules, needs and claims counts too.
        if (r) EXPECT_EQ(*r, **first);
        else EXPECT_EQ(r.error().text(), first->error().text());
      }
    }
  }
}

}  // namespace
}  // namespace vesk::catalogue
