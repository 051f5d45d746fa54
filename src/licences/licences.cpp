#include "licences/licences.h"

std::vector<vesk::store::EmbeddedFile> licencesMigrationFiles();

namespace vesk::licences {

Result<std::vector<store::Migration>> Migrations() {
  return store::LoadMigrations(licencesMigrationFiles(), "migrations");
}

Result<std::unique_ptr<Licences>> Licences::Open(const Context& ctx, std::ostream* warn) {
  VESK_ASSIGN_OR_RETURN(auto s, store::Store::Open(ctx, kContext, warn));
  return std::make_unique<Licences>(std::move(s));
}

}  // namespace vesk::licences
