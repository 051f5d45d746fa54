// migrate: brings each context's schema up to date, then registers the control plane's own
// modules and seeds the built-in seats.
#include <ostream>

#include "base/flags.h"
#include "controller/commands.h"
#include "controller/held.h"
#include "controller/stores.h"

namespace vesk::controller {

using namespace std::chrono_literals;

namespace {

template <class T>
Status migrateContext(const Context& ctx, const Held& h, std::ostream& out, std::vector<std::unique_ptr<T>>& keep) {
  // A command asked only what it takes reaches no store.
  if (HelpOnly::active()) return fail(ErrHelp);
  VESK_ASSIGN_OR_RETURN(auto migrations, h.migrations());
  VESK_ASSIGN_OR_RETURN(auto s, store::Store::Open(ctx, h.name));
  VESK_TRY(s->Ready(ctx, 60s, &warningsOf(ctx)));
  store::MigrateResult r = store::Migrate(ctx, *s, migrations);
  for (const auto& m : r.applied) out << fmt::format("{}: applied {:04}-{}\n", h.name, m.Number, m.Name);
  if (r.error) return fail(*r.error);
  if (r.applied.empty()) {
    VESK_ASSIGN_OR_RETURN(auto applied, store::AppliedMigrations(ctx, *s));
    out << fmt::format("{}: already up to date — {} migration(s)\n", h.name, applied.size());
  }
  out.flush();
  keep.push_back(std::move(s));
  return {};
}

}  // namespace

Status migrateCommand(Call& call) {
  std::vector<std::unique_ptr<store::Store>> opened;
  auto closeAll = [&] {
    for (auto it = opened.rbegin(); it != opened.rend(); ++it) (*it)->Close();
  };
  for (const Held& h : held()) {
    if (auto s = migrateContext(call.ctx, h, call.out, opened); !s) {
      closeAll();
      return s;
    }
  }
  auto inv = openInventory(call.ctx);
  if (!inv) {
    closeAll();
    return fail(inv.error());
  }
  Status s = registerProvided(call.ctx, **inv, call.out);
  (*inv)->Close();
  closeAll();
  return s;
}

}  // namespace vesk::controller
