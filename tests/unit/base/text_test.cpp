/*
 * Fixes the exact text that quoting, durations, times and columns give, and what the two parsers
 * refuse. Durations and times must fit a signed 64-bit count of nanoseconds, so both parsers are
 * tried on either side of that limit, and their range errors repeat the input through quote. The
 * local time test changes TZ for the whole process and calls tzset after each change so that the
 * new zone takes effect.
 */
#include "base/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace vesk {
namespace {

using namespace std::chrono_literals;

TEST(Quote, EscapesLikeTheQuotedForm) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"web1", R"("web1")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\there", R"("tab\there")"},
      {"line\nfeed\r", R"("line\nfeed\r")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xc3", R"("\xc3")"},                    // a truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},            // an overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // a surrogate
      {"\xc2\x85", R"("\u0085")"},              // a C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},          // the line separator
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // supplementary private use
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(Duration, ParsesWhatFlagsTake) {
  struct Case {
    std::string in;
    Duration want;
  } ok[] = {
      {"90s", 90s},    {"5m", 5min},   {"1h", 1h},     {"1h30m", 90min}, {"500ms", 500ms}, {"0", 0s},
      {"1.5h", 90min}, {"2m0s", 2min}, {"10us", 10us}, {"-3s", -3s},     {"+4s", 4s},      {"1h0m0s", 1h},
  };
  for (const auto& c : ok) EXPECT_EQ(parseDuration(c.in).value(), c.want) << c.in;
  // A number needs a unit, even the last one in a chain as in "1h30"; only the plain 0 accepted
  // above goes without.
  for (std::string bad : {"", "5", "m", "1x", "1h30", "1..5s", "s5", "-", "1.s5"}) {
    auto r = parseDuration(bad);
    EXPECT_FALSE(r.has_value()) << bad;
  }
  EXPECT_EQ(parseDuration("7d").error().text(), R"(time: unknown unit "d" in duration "7d")");
}

TEST(Duration, RefusesWhatSixtyFourBitsOfNanosecondsCannotHold) {
  // A fraction of thousands of digits once became NaN, then the most negative duration.
  const std::string longFraction = "-0." + std::string(5000, '9') + "s";
  EXPECT_EQ(parseDuration(longFraction).value(), -1s);
  EXPECT_EQ(parseDuration("2562047h").value(), 2562047h);
  // The largest count of nanoseconds is a little over 2562047h47m16s, so 2562047h fits above,
  // while one hour more, or 48 minutes more, does not.
  for (const std::string& huge : std::vector<std::string>{"2562048h", "-2562048h", "9223372036854775808ns",
                                                          "1" + std::string(5000, '0') + "h", "2562047h48m"}) {
    auto r = parseDuration(huge);
    ASSERT_FALSE(r.has_value()) << huge;
    EXPECT_EQ(r.error().text(), fmt::format("time: duration {} is out of range", quote(huge)));
  }
}

TEST(Duration, PrintsCompactly) {
  struct Case {
    Duration in;
    std::string want;
  } cases[] = {
      {0s, "0s"},       {30s, "30s"},     {2min, "2m0s"}, {1h, "1h0m0s"}, {90min, "1h30m0s"},      {500ms, "500ms"},
      {1500ms, "1.5s"}, {48h, "48h0m0s"}, {181s, "3m1s"}, {-30s, "-30s"}, {250us, "250\xc2\xb5s"}, {7ns, "7ns"},
  };
  // From a second up, the units below the largest are written even when zero, so 2min gives
  // "2m0s"; under a second a single smaller unit is used.
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.want;
}

TEST(Time, RFC3339WithLocalOffsetAndFractionOnlyWhenNonZero) {
  setenv("TZ", "Europe/Amsterdam", 1);
  tzset();
  auto t = parseTime("2026-12-15T09:04:05Z").value();
  EXPECT_EQ(formatTime(t), "2026-12-15T10:04:05+01:00");
  EXPECT_EQ(formatTimeUTC(t), "2026-12-15T09:04:05Z");
  EXPECT_EQ(formatTime(t + 250ms), "2026-12-15T10:04:05.25+01:00");
  EXPECT_EQ(formatTime(parseTime("2026-07-01T12:00:00.000000001+02:00").value()),
            "2026-07-01T12:00:00.000000001+02:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(formatTime(t), "2026-12-15T09:04:05Z");
  unsetenv("TZ");
  tzset();
  for (std::string bad :
       {"2026-12-15", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-12-15T09:04:05", "2026-12-15T09:04:05.Z"})
    EXPECT_FALSE(parseTime(bad).has_value()) << bad;
}

TEST(Time, RefusesTimesOutsideWhatNanosecondsSince1970Hold) {
  // These are the two ends of the range, 2^63 - 1 nanoseconds after 1970 and 2^63 before it. The
  // first two refused times below lie one nanosecond further out.
  EXPECT_EQ(formatTimeUTC(parseTime("2262-04-11T23:47:16.854775807Z").value()), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(formatTimeUTC(parseTime("1677-09-21T00:12:43.145224192Z").value()), "1677-09-21T00:12:43.145224192Z");
  for (std::string far : {"2262-04-11T23:47:16.854775808Z", "1677-09-21T00:12:43.145224191Z", "1012-01-01T00:00:00Z",
                          "2263-01-01T00:00:00Z", "9999-12-31T23:59:59+01:00", "0000-01-01T00:00:00Z"}) {
    auto r = parseTime(far);
    ASSERT_FALSE(r.has_value()) << far;
    EXPECT_EQ(r.error().text(),
              fmt::format("{} is outside the times this can hold (1677-09-21 to 2262-04-11)", quote(far)));
  }
}

TEST(Columns, AlignsByDisplayWidthWithAtLeastTwoSpaces) {
  // The two characters in the last row take six bytes but four terminal columns, as wide as
  // "NAME", so two spaces follow them. The empty last cell leaves no trailing spaces.
  std::string got = columns(
      {{"NAME", "STATE", "SEEN"}, {"web1", "here", "now"}, {"\xe6\x97\xa5\xe6\x9c\xac", "out of touch 3m", ""}});
  EXPECT_EQ(got,
            "NAME  STATE            SEEN\n"
            "web1  here             now\n"
            "\xe6\x97\xa5\xe6\x9c\xac  out of touch 3m\n");
}

}  // namespace
}  // namespace vesk
