// The inventory schema's constraints behave, and a database carried forward through the
// migrations ends where a fresh one does.
#include <gtest/gtest.h>

#include "db/testdb.h"
#include "inventory/inventory.h"
#include "store/store.h"

namespace vesk::store {
namespace {

using testsupport::TestDatabase;

// The shape of a database: columns, constraints and indexes of the public schema.
std::string shapeOf(const TestDatabase& db) {
  return db
      .exec(
          "select string_agg(x, E'\\n' order by x) from ("
          " select format('col %s.%s %s %s %s', table_name, column_name, data_type, is_nullable, column_default) x"
          "   from information_schema.columns where table_schema = 'public'"
          " union all select format('con %s %s', conname, pg_get_constraintdef(oid)) from pg_constraint"
          "   where connamespace = 'public'::regnamespace"
          " union all select format('idx %s', indexdef) from pg_indexes where schemaname = 'public') s")
      .text(0, 0);
}

TEST(InventorySchema, CarriedForwardEndsLikeFreshAndTheSecretsGoAt0015) {
  VESK_NEEDS_POSTGRES();
  auto fresh = TestDatabase::migrated("inventory");
  auto carried = TestDatabase::empty();
  auto all = inventory::Migrations().value();
  auto s = carried->open();
  Context ctx = Context::background();
  std::vector<Migration> upTo14(all.begin(), all.begin() + 14);
  ASSERT_FALSE(Migrate(ctx, *s, upTo14).error);
  carried->exec("insert into node (name) values ('a'), ('b')");
  carried->exec(
      "insert into secret (name, consumer, provider, for_consumer, for_provider, consumer_key, provider_key) "
      "select 'db', c.id, p.id, 'x', 'y', 'k1', 'k2' from node c, node p where c.name = 'a' and p.name = 'b'");
  auto rest = Migrate(ctx, *s, all);
  ASSERT_FALSE(rest.error) << rest.error->text();
  EXPECT_EQ(rest.applied.size(), 29u);
  EXPECT_EQ(carried->exec("select count(*) from secret").text(0, 0), "0");
  EXPECT_EQ(carried->exec("select count(*) from node").text(0, 0), "2");
  s->Close();
  EXPECT_EQ(shapeOf(*carried), shapeOf(*fresh));
}

TEST(InventorySchema, ConstraintsThatBehave) {
  VESK_NEEDS_POSTGRES();
  auto db = TestDatabase::migrated("inventory");
  db->exec("insert into node (name) values ('a'), ('b')");
  db->exec("insert into module (name, manifest) values ('web', '{}'), ('db', '{}')");
  db->exec("insert into assignment (node, module) select id, 'web' from node where name = 'a'");
  db->exec("insert into settings (node, module, \"values\") values (null, 'web', '{}')");
  db->exec(
      "insert into port_assignment (node, module, wanted, machine) select id, 'web', 80, 20000 from node "
      "where name = 'a'");
  db->exec("update node set is_hub = true where name = 'a'");

  struct Case {
    std::string what, sql, state, constraint;
  } cases[] = {
      {"a second hub", "update node set is_hub = true where name = 'b'", "23505", "node_one_hub"},
      {"two whole-vesk layers for one module",
       "insert into settings (node, module, \"values\") values (null, 'web', '{}')", "23505", "settings_for_the_vesk"},
      {"a machine port held twice on one node",
       "insert into port_assignment (node, module, wanted, machine) select id, 'db', 5432, 20000 from node where "
       "name = 'a'",
       "23505", "port_assignment_node_machine_key"},
      {"deleting an assigned module", "delete from module where name = 'web'", "23503", "assignment_module_fkey"},
      {"two nodes of one name", "insert into node (name) values ('a')", "23505", "node_name_key"},
  };
  for (const auto& c : cases) {
    auto err = db->tryExec(c.sql);
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(sqlState(*err), c.state) << c.what;
    EXPECT_EQ(constraintOf(*err), c.constraint) << c.what;
  }
  // The same machine port on another node, and a node's own layer beside the whole vesk's, are fine.
  EXPECT_FALSE(
      db->tryExec("insert into port_assignment (node, module, wanted, machine) select id, 'db', 5432, 20000 "
                  "from node where name = 'b'"));
  EXPECT_FALSE(
      db->tryExec("insert into settings (node, module, \"values\") select id, 'web', '{}' from node where "
                  "name = 'a'"));
}

TEST(InventorySchema, DeletingANodeTakesWhatIsItsOwn) {
  VESK_NEEDS_POSTGRES();
  auto db = TestDatabase::migrated("inventory");
  db->exec("insert into node (name) values ('a'), ('b')");
  db->exec("insert into module (name, manifest) values ('web', '{}')");
  db->exec("insert into assignment (node, module) select id, 'web' from node");
  db->exec("insert into enrolment_token (node, secret, expires) select id, 'h-' || name, now() from node");
  db->exec("insert into node_report (node, outcome) select id, 'applied' from node");
  db->exec("insert into settings (node, module, \"values\") select id, 'web', '{}' from node where name = 'a'");
  db->exec("insert into settings (node, module, \"values\") values (null, 'web', '{}')");
  db->exec("insert into port_assignment (node, module, wanted, machine) select id, 'web', 80, 20000 from node");
  db->exec(
      "insert into module_secret (node, module, name, sealed, node_key) select id, 'web', 'k', 's', 'n' from node");
  db->exec(
      "insert into provision_pin (node, name, provider) select a.id, 'db', b.id from node a, node b "
      "where a.name = 'b' and b.name = 'a'");
  db->exec("delete from node where name = 'a'");
  for (const char* table : {"assignment", "enrolment_token", "node_report", "port_assignment", "module_secret"})
    EXPECT_EQ(db->exec(std::string("select count(*) from ") + table).text(0, 0), "1") << table;
  EXPECT_EQ(db->exec("select count(*) from settings").text(0, 0), "1") << "the whole-vesk layer stays";
  EXPECT_EQ(db->exec("select count(*) from provision_pin").text(0, 0), "0") << "a pin to the node goes with it";
}

}  // namespace
}  // namespace vesk::store
