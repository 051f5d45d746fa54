// Embedded migrations: loading them, deciding what runs, and running them under the migration
// lock, each in its own transaction together with its record row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/pg.h"

namespace vesk::store {

class Store;

// One file of an embedded migrations directory.
struct EmbeddedFile {
  std::string name;
  std::string_view bytes;
};

struct Migration {
  int Number = 0;
  std::string Name;
  std::string SQL;
  std::string Checksum;
};

struct Applied {
  int Number = 0;
  std::string Name;
  std::string Checksum;
};

// The migrations of a directory, ordered by number, or the first problem found.
Result<std::vector<Migration>> LoadMigrations(const std::vector<EmbeddedFile>& files, const std::string& dir);
// The files of a directory on disk (subdirectories skipped), for LoadMigrations.
Result<std::vector<EmbeddedFile>> filesIn(const std::string& dir, std::vector<std::string>& storage);
// The migrations still to run, or an error listing every disagreement.
Result<std::vector<Migration>> Pending(const std::vector<Migration>& migrations, const std::vector<Applied>& applied);

// The rows of the migration record ordered by number, creating the record when it is missing.
Result<std::vector<Applied>> AppliedMigrations(const Context& ctx, Store& s);
Result<std::vector<Applied>> AppliedMigrations(const Context& ctx, Conn& c);

// The key of the migration lock of every context's database.
inline constexpr int64_t kMigrationLock = 6845121074;

// The migrations applied by one run, and the error that stopped it, if any.
struct MigrateResult {
  std::vector<Migration> applied;
  std::optional<Error> error;
};
// Runs the pending migrations under the migration lock, each in its own transaction together
// with its record row.
MigrateResult Migrate(const Context& ctx, Store& s, const std::vector<Migration>& migrations);

}  // namespace vesk::store
