// Modules, their sources, assignments, settings layers and pins as the inventory keeps them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalogue/manifest.h"
#include "db/testdb.h"
#include "inventory/assignments.h"
#include "inventory/inventory.h"
#include "inventory/modules.h"
#include "inventory/nodes.h"
#include "inventory/pins.h"
#include "inventory/ports.h"
#include "inventory/settings_layers.h"

namespace vesk::inventory {
namespace {

using testsupport::TestDatabase;

// A manifest that does not parse is reported as a test failure and replaced by an empty one, so
// the failed result is never dereferenced and the test goes on to its own checks.
catalogue::Manifest manifest(const std::string& raw) {
  auto m = catalogue::ParseManifest(raw);
  EXPECT_TRUE(m) << m.error().text();
  return m ? *m : catalogue::Manifest{};
}

// The JSON is put together by plain concatenation, so neither argument may contain a quote or a
// backslash. `plain("shop", "2")` parses `{"module":"shop","version":"2"}`.
catalogue::Manifest plain(const std::string& name, const std::string& version = "1") {
  return manifest(R"({"module":")" + name + R"(","version":")" + version + R"("})");
}

// Only whether it failed, and how.
template <class T>
Status status(const Result<T>& r) {
  // Dropping the value gives results of different types one common type, so that they can stand in
  // one braced list and share the same checks.
  if (r) return {};
  return fail(r.error());
}

// Turns a JSON object into a settings layer, one entry per top-level key. Nested objects stay
// whole: `{"ports":{"80":8081}}` becomes the single entry ports.
catalogue::Values values(const std::string& raw) {
  auto doc = catalogue::Json::Parse(raw);
  EXPECT_TRUE(doc) << raw;
  catalogue::Values out;
  for (const auto& [k, v] : (*doc)->items()) out.emplace(k, catalogue::Json(v));
  return out;
}

// These tests call the inventory's functions directly and use `db` beside them for raw rows and
// counts. `inv` is declared after `db` and so is destroyed before it, which matters because it was
// built on what `db` opened.
class InventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEEDS_POSTGRES();
    db = TestDatabase::migrated("inventory");
    inv = std::make_unique<Inventory>(db->open());
  }
  void node(const std::string& name) { db->exec("insert into node (name) values ($1)", {name}); }
  // A failed ASSERT leaves only this helper, not the test that called it, so the test carries on
  // after the failure is recorded.
  void add(const catalogue::Manifest& m, const Source& s = {}) { ASSERT_TRUE(RegisterModule(ctx, *inv, m, s)); }
  void assign(const std::string& n, const std::string& m) {
    auto r = Assign(ctx, *inv, n, m);
    // This checks that the call succeeded, not the bool inside: Assign gives false for an
    // assignment that was already there, and that passes here too.
    ASSERT_TRUE(r) << r.error().text();
  }
  // A port assignment made directly, as composition would.
  void port(const std::string& n, const std::string& m, int wanted, int machine) {
    // The node's id is looked up by name within the insert, so a name that does not exist inserts
    // no row and raises no error.
    db->exec(
        "insert into port_assignment (node, module, wanted, machine) "
        "select id, $2, $3, $4 from node where name = $1",
        {n, m, wanted, machine});
  }
  int64_t count(const std::string& sql) { return std::stoll(db->exec(sql).text(0, 0)); }

  Context ctx = Context::background();
  std::unique_ptr<TestDatabase> db;
  std::unique_ptr<Inventory> inv;
};

