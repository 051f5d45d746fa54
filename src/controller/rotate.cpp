// rotate <provision> [--consumer <machine>]: a new pair credential for every holder of a
// provision, sent to both ends in one act.
#include <algorithm>
#include <ostream>
#include <set>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/text.h"
#include "controller/commands.h"
#include "controller/holds.h"
#include "controller/sending.h"
#include "controller/stores.h"
#include "inventory/held_secrets.h"

namespace vesk::controller {

Status rotateCommand(Call& call) {
  FlagSet fs("rotate", &call.err);
  std::string* consumer = fs.text("consumer", "", "only this machine's credential, rather than every holder's");
  VESK_ASSIGN_OR_RETURN(auto words, parseAround(fs, call.args));
  if (words.size() != 1) return fail("rotate <provision> [--consumer <machine>]");
  const std::string& provision = words[0];
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  std::ostream& out = call.out;

  // Checked first so that a mistyped machine is reported as unknown, not as one that holds no
  // credential.
  if (!consumer->empty()) VESK_TRY(inventory::NodeByName(call.ctx, stores->Inventory(), *consumer));
  // An empty consumer asks for all the holders of the provision.
  VESK_ASSIGN_OR_RETURN(auto holders, inventory::HoldersOf(call.ctx, stores->Inventory(), provision, *consumer));
  if (holders.empty()) {
    if (!consumer->empty()) {
      return fail(
          errorf("{} holds no credential for {}, so there is nothing to rotate. `plan {}` says what it does hold",
                 *consumer, quote(provision), *consumer));
    }
    return fail(
        errorf("nothing in this vesk holds a credential for {}, so there is nothing to rotate", quote(provision)));
  }
  // A set, because machines repeat across pairs: one provider serving three consumers on other
  // machines gives four names, not six, so each is held and sent to once.
  std::set<std::string> told;
  for (const auto& h : holders) {
    told.insert(h.Consumer);
    told.insert(h.Provider);
  }
  const std::vector<std::string> machines(told.begin(), told.end());

  out << fmt::format("rotating {} for {} holder(s):\n", provision, holders.size());
  for (const auto& h : holders) {
    out << fmt::format("  {} on {}, from {}{}\n", h.ConsumerModule, h.Consumer, h.Provider,
                       h.Local.empty() ? "" : " (as " + h.Local + ")");
  }

  // Both ends of every pair are held from the discarding to the sending, so no other command
  // composes either of them meanwhile.
  VESK_ASSIGN_OR_RETURN(Holding holding, holdNodes(call.ctx, *stores, machines));
  Released released{holding.release};

  // Every holder's credential goes in one transaction: a refusal at any of them leaves them all.
  size_t at = 0;
  // Nothing has been sent at this point, so a failure leaves the machines and the vesk in
  // agreement. `at` receives the position of the holder that failed, for the message.
  if (Status s = inventory::RotateSecrets(holding.ctx, stores->Inventory(), holders, &at); !s) {
    // The index is clamped to the last holder in case it points past the end. `holders` is known
    // not to be empty here, so the subtraction cannot wrap round.
    const auto& h = holders[std::min(at, holders.size() - 1)];
    return fail(Error::withCause(
        fmt::format("rotating {} for {} on {} from {}: {}\n\nNo credential was discarded, so every machine keeps the "
                    "one it has. Run this again once the cause is fixed",
                    provision, h.ConsumerModule, h.Consumer, h.Provider, s.error().text()),
        s.error()));
  }

  out << "\nsending to both ends:\n";
  // The old credentials are already discarded, so a failure from here on cannot be answered with
  // "nothing changed", and the message says how to finish instead. `sendTo` calls `holdNodes` for
  // these same machines while this hold is still in force, and is given `holding.ctx` for it.
  if (Status s = sendTo(holding.ctx, *stores, machines, out); !s) {
    return fail(Error::withCause(
        fmt::format("{}\n\nThe old credentials are gone from the vesk and the new ones have not arrived. Nothing on "
                    "those machines has changed yet, so what is running keeps working until the provider next "
                    "applies. Fix the cause and run `push --behind`",
                    s.error().text()),
        s.error()));
  }
  // The two ends apply separately, so success here means that the declarations were sent, not that
  // the new credential is in use.
  out << fmt::format(
      "\n{} machine(s) told. Until both ends have applied, a consumer whose password changed cannot authenticate — "
      "`status` says who is still behind\n",
      machines.size());
  return {};
}

}  // namespace vesk::controller
