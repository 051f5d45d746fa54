// What `version` prints: the version this binary was built as and the commit it was built from.
#include <string>

#include "controller/cli.h"
#include "vesk_commit.h"

#ifndef VESK_VERSION
#define VESK_VERSION ""
#endif

namespace vesk::controller {

std::string versionText() {
  const std::string version = VESK_VERSION, commit = VESK_COMMIT;
  if (commit.empty()) return version.empty() ? "development build" : version;
  return (version.empty() ? "development build" : version) + ", built from commit " + commit;
}

}  // namespace vesk::controller