TEST_F(InventoryTest, ReRegisteringKeepsWhatItDoesNotReplace) {
  // Source is filled by position: repository, seat, path, ref, commit, head. The head is left
  // empty here and reads back as the commit, aaaaaaaa11, so a new registration starts out current.
  add(plain("shop"), {"https://forge/shop", "", "srv/shop", "main", "aaaaaaaa11", ""});
  auto s = SourceOf(ctx, *inv, "shop");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Source{"https://forge/shop", "", "srv/shop", "main", "aaaaaaaa11", "aaaaaaaa11"}));
  EXPECT_TRUE(s->Current());

  // Only the head changes. The commit the vesk holds stays aaaaaaaa11, and the difference between
  // the two is what makes the module not current.
  ASSERT_TRUE(SourceMoved(ctx, *inv, "shop", "bbbbbbbb22"));
  EXPECT_FALSE(SourceOf(ctx, *inv, "shop")->Current());

  // No source: repository, path, ref and commit stay, and so does the newer head.
  add(plain("shop", "2"));
  EXPECT_EQ(*SourceOf(ctx, *inv, "shop"),
            (Source{"https://forge/shop", "", "srv/shop", "main", "aaaaaaaa11", "bbbbbbbb22"}));
  // The manifest is replaced even when the source is kept.
  EXPECT_EQ(db->exec("select version from module where name = 'shop'").text(0, 0), "2");

  // A new commit alone moves the head with it: current again.
  add(plain("shop", "3"), {"", "", "", "", "bbbbbbbb22", ""});
  // An empty field in the given source means "keep what is there", so repository, path and ref
  // survive while commit and head both become bbbbbbbb22.
  s = SourceOf(ctx, *inv, "shop");
  EXPECT_EQ(*s, (Source{"https://forge/shop", "", "srv/shop", "main", "bbbbbbbb22", "bbbbbbbb22"}));
  EXPECT_TRUE(s->Current());

  // A new source replaces path and seat too.
  add(plain("shop"), {"shop", "vesk-git", "", "", "cccccccc33", ""});
  // Because the repository changed, the empty path now clears srv/shop instead of keeping it. The
  // empty ref still keeps main.
  EXPECT_EQ(*SourceOf(ctx, *inv, "shop"), (Source{"shop", "vesk-git", "", "main", "cccccccc33", "cccccccc33"}));

  // Writing a head and reading a source must both refuse an unknown name with the same error.
  for (auto r : {SourceMoved(ctx, *inv, "nope", "x"), status(SourceOf(ctx, *inv, "nope"))}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrNoSuchModule));
    EXPECT_EQ(r.error().text(), "no module of that name: nope");
  }
}

TEST_F(InventoryTest, BehindListsModulesOlderThanTheirSourceWithWhereTheyRun) {
  node("web2");
  node("web1");
  // The four modules cover the combinations: stale is behind and assigned, fresh is assigned but
  // current, nowhere is behind and assigned to no node, and handed has no source.
  add(plain("stale"), {"https://forge/stale", "", "", "", "aaaa", ""});
  add(plain("fresh"), {"https://forge/fresh", "", "", "", "aaaa", ""});
  add(plain("nowhere"), {"https://forge/nowhere", "", "", "", "aaaa", ""});
  add(plain("handed"));
  ASSERT_TRUE(SourceMoved(ctx, *inv, "stale", "bbbb"));
  ASSERT_TRUE(SourceMoved(ctx, *inv, "nowhere", "bbbb"));
  ASSERT_TRUE(SourceMoved(ctx, *inv, "handed", "bbbb"));  // no source: nothing to be behind
  // web2 is assigned first, so the sorted list expected below cannot come from insertion order.
  for (auto n : {"web2", "web1"}) {
    assign(n, "stale");
    assign(n, "fresh");
  }
  auto behind = Behind(ctx, *inv);
  ASSERT_TRUE(behind) << behind.error().text();
  // A module that is behind but runs on no node still appears, with an empty list, so a caller can
  // tell it from one that is current.
  EXPECT_EQ(*behind, (std::map<std::string, std::vector<std::string>>{{"nowhere", {}}, {"stale", {"web1", "web2"}}}));
}

