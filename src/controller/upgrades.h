// What the control plane does when a module's current version moves (the upgrade policies and
// serve's follower of a catalogue), what a catalogue that asks to catch up is told again, and
// whether the vesk could move from the current bus to the new one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "broker/readiness.h"
#include "controller/sending.h"
#include "controller/stores.h"
#include "inventory/modules.h"
#include "link/serve.h"

namespace vesk::controller {

// "nothing"; "a"; "a and b"; "a, b and c".
std::string readableList(const std::vector<std::string>& names);

// The policy of the module as a sentence.
std::string sayUpgrade(const std::string& module, const inventory::Upgrade& upgrade);

// serve's upgrader and replayer: it acts on a module's move as the module's policy says, and lists
// the recorded builds for a catalogue that asks to catch up. What it does is written to Log, one
// line per call.
class Following : public link::Upgrader, public link::Replayer {
 public:
  Following(Stores& stores, std::function<void(const std::string&)> log) : stores_(stores), log_(std::move(log)) {}

  // With a wait, a one-at-a-time roll-out waits up to it for each machine's applied report on
  // what it was sent before the next is sent, and stops at a failed or refused report (or none).
  Duration Wait{};
  // How the wait passes the time between looks at the reports; sleeping when none is given. Inside
  // serve it must go on recording the reports it waits for.
  controller::Pause Pause;

  Status Upgraded(const Context& ctx, const std::string& module, const std::string& commit,
                  const std::string& previous) override;
  Result<std::vector<link::Announcement>> Announceable(const Context& ctx) override;

 private:
  Status oneAtATime(const Context& ctx, const std::string& module, const std::string& commit,
                    const std::vector<std::string>& nodes);
  Status send(const Context& ctx, const std::vector<std::string>& nodes);
  void logLines(const std::string& text);

  Stores& stores_;
  std::function<void(const std::string&)> log_;
};

// Where the artifact store is for whoever asks from outside any one machine: its holder's name in
// the vesk and its port when it is on the private network, else "127.0.0.1" and the port on the
// machine holding it, else empty.
Result<std::string> whereTheStoreIs(const Context& ctx, Stores& stores);

// What the move to the new bus would need, read from the environment, the new bus itself and the
// inventory.
Result<broker::Readiness> readinessOf(const Context& ctx, inventory::Inventory& inv);

}  // namespace vesk::controller
