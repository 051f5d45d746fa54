// tessik turns the grants its node is given into PostgreSQL login roles and
// databases, and takes login away from roles nothing asks for any more.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "interrupt.h"

namespace tessik {

// One sentence in the program's own words; causes are folded into the text.
struct Error {
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// Returns an error whose text is prefix, ": " and the cause's text.
Error wrap(const Error& cause, std::string_view prefix);

// Where the grants are and how to reach the PostgreSQL server to provision.
struct Settings {
  std::filesystem::path grants = "/var/lib/postgres/grants";
  std::string connection;  // libpq keyword/value or URI text; empty: libpq's defaults
};

// Reads GRANTS and VESK_PROVISION_POSTGRES; an unset or empty GRANTS keeps the default.
Settings settingsFromEnvironment();

// One consumer's entry in the grants manifest.
struct Contribution {
  std::string from;
  std::string node;
  std::string secret;               // path of the file holding the consumer's password
  std::optional<std::string> name;  // values.name, when it is a string
};

struct Manifest {
  std::string requirement;
  std::vector<Contribution> given;
};

// Decodes the text of a grants manifest. The error says what is wrong with it.
Result<Manifest> decodeManifest(const std::string& text);

// Returns the digest of the grants directory: the lower-case hexadecimal
// SHA-256 of the lines "<name>:<sha256 of content>\n" for every entry, in name
// order. A directory or entry that cannot be read is an error.
Result<std::string> given(const std::filesystem::path& grants);

// One provisioning run: ensures a role and a database for every consumer of
// the manifest in node order, then takes login away from unwanted "vesk_"
// roles. Progress lines go to out. The first error ends the run; what was done
// before it stays done. Triggering interrupt ends a run in progress.
Status run(const Settings& settings, Interrupt& interrupt, std::ostream& out);

// Computes the digest every period and runs whenever it differs from the one
// of the last successful run; failures go to err and are retried next time.
// Returns when interrupt is triggered.
void watch(const Settings& settings, Interrupt& interrupt, std::ostream& out, std::ostream& err,
           std::chrono::milliseconds period = std::chrono::seconds(10));

}  // namespace tessik