TEST_F(InventoryTest, ProvidedModulesAreCataloguedWithoutASourceAndProvidingTwiceChangesNothing) {
  node("web1");
  node("db1");
  // The list has vesk-wireguard at 0 and networking at 1. The catalogue comes back in name order,
  // which is why the indexes cross in the comparisons below.
  const auto& provided = catalogue::providedManifests();
  for (const auto& m : provided) ASSERT_TRUE(Provide(ctx, *inv, m));
  auto before = db->exec("select registered::text from module order by name").text(0, 0);
  for (const auto& m : provided) ASSERT_TRUE(Provide(ctx, *inv, m));
  EXPECT_EQ(db->exec("select registered::text from module order by name").text(0, 0), before);

  // A module of the control plane has no source of its own, so no head can be recorded for it.
  auto moved = SourceMoved(ctx, *inv, "vesk-wireguard", "abc");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(),
            "vesk-wireguard comes with the control plane and has no source of its own to move; "
            "it moves with the control plane");
  EXPECT_TRUE(Behind(ctx, *inv)->empty());

  add(plain("shop"), {"https://forge/shop", "", "", "main", "abc", ""});
  assign("web1", "networking");
  assign("db1", "networking");

  // Comparing the result itself with a bool covers both halves: a failed call would not equal true
  // or false.
  EXPECT_EQ(Provided(ctx, *inv, "networking"), true);
  EXPECT_EQ(Provided(ctx, *inv, "shop"), false);
  EXPECT_TRUE(is(Provided(ctx, *inv, "nope"), ErrNoSuchModule));

  auto all = Catalogued(ctx, *inv);
  ASSERT_TRUE(all) << all.error().text();
  // Networking, shop and vesk-wireguard, in that order.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Manifest, provided[1]);  // networking, read back as given
  EXPECT_TRUE((*all)[0].Provided);
  EXPECT_EQ((*all)[0].Source, Source{});
  // Assigned to web1 first and read back sorted by node name.
  EXPECT_EQ((*all)[0].On, (std::vector<std::string>{"db1", "web1"}));
  EXPECT_EQ((*all)[1].Manifest.Module, "shop");
  EXPECT_FALSE((*all)[1].Provided);
  EXPECT_EQ((*all)[1].Source.Ref, "main");
  EXPECT_TRUE((*all)[1].On.empty());
  EXPECT_EQ((*all)[2].Manifest, provided[0]);

  // The same three manifests keyed by module name, without source or nodes.
  auto cat = Catalogue(ctx, *inv);
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->size(), 3u);
  EXPECT_EQ(cat->at("vesk-wireguard"), provided[0]);
  EXPECT_EQ(Running(ctx, *inv, "networking"), (std::vector<std::string>{"db1", "web1"}));
}

