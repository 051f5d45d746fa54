// An inventory on a fresh migrated database of its own, for one test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "db/testdb.h"
#include "inventory/inventory.h"

namespace vesk::inventory {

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

  // The value of a Result, failing the test with its error when there is none.
  template <class T>
  static T must(Result<T> r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    if (!r) throw std::runtime_error(r.error().text());
    return std::move(*r);
  }
  static void must(Status s) {
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
    if (!s) throw std::runtime_error(s.error().text());
  }

  Context ctx = Context::background();
  std::unique_ptr<testsupport::TestDatabase> db;
  std::unique_ptr<Inventory> inv;
};

}  // namespace vesk::inventory
