// broker show: where the broker is, and what a node checks there.
#include <ostream>

#include "base/text.h"
#include "broker/settings.h"
#include "controller/commands.h"

namespace vesk::controller {

// Answers `broker show` from the environment's settings: it prints the address and certificate
// fingerprint, or names the two variables to set when there are none, which still counts as
// success.
Status brokerCommand(Call& call) {
  if (call.args.size() != 1 || call.args[0] != "show") return fail("broker show");
  auto b = broker::FromEnvironment();
  if (!b) {
    // Being unconfigured is an ordinary answer here; any other error from reading the settings
    // ends the command with a failure.
    if (!is(b.error(), broker::ErrNotConfigured)) return fail(b.error());
    call.out << fmt::format("no broker configured. Set {} and {}.\n\n", broker::kAddressVariable,
                            broker::kCertificateVariable);
    call.out << "Until then tokens carry the signing key and the one-time secret, and say what they\n"
                "are missing. They cannot be used to join.\n";
    return {};
  }
  call.out << fmt::format("address       {}\nfingerprint   {}\n\n", b->Address, b->Fingerprint);
  call.out << "The fingerprint is computed from the certificate on disk, never configured. A\n"
              "node checks it before sending anything (ulvert/hq ADR 0004).\n";
  return {};
}

}  // namespace vesk::controller