TEST_F(InventoryTest, UpgradePolicy) {
  add(plain("shop"));
  // A module whose policy was never set reads as the default, and so does a name the vesk does not
  // hold. Only setting a policy insists that the module exists.
  EXPECT_EQ(UpgradeOf(ctx, *inv, "shop"), Upgrade{});
  EXPECT_EQ(UpgradeOf(ctx, *inv, "nope"), Upgrade{});
  ASSERT_TRUE(SetUpgradeOf(ctx, *inv, "shop", {true, true}));
  EXPECT_EQ(UpgradeOf(ctx, *inv, "shop"), (Upgrade{true, true}));
  auto r = SetUpgradeOf(ctx, *inv, "nope", {true, false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "this vesk holds no module called nope");
}

TEST_F(InventoryTest, AssigningAndUnassigning) {
  node("web1");
  node("web2");
  add(plain("shop"));
  add(plain("cart"));
  // This manifest has only a build section, which is what makes Assign refuse it further down
  // although the module is registered.
  add(manifest(R"({"module":"base","build":{"artifacts":[{"name":"debian","kind":"image","from":"Containerfile"}]}})"));

  // The bool says whether the assignment is new: the second call finds it there and gives false,
  // which is not an error.
  EXPECT_EQ(Assign(ctx, *inv, "web1", "shop"), true);
  EXPECT_EQ(Assign(ctx, *inv, "web1", "shop"), false);
  EXPECT_EQ(Assign(ctx, *inv, "web1", "cart"), true);
  EXPECT_EQ(Assigned(ctx, *inv, "web1"), (std::vector<std::string>{"cart", "shop"}));

  // The two missing names carry different sentinel errors, so a caller can branch on the kind
  // without reading the text; the text adds which name was not found.
  auto missingNode = Assign(ctx, *inv, "nope", "shop");
  ASSERT_FALSE(missingNode);
  EXPECT_TRUE(is(missingNode.error(), ErrNoSuchNode));
  EXPECT_EQ(missingNode.error().text(), "no node of that name: nope");
  auto missingModule = Assign(ctx, *inv, "web1", "nope");
  ASSERT_FALSE(missingModule);
  EXPECT_TRUE(is(missingModule.error(), ErrNoSuchModule));
  EXPECT_EQ(missingModule.error().text(), "no module of that name: nope");
  auto builds = Assign(ctx, *inv, "web1", "base");
  ASSERT_FALSE(builds);
  EXPECT_EQ(builds.error().text(),
            "base puts nothing on a machine, so there is nothing to assign. It is something this vesk builds and "
            "other modules are built on top of, not something a machine runs — `module list` shows what it produces");
  EXPECT_TRUE(is(Assigned(ctx, *inv, "nope"), ErrNoSuchNode));

  // Unassigning gives back the module's ports on that node, and only there.
  assign("web2", "shop");
  // Machine port 20000 appears on both web1 and web2, which is fine because a port belongs to one
  // machine. The cart row shares the node with shop's and the web2 row shares the module, so a
  // release that matched on only one of the two would show in the counts.
  port("web1", "shop", 80, 20000);
  port("web1", "cart", 80, 20001);
  port("web2", "shop", 80, 20000);
  ASSERT_TRUE(Unassign(ctx, *inv, "web1", "shop"));
  EXPECT_EQ(Assigned(ctx, *inv, "web1"), (std::vector<std::string>{"cart"}));
  // shop's row on web2 is the one left; cart's on web1 is untouched.
  EXPECT_EQ(count("select count(*) from port_assignment where module = 'shop'"), 1);
  EXPECT_EQ(count("select count(*) from port_assignment where module = 'cart'"), 1);

  // Assigning twice is accepted, but unassigning twice is an error.
  auto again = Unassign(ctx, *inv, "web1", "shop");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "shop is not assigned to web1");
  EXPECT_TRUE(is(Unassign(ctx, *inv, "nope", "shop"), ErrNoSuchNode));

  // The ports can also be given back on their own, here while shop is still assigned to web2.
  ASSERT_TRUE(ReleasePorts(ctx, *inv, "web2", "shop"));
  EXPECT_EQ(count("select count(*) from port_assignment where module = 'shop'"), 0);
}

