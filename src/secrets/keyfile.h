// Files that hold keys and recovered secrets: written once, owner-only, never overwritten.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::secrets {

// Creates the file at path exclusively with permissions 0600 and writes exactly these bytes.
// An existing file is left untouched and fails with "<path> already exists; not overwriting
// it". A file that could not be written whole is removed again.
Status CreateSecretFile(const std::string& path, std::string_view bytes);

// Replaces the file at path (or creates it) with exactly these bytes, owner-only (0600) from
// the first byte on: the bytes go to a new file beside it, which then takes its place, so a
// failure leaves whatever was there before and no partly written file. Fails with "cannot
// write <path>: ..." naming the path given.
Status ReplaceOwnerOnlyFile(const std::string& path, std::string_view bytes);

// Writes an operator's private key text, followed by a line feed, to a new file (as
// CreateSecretFile).
Status WritePrivateKey(const std::string& path, std::string_view privateKey);

// The operator's private key text read from path, trimmed of surrounding white space. An
// empty path fails with "--key <file> names the operator's private key, written by `operator
// key make`".
Result<std::string> readPrivateKey(const std::string& path);

}  // namespace vesk::secrets
