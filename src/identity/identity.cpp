#include "identity/identity.h"

std::vector<vesk::store::EmbeddedFile> identityMigrationFiles();

namespace vesk::identity {

Result<std::vector<store::Migration>> Migrations() { return store::LoadMigrations(identityMigrationFiles(), "migrations"); }

Result<std::unique_ptr<Identity>> Identity::Open(const Context& ctx, std::ostream* warn) {
  VESK_ASSIGN_OR_RETURN(auto s, store::Store::Open(ctx, kContext, warn));
  return std::make_unique<Identity>(std::move(s));
}

}  // namespace vesk::identity