TEST_F(InventoryTest, ForgettingIsRefusedWhileAssignedOrHoldingAndDiscardingSaysWhatWent) {
  node("web1");
  node("db1");
  ASSERT_TRUE(Provide(ctx, *inv, catalogue::providedManifests()[1]));
  add(plain("shop"));
  add(plain("idle"));
  assign("web1", "shop");
  assign("db1", "shop");

  // `is` points to the sentinel error the refusal must carry; null means that only the text is
  // checked, as for networking.
  struct Case {
    std::string module;
    const Error* is;
    std::string want;
  } refusals[] = {
      {"nope", &ErrNoSuchModule, "no module of that name: nope"},
      {"networking", nullptr, "networking comes with the control plane and cannot be forgotten; unassign it instead"},
      {"shop", &ErrStillAssigned, "that module is still assigned to nodes: db1, web1. Unassign it first"},
  };
  for (const auto& c : refusals) {
    // Discarding must refuse in the same words as forgetting, so it is no way round an assignment.
    // Both calls can run on the same rows because neither changes anything when it refuses.
    for (auto r : {ForgetModule(ctx, *inv, c.module), status(DiscardModule(ctx, *inv, c.module))}) {
      ASSERT_FALSE(r) << c.module;
      EXPECT_EQ(r.error().text(), c.want);
      if (c.is) {
        EXPECT_TRUE(is(r.error(), *c.is));
      }
    }
  }

  // The unassigning comes before the holdings are made: Unassign gives back the module's ports on
  // that node, so port rows added earlier would be gone.
  ASSERT_TRUE(Unassign(ctx, *inv, "web1", "shop"));
  ASSERT_TRUE(Unassign(ctx, *inv, "db1", "shop"));
  ASSERT_TRUE(SetSettings(ctx, *inv, "", "shop", values(R"({"colour":"red"})")));
  ASSERT_TRUE(SetSettings(ctx, *inv, "web1", "shop", values(R"({"colour":"blue"})")));
  ASSERT_TRUE(SetSettings(ctx, *inv, "db1", "shop", values(R"({"colour":"green"})")));
  // The secret is written straight into its table; this test only needs the row to exist, not to
  // be opened.
  db->exec(
      "insert into module_secret (node, module, name, sealed, node_key) "
      "select id, 'shop', 'root', 'x', 'k' from node where name = 'web1'");
  port("web1", "shop", 443, 20001);
  port("db1", "shop", 80, 20000);

  // By position: settings for the whole vesk, nodes with settings of their own, secrets, ports.
  // The nodes were set web1 first and come back sorted, and db1's port precedes web1's although it
  // was inserted second.
  Holdings want{true, {"db1", "web1"}, {"root on web1"}, {"80 on db1", "443 on web1"}};
  EXPECT_EQ(HeldFor(ctx, *inv, "shop"), want);
  // The refusal spells out the same holdings one per line, the whole vesk's settings first, and
  // marks the secret as something that cannot be made again.
  auto r = ForgetModule(ctx, *inv, "shop");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrStillHolds));
  EXPECT_EQ(
      r.error().text(),
      "the vesk still holds things for that module:\n"
      "  settings, for the whole vesk\n"
      "  settings, on db1\n"
      "  settings, on web1\n"
      "  its own secret root on web1 — sealed, so the vesk cannot make it again\n"
      "  the port 80 on db1\n"
      "  the port 443 on web1\n"
      "\n"
      "All of it goes when the module does. Run `module forget shop --and-what-it-holds` if that is what you mean");

  // Discarding returns what it removed, equal to what HeldFor reported before, so the caller can
  // still say what went once the rows are gone.
  EXPECT_EQ(DiscardModule(ctx, *inv, "shop"), want);
  EXPECT_EQ(count("select count(*) from module where name = 'shop'"), 0);
  // One sum over the three tables: it is zero only if each of them is empty.
  EXPECT_EQ(count("select (select count(*) from settings) + (select count(*) from module_secret) + "
                  "(select count(*) from port_assignment)"),
            0);

  // idle holds nothing, so it can be forgotten without discarding. The second attempt fails
  // because the module itself is gone.
  ASSERT_TRUE(ForgetModule(ctx, *inv, "idle"));
  EXPECT_TRUE(is(ForgetModule(ctx, *inv, "idle"), ErrNoSuchModule));
}

