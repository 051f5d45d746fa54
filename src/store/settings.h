// Where a context store's connection settings come from: VESK_STORE_<CONTEXT>, its _FILE and
// _PORT companions.
#pragma once

#include <ostream>
#include <string>

#include "base/error.h"

namespace vesk::store {

// The connection settings found for a context, and where they came from (never the value
// itself in any message: it may carry a password).
struct Settings {
  std::string conninfo;
  std::string source;
};

// Finds the connection settings of the context `name` in the environment. Warnings (an unfilled
// port placeholder) go to `warn`, standard error by default.
Result<Settings> settingsFor(const std::string& name, std::ostream* warn = nullptr);

// Whether name can name a context: lower-case letters and digits, starting with a letter.
bool usableContextName(const std::string& name);

}  // namespace vesk::store
