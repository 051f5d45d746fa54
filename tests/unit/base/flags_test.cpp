/*
 * Runs a flag set over lists of arguments and checks the values, the words left over, the error
 * texts and the usage listing. NodeAdd declares the flags, and the tests read the results through
 * the pointers it got at declaration, once parse has filled them. parse stops at the first word
 * that is not a flag, while parseAround also takes flags that follow words.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Member order matters: members are initialised as declared, so err stands before fs, which is
// given its address, and the flag pointers come after the fs that makes them. Tests build a new
// one for each parse, so no value or listing carries over.
struct NodeAdd {
  std::ostringstream err;
  FlagSet fs{"node add", &err};
  bool* adopted = fs.boolean("adopted", false, "the machine is in use");
  std::string* name = fs.text("out", "operator.key", "where to write it");
  int64_t* n = fs.integer("n", 20, "how many to show");
  Duration* wait = fs.duration("wait", 0s, "how long to wait");
};

TEST(FlagSet, ParsesEveryWrittenForm) {
  NodeAdd f;
  ASSERT_TRUE(f.fs.parse(Args{"-adopted", "--out=x.key", "-n", "5", "--wait", "1h30m", "web1", "--n=9"}));
  EXPECT_TRUE(*f.adopted);
  EXPECT_EQ(*f.name, "x.key");
  EXPECT_EQ(*f.n, 5);
  EXPECT_EQ(*f.wait, 90min);
  EXPECT_EQ(f.fs.rest(), (Args{"web1", "--n=9"})) << "parsing stops at the first word that is not a flag";
  EXPECT_TRUE(f.fs.given("out"));
  EXPECT_FALSE(NodeAdd().fs.given("out"));

  NodeAdd g;
  // The "--" ends the flags and is dropped itself, so the "-n" after it stays a word instead of
  // asking for a number.
  ASSERT_TRUE(g.fs.parse(Args{"--adopted=false", "--", "-n"}));
  EXPECT_FALSE(*g.adopted);
  EXPECT_EQ(g.fs.rest(), Args{"-n"});
  NodeAdd h;
  ASSERT_TRUE(h.fs.parse(Args{"-adopted=true", "-", "x"}));
  EXPECT_TRUE(*h.adopted);
  EXPECT_EQ(h.fs.rest(), (Args{"-", "x"})) << "a lone dash is a word";
}

TEST(FlagSet, ErrorsAreReturnedAndTheListingGoesToTheErrorStream) {
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"-out"}, "flag needs an argument: -out"},
      {{"--adopted=maybe"}, R"(invalid boolean value "maybe" for -adopted: parse error)"},
      {{"-n", "lots"}, R"(invalid value "lots" for flag -n: parse error)"},
      {{"-wait=soon"}, R"(invalid value "soon" for flag -wait: parse error)"},
      {{"-wait=-2562048h"}, R"(invalid value "-2562048h" for flag -wait: value out of range)"},
      {{"-n", "9223372036854775808"}, R"(invalid value "9223372036854775808" for flag -n: value out of range)"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-h"}, "flag: help requested"},
      {{"--help"}, "flag: help requested"},
  };
  for (const auto& c : cases) {
    NodeAdd f;
    auto s = f.fs.parse(c.args);
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().text(), c.want);
    // Each failure, a call for help included, writes the same listing: flags sorted by name, not
    // in declaration order, with a default shown only when it is not false or zero.
    EXPECT_EQ(f.err.str(),
              "Usage of node add:\n"
              "  -adopted\n    \tthe machine is in use\n"
              "  -n int\n    \thow many to show (default 20)\n"
              "  -out string\n    \twhere to write it (default \"operator.key\")\n"
              "  -wait duration\n    \thow long to wait\n");
  }
  NodeAdd f;
  EXPECT_TRUE(is(f.fs.parse(Args{"-h"}), ErrHelp));
}

TEST(ParseAround, FlagsStandBeforeBetweenOrAfterTheWords) {
  for (Args args : {Args{"web1", "--adopted"}, Args{"--adopted", "web1"}, Args{"--adopted=true", "web1"},
                    Args{"web1", "-n", "3", "extra", "--adopted"}}) {
    NodeAdd f;
    auto words = parseAround(f.fs, args);
    ASSERT_TRUE(words) << args[0];
    EXPECT_EQ(words->front(), "web1");
    EXPECT_TRUE(*f.adopted);
  }
  NodeAdd f;
  EXPECT_EQ(parseAround(f.fs, Args{"a", "b", "-n", "4", "c"}).value(), (Args{"a", "b", "c"}));
  EXPECT_EQ(*f.n, 4);
  NodeAdd g;
  EXPECT_EQ(parseAround(g.fs, Args{"a", "--nope"}).error().text(), "flag provided but not defined: -nope");
}

}  // namespace
}  // namespace vesk
