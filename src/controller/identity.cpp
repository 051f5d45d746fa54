// identity show: this control plane's signing key.
#include <ostream>

#include "base/text.h"
#include "controller/commands.h"
#include "controller/stores.h"

namespace vesk::controller {

Status identityCommand(Call& call) {
  if (call.args.size() != 1 || call.args[0] != "show") return fail("identity show");
  VESK_ASSIGN_OR_RETURN(auto id, openIdentity(call.ctx));
  auto key = id->Establish(call.ctx);
  // The store is closed before the result is looked at, so a failed Establish leaves it closed as
  // well.
  id->Close();
  if (!key) return fail(key.error());
  // Only the ID, the fingerprint and the creation time are written. The text below relies on the
  // key being the one that signs declarations.
  call.out << fmt::format("signing key   {}\nfingerprint   {}\ncreated       {}\n\n", key->ID, key->Fingerprint(),
                          formatTime(key->Created));
  call.out << "The public half of this travels in every enrolment token. A node believes a\n"
              "declaration because it carries a signature this key made (ulvert/hq ADR 0004).\n";
  return {};
}

}  // namespace vesk::controller
