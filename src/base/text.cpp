/*
 * Turns durations, times and bytes into text, and reads durations and times back. One UTF-8
 * decoder underlies both quoting and width counting; it reports bad bytes by a length of 0, on
 * which its callers step one byte ahead so that their loops end. Both parsers put the input
 * through quote when they fail, so control characters in it reach the message escaped. Column
 * layout relies on the width count rather than on string sizes, which would misalign text outside
 * ASCII.
 */
#include "base/text.h"

#include <time.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace vesk {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or length 0 when
// the bytes there are not valid UTF-8.
std::pair<char32_t, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // The lead byte gives the length, the first payload bits and the smallest code point that needs
  // that length. For 0xC3 0xA9, n is 2 and r starts at 3, then becomes (3 << 6) | 0x29 = 0xE9.
  std::size_t n;
  char32_t r, min;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    r = b & 0x1F;
    min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    r = b & 0x0F;
    min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    r = b & 0x07;
    min = 0x10000;
  } else return {0, 0};
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + n > s.size()) return {0, 0};
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (c & 0x3F);
  }
  // Overlong forms fall below min: 0xC0 0x80 decodes to 0, which is under 0x80. Surrogate halves
  // are refused too, since UTF-8 does not encode them.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, n};
}

// Decides what quote leaves as it stands; on false it writes an escape. Surrogates need no test
// here because decodeRune has already refused them.
bool printableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;  // C1 controls
  switch (r) {
    case 0xAD:
    case 0x2028:
    case 0x2029:
    case 0xFEFF:
    case 0xFFFE:
    case 0xFFFF: return false;
    default: break;
  }
  if (r >= 0x200B && r <= 0x200F) return false;  // zero-width and direction marks
  if (r >= 0x202A && r <= 0x202E) return false;  // embedding controls
  if (r >= 0x2060 && r <= 0x206F) return false;  // invisible operators
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;                // supplementary private use
  // The mask drops the plane and the lowest bit, so the last two code points of each plane match:
  // 0x1FFFE & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
  return true;
}

const char* hexDigits = "0123456789abcdef";

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    // A bad byte is escaped alone and decoding resumes at the next one, so valid text after it is
    // kept.
    if (n == 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hexDigits[b >> 4];
      out += hexDigits[b & 15];
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printableRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out += hexDigits[(r >> 4) & 15];
            out += hexDigits[r & 15];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += hexDigits[(r >> shift) & 15];
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += hexDigits[(r >> shift) & 15];
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

// Sums pairs of number and unit from left to right and applies the sign only at the end. For
// "1h30m" the loop adds 3600e9, then 30 * 60e9, giving 5400e9 ns.
Result<Duration> parseDuration(std::string_view s) {
  // s is consumed as parsing proceeds, so the error messages need this copy of the full input.
  const std::string original(s);
  auto invalid = [&] { return fail(errorf("time: invalid duration {}", quote(original))); };
  if (s.empty()) return invalid();
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare "0" may go without a unit. The test comes after the sign is removed, so "-0"
  // passes too.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    long double whole = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // Digits past the twentieth cannot change a count of nanoseconds; reading them all would
      // take the scale to infinity and the value to NaN.
      int places = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (places++ < 20) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        ++i;
        digits = true;
      }
    }
    if (!digits) return invalid();
    // The unit runs up to the next digit or dot, where another pair begins. Spaces are not skipped
    // but become part of the unit, so "1h 30m" fails on the unit "h ".
    std::size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double ns;
    if (unit == "ns") ns = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") ns = 1e3;
    else if (unit == "ms") ns = 1e6;
    else if (unit == "s") ns = 1e9;
    else if (unit == "m") ns = 60e9;
    else if (unit == "h") ns = 3600e9;
    else if (unit.empty()) return fail(errorf("time: missing unit in duration {}", quote(original)));
    else return fail(errorf("time: unknown unit {} in duration {}", quote(unit), quote(original)));
    // For "1.5h", whole is 1, frac is 5 and scale is 10, so this adds 1.5 * 3600e9.
    total += (whole + frac / scale) * ns;
    // 2^63 ns, about 292 years, is more than a duration holds.
    if (!(total <= 0x1p63L - 1)) return fail(errorf("time: duration {} is out of range", quote(original)));
    s.remove_prefix(u);
  }
  auto n = static_cast<int64_t>(std::llround(total));
  return Duration(negative ? -n : n);
}

std::string formatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign;
  // Negating the smallest int64_t would overflow, so n + 1 is negated instead and the 1 is added
  // back as unsigned, which yields 2^63 for that value.
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (n < 0) sign = "-";
  // Padding to the full number of digits keeps the place value: 1050 ns leaves v = 50 with 3
  // digits, which becomes "050" and then ".05".
  auto fraction = [](uint64_t v, int digits) {
    // v has `digits` decimal places; print without trailing zeros.
    std::string f = fmt::format("{:0{}}", v, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? std::string() : "." + f;
  };
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) return sign + fmt::format("{}ns", u);
    if (u < 1'000'000ULL) return sign + fmt::format("{}{}\xC2\xB5s", u / 1'000, fraction(u % 1'000, 3));
    return sign + fmt::format("{}{}ms", u / 1'000'000, fraction(u % 1'000'000, 6));
  }
  uint64_t secs = u / 1'000'000'000ULL;
  uint64_t rest = u % 1'000'000'000ULL;
  // The text grows from the seconds leftwards, and a larger unit appears only when it is not zero.
  // 5400 s gives "0s", then "30m0s" from 90 % 60, then "1h30m0s".
  std::string out = fmt::format("{}{}s", secs % 60, fraction(rest, 9));
  uint64_t mins = secs / 60;
  if (mins > 0) {
    out = fmt::format("{}m", mins % 60) + out;
    uint64_t hours = mins / 60;
    if (hours > 0) out = fmt::format("{}h", hours) + out;
  }
  return sign + out;
}

