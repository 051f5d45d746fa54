// Settings read from the environment: a value given directly or through a file named by the
// variable with "_FILE" appended, and a port override named by "_PORT" appended.
#pragma once

#include <iosfwd>
#include <string>

#include "base/error.h"

namespace vesk::envfile {

// The setting `name` from the environment or from the file `name`_FILE names.
Result<std::string> Value(const std::string& name);
// The port from `name`_PORT in plain decimal, or empty when none is to be applied. An unfilled
// placeholder such as "${PORT}" is ignored with a warning written to `warn` (standard error by
// default).
Result<std::string> Port(const std::string& name, std::ostream* warn = nullptr);
// Value(name) with the port of Port(name) put into it.
Result<std::string> Placed(const std::string& name, std::ostream* warn = nullptr);
// Puts a port into a URL, a host with or without a port, or a keyword/value connection string.
Result<std::string> WithPort(const std::string& value, const std::string& port);

// Reads a file whole; the error wraps the system's reason.
Result<std::string> readFile(const std::string& path);
// The environment variable, or empty when unset.
std::string getenvOr(const std::string& name);

}  // namespace vesk::envfile
