// The stores a command opens: the inventory always, identity and licences on first use, closed
// in reverse order on the way out.
#pragma once

#include <memory>

#include "identity/identity.h"
#include "inventory/inventory.h"
#include "licences/licences.h"

namespace vesk::controller {

// How long a command waits for a store to answer before giving up.
inline constexpr std::chrono::seconds kStoreWait{30};

// Each opens its store and waits for it; on failure the pool is closed and the error returned.
Result<std::unique_ptr<inventory::Inventory>> openInventory(const Context& ctx);
Result<std::unique_ptr<identity::Identity>> openIdentity(const Context& ctx);
Result<std::unique_ptr<licences::Licences>> openLicences(const Context& ctx);

class Stores {
 public:
  explicit Stores(std::unique_ptr<inventory::Inventory> inv) : inventory_(std::move(inv)) {}
  ~Stores() { Close(); }
  inventory::Inventory& Inventory() { return *inventory_; }
  // Opened the first time they are asked for, then kept for the rest of the command.
  Result<identity::Identity*> Identity(const Context& ctx);
  Result<licences::Licences*> Licences(const Context& ctx);
  // Closes whichever were opened: licences, then identity, then the inventory.
  void Close();

 private:
  std::unique_ptr<inventory::Inventory> inventory_;
  std::unique_ptr<identity::Identity> identity_;
  std::unique_ptr<licences::Licences> licences_;
};

Result<std::unique_ptr<Stores>> openStores(const Context& ctx);

}  // namespace vesk::controller
