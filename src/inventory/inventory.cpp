/*
 * Loads the embedded schema migrations and opens the inventory's store, handing it to an Inventory
 * that owns it; a failed open returns the error instead.
 */
#include "inventory/inventory.h"

std::vector<vesk::store::EmbeddedFile> inventoryMigrationFiles();

namespace vesk::inventory {

Result<std::vector<store::Migration>> Migrations() {
  return store::LoadMigrations(inventoryMigrationFiles(), "migrations");
}

Result<std::unique_ptr<Inventory>> Inventory::Open(const Context& ctx, std::ostream* warn) {
  VESK_ASSIGN_OR_RETURN(auto s, store::Store::Open(ctx, kContext, warn));
  return std::make_unique<Inventory>(std::move(s));
}

}  // namespace vesk::inventory