TEST_F(InventoryTest, GivenPortsAreRefusedWhereTheyCannotBeHeld) {
  node("web1");
  add(plain("a"));
  add(plain("b"));
  add(plain("c"));
  // Ports can be held in two ways, and the cases below run into both: a holds 8080 and 20000
  // through assignments, while c holds 9000 only through its settings layer, with no assignment
  // made yet.
  port("web1", "a", 80, 8080);
  port("web1", "a", 22, 20000);
  ASSERT_TRUE(SetSettings(ctx, *inv, "web1", "c", values(R"({"ports":{"5432":9000}})")));

  // An empty node means the whole vesk. `taken` marks the refusals that must carry ErrPortTaken,
  // which are the collisions with a port already held on the machine.
  struct Case {
    std::string node, module, layer, want;
    bool taken = false;
  } cases[] = {
      {"", "b", R"({"ports":{"80":8081}})",
       "b: ports is given per node — a port is a fact about one machine; set it with --node"},
      {"web1", "b", R"({"ports":{"5432":22}})",
       "b cannot be given port 22 for its 5432: that is ssh's, the one port a machine may never lose"},
      {"web1", "b", R"({"ports":{"81":8081,"80":8081}})",
       "b gives machine port 8081 to both its 80 and its 81; a machine port has one holder"},
      {"web1", "b", R"({"ports":{"443":8080}})",
       "that port is already held on this machine: b cannot be given 8080 on web1 for its 443 — a already has it for "
       "its 80",
       true},
      {"web1", "b", R"({"ports":{"5432":9000}})",
       "that port is already held on this machine: b cannot be given 9000 on web1 for its 5432 — c already has it for "
       "its "
       "5432",
       true},
      // a's own port for another wanted port it does not move.
      {"web1", "a", R"({"ports":{"443":20000}})",
       "that port is already held on this machine: a cannot be given 20000 on web1 for its 443 — a already has it for "
       "its 22",
       true},
      {"web1", "nope", R"({"ports":{"80":8081}})", "no module of that name: nope"},
      {"", "nope", R"({"colour":"red"})", "no module of that name: nope"},
      {"db9", "b", R"({"colour":"red"})", "no node of that name: db9"},
  };
  for (const auto& c : cases) {
    auto r = SetSettings(ctx, *inv, c.node, c.module, values(c.layer));
    ASSERT_FALSE(r) << c.layer;
    EXPECT_EQ(r.error().text(), c.want);
    // Checked in both directions: a layer refused for ssh's port, or for giving one port twice,
    // must not pass for a collision.
    EXPECT_EQ(is(r.error(), ErrPortTaken), c.taken) << c.want;
  }
  EXPECT_EQ(count("select count(*) from settings"), 1);  // c's, and nothing of the refused

  // The same layer for one node is accepted; a moves its 80 off 8080 while giving 8080 to its 443,
  // and its assignment for 80 goes so that it is made again as given.
  ASSERT_TRUE(SetSettings(ctx, *inv, "web1", "b", values(R"({"ports":{"80":8081}})")));
  // The layer is judged as a whole. 8080 is held for a's 80, but the same layer moves 80 to 8082,
  // so 443 may have it. The earlier 443 to 20000 was refused because nothing in that layer moved
  // 22 away from 20000.
  auto moved = SetSettings(ctx, *inv, "web1", "a", values(R"({"ports":{"80":8082,"443":8080}})"));
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(count("select count(*) from port_assignment where module = 'a'"), 1);  // only 22 → 20000 stays
  // Setting a's layer again with the same ports collides with nothing: its own layer is replaced.
  EXPECT_TRUE(SetSettings(ctx, *inv, "web1", "a", values(R"({"ports":{"80":8082,"443":8080}})")));
  // Keys that are not ports, and values that are not numbers or too large for a port, give nothing.
  auto given = givenIn("a", values(R"({"ports":{"x":1,"80":"8080","81":8081,"82":1e300}})"));
  // Only 81 remains: x is not a port number, "8080" is a string, and 1e300 is out of range. The
  // unusable entries are passed over without spoiling the good one.
  EXPECT_EQ(given, (std::map<int64_t, int64_t>{{81, 8081}}));
  // A list where an object is expected gives no ports, and no error.
  EXPECT_EQ(givenIn("a", values(R"({"ports":[22]})")), (std::map<int64_t, int64_t>{}));
}

TEST_F(InventoryTest, SettingsLayersApplyTheWholeVeskFirst) {
  node("web1");
  node("web2");
  add(plain("shop"));
  // The node's layer is stored before the vesk's, so the order read back comes from the rule and
  // not from the order of writing. shop is assigned to no node here: settings need only the
  // module.
  ASSERT_TRUE(SetSettings(ctx, *inv, "web1", "shop", values(R"({"colour":"blue"})")));
  ASSERT_TRUE(SetSettings(ctx, *inv, "", "shop", values(R"({"colour":"red","size":{"b":1,"a":2}})")));
  // Setting a layer again replaces it, so `a` goes from 2 to 3 and there is still one layer for
  // the vesk.
  ASSERT_TRUE(SetSettings(ctx, *inv, "", "shop", values(R"({"colour":"red","size":{"b":1,"a":3}})")));

  auto layers = SettingsFor(ctx, *inv, "web1", "shop");
  ASSERT_TRUE(layers) << layers.error().text();
  // Each layer carries the name of where it came from. The keys inside size were written b first;
  // an object compares equal whatever their order.
  EXPECT_EQ(*layers, (std::vector<catalogue::Layer>{{"the vesk", values(R"({"colour":"red","size":{"a":3,"b":1}})")},
                                                    {"web1", values(R"({"colour":"blue"})")}}));
  // web2 has no layer of its own and gets just the vesk's.
  EXPECT_EQ(SettingsFor(ctx, *inv, "web2", "shop")->size(), 1u);
  EXPECT_TRUE(is(SettingsFor(ctx, *inv, "nope", "shop"), ErrNoSuchNode));

  ASSERT_TRUE(ClearSettings(ctx, *inv, "", "shop"));
  ASSERT_TRUE(ClearSettings(ctx, *inv, "", "shop"));  // nothing left: not an error
  // Clearing the vesk's layer leaves web1's alone.
  EXPECT_EQ(*SettingsFor(ctx, *inv, "web1", "shop"),
            (std::vector<catalogue::Layer>{{"web1", values(R"({"colour":"blue"})")}}));
  ASSERT_TRUE(ClearSettings(ctx, *inv, "web1", "shop"));
  EXPECT_TRUE(SettingsFor(ctx, *inv, "web1", "shop")->empty());
  EXPECT_TRUE(is(ClearSettings(ctx, *inv, "nope", "shop"), ErrNoSuchNode));
}