namespace {

std::string formatTimeWith(TimePoint t, bool utc) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 can leave a negative remainder. For -1
  // ns, secs is 0 and frac is -1; borrowing a second makes them -1 and 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tmv {};
  if (utc) gmtime_r(&tt, &tmv);
  else localtime_r(&tt, &tmv);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                                tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  if (frac != 0) {
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = utc ? 0 : tmv.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    // The sign is taken before off is made positive, so that the hours and minutes both print
    // without one. An offset of 19800 seconds gives "+05:30".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

}  // namespace

std::string formatTime(TimePoint t) { return formatTimeWith(t, false); }
std::string formatTimeUTC(TimePoint t) { return formatTimeWith(t, true); }

Result<TimePoint> parseTime(std::string_view s) {
  auto bad = [&] { return fail(errorf("{} is not a time in RFC 3339 form", quote(s))); };
  // Reads exactly len digits at pos and checks the bounds itself, so short input yields false.
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  // The shortest accepted form, "2026-12-15T10:04:05Z", has 20 characters. The size test must
  // stand before s[4], because the separators are read without a bounds check.
  if (!num(0, 4, Y) || s.size() < 20 || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) ||
      s[16] != ':' || !num(17, 2, sec))
    return bad();
  // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return bad();
  std::size_t i = 19;
  int64_t fracNs = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, without rounding. Shorter fractions are scaled
      // up afterwards: ".5" gives 5, then eight factors of 10 make it 500000000.
      if (digits < 9) fracNs = fracNs * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return bad();
    for (int k = digits; k < 9; ++k) fracNs *= 10;
  }
  long off = 0;
  // The zone is mandatory and must end the text, so trailing characters are refused in both forms.
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
    off = 0;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-') && i + 6 == s.size() && s[i + 3] == ':') {
    int oh, om;
    if (!num(i + 1, 2, oh) || !num(i + 4, 2, om)) return bad();
    // The offset is later subtracted to reach UTC: 10:04:05+01:00 becomes 09:04:05.
    off = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  using namespace std::chrono;
  // The range check above admits day 31 in every month; this one refuses dates such as February
  // 30.
  if (!year_month_day(year(Y), month(M), day(D)).ok()) return bad();
  auto days = sys_days(year_month_day(year(Y), month(M), day(D)));
  // Nanoseconds since 1970 in 64 bits reach from 1677-09-21 to 2262-04-11: anything outside
  // is refused, never wrapped around.
  const int64_t secs = int64_t{days.time_since_epoch().count()} * 86400 + h * 3600 + m * 60 + sec - off;
  // The product is formed in 128 bits because a year such as 9999 would overflow 64 bits before it
  // could be compared with the limits.
  const __int128 ns = static_cast<__int128>(secs) * 1'000'000'000 + fracNs;
  if (ns > std::numeric_limits<TimePoint::rep>::max() || ns < std::numeric_limits<TimePoint::rep>::min()) {
    return fail(errorf("{} is outside the times this can hold (1677-09-21 to 2262-04-11)", quote(s)));
  }
  return TimePoint(TimePoint::duration(static_cast<TimePoint::rep>(ns)));
}

std::size_t displayWidth(std::string_view s) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    // An invalid byte counts as one column.
    if (n == 0) {
      ++w;
      ++i;
      continue;
    }
    bool wide = (r >= 0x1100 && r <= 0x115F) || (r >= 0x2E80 && r <= 0xA4CF) || (r >= 0xAC00 && r <= 0xD7A3) ||
                (r >= 0xF900 && r <= 0xFAFF) || (r >= 0xFE30 && r <= 0xFE4F) || (r >= 0xFF00 && r <= 0xFF60) ||
                (r >= 0xFFE0 && r <= 0xFFE6) || (r >= 0x1F300 && r <= 0x1F64F) || (r >= 0x1F900 && r <= 0x1F9FF) ||
                (r >= 0x20000 && r <= 0x3FFFD);
    // Combining marks and zero-width characters add nothing: "e" followed by U+0301 takes one
    // column.
    bool zero = (r >= 0x300 && r <= 0x36F) || r == 0x200B || r == 0x200D;
    w += zero ? 0 : (wide ? 2 : 1);
    i += n;
  }
  return w;
}

std::string columns(const std::vector<std::vector<std::string>>& rows, std::size_t gap) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // The last cell of a row is left out, so a long final cell does not widen that column for rows
    // that continue past it.
    for (std::size_t c = 0; c + 1 < row.size(); ++c) {
      if (widths.size() <= c) widths.resize(c + 1, 0);
      widths[c] = std::max(widths[c], displayWidth(row[c]));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // With a gap of 2 and a widest cell of 3 columns, "a" is followed by 3 - 1 + 2 = 4 spaces.
      if (c + 1 < row.size()) line.append(widths[c] - displayWidth(row[c]) + gap, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string joinWords(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are taken as unsigned, since a negative char would index outside the digits.
  for (unsigned char b : bytes) {
    out += hexDigits[b >> 4];
    out += hexDigits[b & 15];
  }
  return out;
}

std::string formatLocal(TimePoint t, const char* layout) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  // strftime returns 0 when the result does not fit in the buffer, and the caller then gets an
  // empty string.
  std::size_t n = strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

}  // namespace vesk
