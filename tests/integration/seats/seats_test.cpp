// Seats kept in the inventory: seeding, loading the registry, aliases and holdings.
#include <gtest/gtest.h>

#include "catalogue/seats.h"
#include "controller/stores.h"
#include "db/testdb.h"
#include "inventory/seats.h"

namespace vesk::inventory {
namespace {

using testsupport::EnvGuard;
using testsupport::TestDatabase;

// Several tests load seats into the registry of the process, so it is put back to the defaults
// after each one, even when an assertion ended the test early.
struct SeatsTest : ::testing::Test {
  void TearDown() override { catalogue::ResetSeats(); }
};

TEST_F(SeatsTest, SeedingTwiceAddsNothingTheSecondTime) {
  VESK_NEEDS_POSTGRES();
  auto db = TestDatabase::migrated("inventory");
  Inventory inv(db->open());
  Context ctx = Context::background();
  // The value returned is the number of rows added, not the number of seats given: 14 on an empty
  // table, then 0 because the names are already there.
  EXPECT_EQ(SeedSeats(ctx, inv, catalogue::DefaultSeats()).value(), 14);
  EXPECT_EQ(SeedSeats(ctx, inv, catalogue::DefaultSeats()).value(), 0);
  auto seats = Seats(ctx, inv).value();
  ASSERT_EQ(seats.size(), 14u);
  EXPECT_EQ(seats.front().Name, "git") << "rows come ordered by name";
  // The defaults have verb lists but the table does not keep them, so they are empty once read
  // back.
  for (const auto& s : seats) EXPECT_TRUE(s.Accepts.empty() && s.Emits.empty() && s.Serves.empty()) << s.Name;
}

// Opens the inventory twice, with the seat table empty and then filled, because opening is what
// loads the registry.
TEST_F(SeatsTest, OpeningTheInventoryLoadsStoredSeatsAndAliasesOrKeepsTheDefaults) {
  VESK_NEEDS_POSTGRES();
  auto db = TestDatabase::migrated("inventory");
  EnvGuard env;
  testsupport::pointStores(env, db.get());
  Context ctx = Context::background();

  // An empty seat table keeps the defaults, verb lists and all.
  ASSERT_TRUE(controller::openInventory(ctx));
  auto builder = catalogue::SeatNamed("vesk-build-machine");
  ASSERT_TRUE(builder);
  EXPECT_EQ(builder->Accepts, std::vector<std::string>{"build"});

  db->exec(
      "insert into seat (name, scope, delivers, decided) values "
      "('vesk-build-machine', 'vesk', '', 'd'), ('the-relay', 'site', 'relay', 'd2')");
  db->exec("insert into seat_alias (alias, seat) values ('old-relay', 'the-relay')");
  ASSERT_TRUE(controller::openInventory(ctx));
  // Stored seats replace the defaults and are not merged with them, so two rows leave two seats
  // rather than sixteen or so.
  EXPECT_EQ(catalogue::Seats().size(), 2u);
  builder = catalogue::SeatNamed("vesk-build-machine");
  ASSERT_TRUE(builder);
  EXPECT_TRUE(builder->Accepts.empty()) << "seats read from the table have no verb lists";
  auto relay = catalogue::SeatNamed("old-relay");
  ASSERT_TRUE(relay) << "a former name resolves";
  EXPECT_EQ(relay->Name, "the-relay");
  // Looking a seat up by what it delivers gives the current name, just as looking it up by a
  // former name does.
  EXPECT_EQ(catalogue::SeatDelivering("relay")->Name, "the-relay");
  EXPECT_FALSE(catalogue::SeatDelivering(""));
}

TEST_F(SeatsTest, HoldingsNameTheNodeAndItsSite) {
  VESK_NEEDS_POSTGRES();
  auto db = TestDatabase::migrated("inventory");
  Inventory inv(db->open());
  Context ctx = Context::background();
  ASSERT_TRUE(SeedSeats(ctx, inv, catalogue::DefaultSeats()));
  db->exec("insert into node (name, site) values ('a', 'home'), ('b', null)");
  db->exec("insert into module (name, manifest) values ('pg', '{}'), ('dns', '{}')");
  db->exec("insert into assignment (node, module) select id, 'pg' from node where name = 'a'");
  db->exec("insert into assignment (node, module) select id, 'dns' from node where name = 'b'");
  // This holding is written first but expected second below, so the test also shows that holdings
  // do not come back in the order they were inserted.
  db->exec(
      "insert into seat_holding (seat, scope, node, module) select 'vesk-store', 'vesk', id, 'pg' from node where name "
      "= 'a'");
  db->exec(
      "insert into seat_holding (seat, scope, node, module) select 'node-dns-resolver', 'node', id, 'dns' from node "
      "where name = 'b'");
  auto held = Holdings(ctx, inv).value();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0], (catalogue::Held{"node-dns-resolver", "node", "b", "dns", ""}));
  // The site is not stored with the holding; it comes from the node's row, so a holding follows
  // its node when the site changes.
  EXPECT_EQ(held[1], (catalogue::Held{"vesk-store", "vesk", "a", "pg", "home"}));
}

}  // namespace
}  // namespace vesk::inventory