TEST_F(InventoryTest, Pins) {
  node("web1");
  node("db1");
  node("db2");
  // No module called postgres is registered in this test: a pin checks that its nodes exist, not
  // that the provision does.
  ASSERT_TRUE(PinProvision(ctx, *inv, "web1", "postgres", "db1"));
  // A node has one pin per provision, so this takes the place of db1, while the pin for cache
  // below stands beside it.
  ASSERT_TRUE(PinProvision(ctx, *inv, "web1", "postgres", "db2"));  // replaced
  ASSERT_TRUE(PinProvision(ctx, *inv, "web1", "cache", "db1"));
  EXPECT_EQ(PinsFor(ctx, *inv, "web1"), (std::map<std::string, std::string>{{"cache", "db1"}, {"postgres", "db2"}}));

  // Either end of the pin may be the unknown one; both give the same error.
  for (auto [n, from] : {std::pair{"nope", "db1"}, std::pair{"web1", "nope"}}) {
    auto r = PinProvision(ctx, *inv, n, "postgres", from);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrNoSuchNode));
    EXPECT_EQ(r.error().text(), "no node of that name: nope");
  }

  ASSERT_TRUE(UnpinProvision(ctx, *inv, "web1", "cache"));
  // Removing a pin that is not there is an error, unlike clearing a settings layer twice.
  auto r = UnpinProvision(ctx, *inv, "web1", "cache");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(web1 was not told where to get "cache" from)");
  EXPECT_TRUE(is(UnpinProvision(ctx, *inv, "nope", "cache"), ErrNoSuchNode));
  EXPECT_EQ(PinsFor(ctx, *inv, "web1"), (std::map<std::string, std::string>{{"postgres", "db2"}}));
  auto unknown = PinsFor(ctx, *inv, "nope");
  ASSERT_FALSE(unknown) << "an unknown node has no pins to give, not an empty set";
  EXPECT_TRUE(is(unknown.error(), ErrNoSuchNode));
}

TEST_F(InventoryTest, ASettingsLayerWithTextThatIsNotUTF8IsStoredWithReplacements) {
  node("web1");
  add(plain("shop"));
  catalogue::Values bad;
  // The byte e9 is é in Latin-1 but begins an unfinished sequence in UTF-8. nlohmann's json takes
  // the string unchecked, and by default throws only when it is dumped, so the trouble would come
  // when the layer is written out.
  bad.emplace("motto", catalogue::Json(nlohmann::json(std::string("caf\xe9"))));
  ASSERT_TRUE(SetSettings(ctx, *inv, "", "shop", bad));
  auto layers = SettingsFor(ctx, *inv, "web1", "shop");
  ASSERT_TRUE(layers);
  ASSERT_EQ(layers->size(), 1u);
  // The three bytes ef bf bd are U+FFFD, the replacement character. The one bad byte is replaced,
  // and the text before it is kept.
  EXPECT_EQ(layers->front().Values.at("motto")->get<std::string>(), "caf\xef\xbf\xbd");
}

}  // namespace
}  // namespace vesk::inventory
