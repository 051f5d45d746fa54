// Keeping a connection string's password out of every message about a connection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::store {

// The password of a libpq connection string (URL or keyword/value form) as written, as libpq
// reads it and percent-decoded, together with every piece of it that libpq may split off at
// "@", ":", "/" "?", "#", "and the other separators of a URL" and "=" and take for a host, port or database name.
// Empty when the string carries no password.
std::vector<std::string> passwordPieces(std::string_view conninfo);

// msg with every occurrence of the pieces replaced by "[hidden]": whole passwords and pieces of
// four or more bytes wherever they stand, shorter pieces where they stand apart from letters
// and digits (so "t" of "s3cr@t" goes from "t@db.invalid" and stays in "translate").
std::string redact(std::string msg, const std::vector<std::string>& pieces);

}  // namespace vesk::store
