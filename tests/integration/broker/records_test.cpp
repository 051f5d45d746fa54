// What the bus's user list is composed from, read from the inventory, and the list composed for
// the machine that holds the bus.
#include <gtest/gtest.h>

#include <sstream>

#include "catalogue/manifest.h"
#include "controller/bus.h"
#include "db/testdb.h"
#include "inventory/assignments.h"
#include "inventory/bus_users.h"
#include "inventory/modules.h"
#include "inventory/nodes.h"
#include "inventory/tokens.h"

namespace vesk::inventory {
namespace {

using testsupport::must;
using V = std::vector<std::string>;

class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEEDS_POSTGRES();
    db = testsupport::TestDatabase::migrated("inventory");
    inv = std::make_unique<Inventory>(db->open());
  }
  catalogue::Manifest add(const std::string& json) {
    auto m = must(catalogue::ParseManifest(json));
    must(RegisterModule(ctx, *inv, m, Source{}));
    return m;
  }
  Context ctx = Context::background();
  std::unique_ptr<testsupport::TestDatabase> db;
  std::unique_ptr<Inventory> inv;
};

TEST_F(Records, WhatTheBusMustKnow) {
  auto bus = add(R"({"module": "bus", "claims": [{"name": "vesk-broker", "scope": "vesk"}],
                     "bus-users": "/etc/nats/users.conf"})");
  add(R"({"module": "shop", "emits": ["sold"], "consumes": ["billing.paid", "vesk-build-machine.built"],
          "tools": ["price"], "uses": ["vesk-build-machine"]})");
  must(AddNode(ctx, *inv, "web"));
  must(AddNode(ctx, *inv, "api"));
  must(AddNode(ctx, *inv, "new1"));
  must(Assign(ctx, *inv, "api", "shop"));
  must(Assign(ctx, *inv, "web", "bus"));
  must(IssueToken(ctx, *inv, "new1", std::chrono::hours(1)));
  must(RecordPerson(ctx, *inv, "ada", {"shop.price", "*"}));

  broker::Records r = must(BusRecords(ctx, *inv));
  EXPECT_EQ(r.Nodes, (V{"web", "api", "new1"}));
  EXPECT_EQ(r.Enrolling, V{"new1"});
  EXPECT_EQ(r.People.at("ada"), (V{"shop.price", "*"})) << "kept as given";
  ASSERT_EQ(r.Assigned.at("api").size(), 1u);
  const broker::Declared& shop = r.Assigned.at("api")[0];
  EXPECT_EQ(shop.Consumes, V{"billing.paid"});
  ASSERT_EQ(shop.Watches.size(), 1u) << "an event of a seat is watched, not consumed";
  EXPECT_EQ(shop.Watches[0].Name, "vesk-build-machine");
  EXPECT_EQ(shop.Watches[0].Emits, V{"built"});
  ASSERT_EQ(shop.Uses.size(), 1u);
  EXPECT_EQ(shop.Uses[0].Accepts, V{"build"});
  EXPECT_EQ(shop.Serves, V{"price"});

  // Composed for the machine holding the bus: nobody has a credential yet.
  std::ostringstream notice;
  auto none = controller::composeBusUsers(ctx, *inv, {bus}, notice);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "this machine runs the bus and not one user has a credential, so the composed list would refuse every "
            "connection in the vesk");

  std::string password = must(MintBusPassword(ctx, *inv, {"node.web", "node", "web", "", ""}));
  must(SeedBusUser(ctx, *inv, "in-use", {"controller", "controller", "", "", ""}));
  std::string hash = must(BusUserHash(ctx, *inv, "controller")).first;
  must(SeedBusUser(ctx, *inv, "another", {"controller", "controller", "", "", ""}));
  EXPECT_EQ(must(BusUserHash(ctx, *inv, "controller")).first, hash) << "a seeded user is left as it is";
  EXPECT_TRUE(BusPasswordMatches("in-use", hash));

  std::ostringstream out;
  std::string text = must(controller::composeBusUsers(ctx, *inv, {bus}, out));
  EXPECT_EQ(out.str(),
            "the bus's user list leaves out 6 user(s) the vesk has minted no credential for: node.api, api.shop, "
            "node.new1, web.bus, enrol.new1, person.ada. Each is a user that cannot connect until one is issued\n");
  EXPECT_NE(text.find("{ user: \"controller\""), std::string::npos);
  EXPECT_NE(text.find("{ user: \"node.web\", password: \"$2b$10$"), std::string::npos);
  EXPECT_EQ(text.find(password), std::string::npos);
  EXPECT_TRUE(text.ends_with("}\n"));

  EXPECT_EQ(must(controller::composeBusUsers(ctx, *inv, {must(catalogue::ParseManifest(R"({"module": "x"})"))}, out)),
            "")
      << "only the machine that writes the list gets one";

  must(ForgetPerson(ctx, *inv, "ada"));
  EXPECT_TRUE(must(People(ctx, *inv)).empty());
  EXPECT_FALSE(RecordPerson(ctx, *inv, "", {"*"}));
  EXPECT_EQ(RecordPerson(ctx, *inv, "bob", {}).error().text(),
            "bob may call nothing, so there is no reason for them to reach the vesk. Name the tools, or `*` for an "
            "administrator");
  EXPECT_EQ(ForgetBusUsersOf(ctx, *inv, "").error().text(),
            "forgetting the bus users of no node would forget every user that has none");
  must(ForgetBusUsersOf(ctx, *inv, "web"));
  EXPECT_FALSE(must(BusUserHash(ctx, *inv, "node.web")).second);
  EXPECT_EQ(MintBusPassword(ctx, *inv, {"", "node", "", "", ""}).error().text(),
            "a bus user needs a username and a kind");
}

}  // namespace
}  // namespace vesk::inventory
