/*
 * Splits a schedule at whitespace into five parts and checks each, by position, against the range
 * of its field, then each comma-separated element within it. The first problem ends the check, and
 * its message gains the field's name on the way out. Nothing parsed is kept: the result only says
 * whether the text is acceptable.
 */
#include "catalogue/cron.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/text.h"

namespace vesk::catalogue {

namespace {

struct Field {
  const char* name;
  int64_t min;
  int64_t max;
};

// In the order the fields stand in a schedule, since CheckCron pairs parts and ranges by index.
// Day-of-week runs to 7 because cron takes both 0 and 7 as Sunday.
constexpr std::array<Field, 5> fields{{
    {"minute", 0, 59},
    {"hour", 0, 23},
    {"day-of-month", 1, 31},
    {"month", 1, 12},
    {"day-of-week", 0, 7},
}};

// Decimal digits only; a value too large to hold saturates, which every range refuses.
std::optional<int64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // From a billion on, further digits are dropped, so n stays below ten billion and cannot
    // overflow.
    if (n < 1'000'000'000) n = n * 10 + (c - '0');
  }
  return n;
}

Status checkElement(std::string_view element, const Field& f) {
  std::string_view base = element;
  // The step is cut off first: "10-30/5" leaves "10-30" to check as a range. "1/2/3" leaves "1/2",
  // which is then refused as not a number.
  if (auto slash = element.rfind('/'); slash != std::string_view::npos) {
    auto step = number(element.substr(slash + 1));
    if (!step || *step <= 0) return fail(errorf("step in {} is not a positive number", quote(element)));
    base = element.substr(0, slash);
  }
  if (base == "*") return {};
  // A minus sign counts as a dash, so "-5" is refused as a range with no start.
  if (auto dash = base.find('-'); dash != std::string_view::npos) {
    auto a = number(base.substr(0, dash));
    auto b = number(base.substr(dash + 1));
    if (!a || !b) return fail(errorf("range {} is not two numbers", quote(base)));
    if (*a < f.min || *b > f.max || *b < *a) {
      return fail(errorf("range {} is outside the allowed {}-{}", quote(base), f.min, f.max));
    }
    return {};
  }
  auto n = number(base);
  if (!n) return fail(errorf("{} is not a number", quote(base)));
  if (*n < f.min || *n > f.max) {
    return fail(errorf("{} is outside the allowed range {}-{}", quote(element), f.min, f.max));
  }
  return {};
}

Status checkField(std::string_view text, const Field& f) {
  if (text.empty()) return fail("is empty");
  std::size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    std::string_view element =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Catches a trailing comma too: "1," leaves an empty last element.
    if (element.empty()) return fail(errorf("{} has an empty element between commas", quote(text)));
    VESK_TRY(checkElement(element, f));
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

Status CheckCron(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) parts.push_back(s.substr(start, i - start));
  }
  if (parts.size() != fields.size()) {
    return fail(
        errorf("a schedule is a five-field cron expression (minute hour day-of-month month day-of-week), "
               "and this has {} field(s)",
               parts.size()));
  }
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (auto checked = checkField(parts[k], fields[k]); !checked) {
      return fail(wrap(checked.error(), "{} field", fields[k].name));
    }
  }
  return {};
}

}  // namespace vesk::catalogue
