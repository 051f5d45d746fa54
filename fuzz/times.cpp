// Durations (flags) and RFC 3339 times (messages, records): what reads must print and read back
// as the same value.
#include "base/text.h"
#include "fuzz/harness.h"

VESK_FUZZ_TARGET(times) {
  std::string_view s = vesk::fuzz::text(data, size);
  if (auto d = vesk::parseDuration(s)) {
    auto again = vesk::parseDuration(vesk::formatDuration(*d));
    if (!again || *again != *d) __builtin_trap();
  }
  if (auto t = vesk::parseTime(s)) {
    auto again = vesk::parseTime(vesk::formatTimeUTC(*t));
    if (!again || *again != *t) __builtin_trap();
  }
  (void)vesk::quote(s);
  (void)vesk::displayWidth(s);
  return 0;
}
