/*
 * Opens the stores a command works with and hands each one over only after it has answered. The
 * three open functions share one template, so help requests, waiting and failure are handled
 * alike. A command calls openStores, which opens the inventory alone; the Stores it gets back
 * opens the other two when they are first asked for.
 */
#include "controller/stores.h"

#include "base/flags.h"
#include "controller/cli.h"
#include "inventory/seats.h"

namespace vesk::controller {

namespace {

template <class T>
Result<std::unique_ptr<T>> openAndWait(const Context& ctx) {
  // A command asked only what it takes reaches no store.
  if (HelpOnly::active()) return fail(ErrHelp);
  VESK_ASSIGN_OR_RETURN(auto s, T::Open(ctx));
  if (auto r = s->store().Ready(ctx, kStoreWait, &warningsOf(ctx)); !r) {
    s->Close();
    return fail(r.error());
  }
  return s;
}

}  // namespace

Result<std::unique_ptr<inventory::Inventory>> openInventory(const Context& ctx) {
  VESK_ASSIGN_OR_RETURN(auto inv, openAndWait<inventory::Inventory>(ctx));
  inventory::loadSeatRegistry(ctx, *inv);
  return inv;
}
Result<std::unique_ptr<identity::Identity>> openIdentity(const Context& ctx) {
  return openAndWait<identity::Identity>(ctx);
}
Result<std::unique_ptr<licences::Licences>> openLicences(const Context& ctx) {
  return openAndWait<licences::Licences>(ctx);
}

Result<identity::Identity*> Stores::Identity(const Context& ctx) {
  if (!identity_) {
    // A failed open returns here with the pointer still null, so a later call tries again.
    VESK_ASSIGN_OR_RETURN(identity_, openIdentity(ctx));
  }
  return identity_.get();
}

Result<licences::Licences*> Stores::Licences(const Context& ctx) {
  if (!licences_) {
    VESK_ASSIGN_OR_RETURN(licences_, openLicences(ctx));
  }
  return licences_.get();
}

void Stores::Close() {
  // The pointers stay set, so after an explicit Close the destructor reaches the same stores
  // again.
  if (licences_) licences_->Close();
  if (identity_) identity_->Close();
  if (inventory_) inventory_->Close();
}

Result<std::unique_ptr<Stores>> openStores(const Context& ctx) {
  VESK_ASSIGN_OR_RETURN(auto inv, openInventory(ctx));
  return std::make_unique<Stores>(std::move(inv));
}

}  // namespace vesk::controller
