/*
 * Reads database times from their epoch text with integer arithmetic, so no floating-point
 * rounding enters, and formats times as statement parameters.
 */
#include "inventory/epoch.h"

#include <charconv>

namespace vesk::inventory::detail {

std::optional<TimePoint> epochAt(const store::Rows& rows, int row, int col) {
  if (rows.isNull(row, col)) return std::nullopt;
  const std::string t = rows.text(row, col);
  std::string_view s = t;
  bool negative = !s.empty() && s.front() == '-';
  // The sign comes off first and is applied to seconds and fraction together: "-0.5" gives 0 s and
  // 500000 us, then minus half a second. Parsed with the seconds it would be lost, as -0 is 0.
  if (negative) s.remove_prefix(1);
  std::string_view whole = s.substr(0, s.find('.'));
  std::string_view frac = whole.size() < s.size() ? s.substr(whole.size() + 1) : std::string_view{};
  int64_t seconds = 0;
  auto [p, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  if (whole.empty() || ec != std::errc() || p != whole.data() + whole.size()) return std::nullopt;
  int64_t micros = 0;
  // Short fractions are padded with zeros; digits past the sixth are dropped unread.
  for (std::size_t i = 0; i < 6; ++i) {
    char c = i < frac.size() ? frac[i] : '0';
    if (c < '0' || c > '9') return std::nullopt;
    micros = micros * 10 + (c - '0');
  }
  auto d = std::chrono::seconds(seconds) + std::chrono::microseconds(micros);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(negative ? -d : d));
}

std::string timeParam(TimePoint t) { return formatTimeUTC(std::chrono::floor<std::chrono::microseconds>(t)); }

}  // namespace vesk::inventory::detail
