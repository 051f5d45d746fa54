// The control plane's side of builds: build machines over the new bus, the clone URL of a
// repository on a seat, and the keeping of build results for serve.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "controller/stores.h"
#include "inventory/inventory.h"
#include "link/builds.h"
#include "link/serve.h"

namespace vesk::controller {

// Build machines over the new bus at address: it dials the bus and owns the connection, which
// Close closes.
Result<std::unique_ptr<link::Builders>> BuildsOverNATS(const std::string& address);

// The URL a build machine clones the repository from when it lives on the forge holding the
// seat: scheme://<the holder's name inside the vesk>:<port>/<repository>.git.
Result<std::string> clonedFromSeat(const Context& ctx, Stores& stores, const std::string& seat,
                                   const std::string& repository);

// Keeps build results in the inventory's build history: only those of builds this vesk asked
// for, and believed only from the broker accounts build machines were given.
class BuildKeeping : public link::Recorder, public link::Senders {
 public:
  explicit BuildKeeping(inventory::Inventory& inv) : inv_(inv) {}
  Status Built(const Context& ctx, const link::BuildResult& result) override;
  Result<bool> BuildMachine(const Context& ctx, const std::string& account) override;

 private:
  inventory::Inventory& inv_;
};

}  // namespace vesk::controller
