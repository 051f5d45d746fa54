// An inventory on a fresh migrated database of its own, for one test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "db/testdb.h"
#include "inventory/inventory.h"

namespace vesk::inventory {

using testsupport::must;

class InventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEEDS_POSTGRES();
    db = testsupport::TestDatabase::migrated("inventory");
    ASSERT_TRUE(db);
    inv = std::make_unique<Inventory>(db->open("inventory"));
  }
  void TearDown() override {
    if (inv) inv->Close();
  }

  Context ctx = Context::background();
  std::unique_ptr<testsupport::TestDatabase> db;
  std::unique_ptr<Inventory> inv;
};

}  // namespace vesk::inventory
