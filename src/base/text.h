// Text the system prints: quoted strings, durations, times and aligned columns.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk {

// The %q form: the text in double quotes, with backslash escapes for quotes, backslashes,
// control characters and bytes that are not UTF-8; printable characters stay as they are.
std::string quote(std::string_view s);

using Duration = std::chrono::nanoseconds;

// Parses a duration as flags take it: "90s", "5m", "1h30m", "500ms", "1.5h", "0".
// Units: ns, us (or µs), ms, s, m, h. A leading + or - is allowed.
Result<Duration> parseDuration(std::string_view s);
// Prints a duration compactly: "0s", "500ms", "30s", "2m0s", "1h0m0s", "1h30m0s", "1.5s".
std::string formatDuration(Duration d);

using TimePoint = std::chrono::system_clock::time_point;
// RFC 3339 in the local time zone ("2026-12-15T10:04:05+01:00", "Z" for UTC), with fractional
// seconds only when they are not zero (trailing zeros dropped).
std::string formatTime(TimePoint t);
// The same in UTC.
std::string formatTimeUTC(TimePoint t);
// The time in the local time zone as strftime writes it with the layout ("%Y-%m-%d %H:%M").
std::string formatLocal(TimePoint t, const char* layout);
// Parses an RFC 3339 time with an offset or "Z", fractional seconds optional.
Result<TimePoint> parseTime(std::string_view s);

// The number of terminal columns s takes (wide East Asian characters count two).
std::size_t displayWidth(std::string_view s);

// Aligned text columns: each row's cells padded to the widest cell of their column, columns
// separated by `gap` spaces; the last cell of a row is never padded. Every row ends in "\n".
std::string columns(const std::vector<std::vector<std::string>>& rows, std::size_t gap = 2);

// Leading and trailing white space removed (space, tab, CR, LF, VT, FF).
std::string_view trimSpace(std::string_view s);

// The items joined by sep: joinWords({"a", "b"}, ", ") is "a, b".
std::string joinWords(const std::vector<std::string>& items, std::string_view sep);

// Lower-case hexadecimal of bytes.
std::string hex(std::string_view bytes);

}  // namespace vesk
