/*
 * Checks the JSON reader at its edges: how deep a document may nest, how a syntax error is
 * reported, and that rawMember returns a member's value as the exact bytes received, spacing and
 * number format included.
 */
#include "base/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

std::string nested(std::size_t levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(BoundedParse, RefusesNestingBeyondTheLimitBeforeAnythingRecurses) {
  EXPECT_TRUE(wire::parse(nested(wire::MaxDepth)));
  auto deep = wire::parse(nested(wire::MaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "it is nested deeper than 128 levels");
  // A hostile document far deeper than any stack: refused, not crashed.
  std::string hostile = R"({"profile":)" + nested(100000) + "}";
  EXPECT_FALSE(wire::parse(hostile));
  EXPECT_FALSE(wire::parseOrdered(hostile));
  std::string objects;
  // Two hundred objects, one inside the other, round the number 1: braces count towards the limit
  // just as brackets do.
  for (int i = 0; i < 200; ++i) objects += R"({"a":)";
  objects += "1" + std::string(200, '}');
  EXPECT_FALSE(wire::parse(objects));

  auto bad = wire::parse("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("it is not JSON: ")) << bad.error().text();
  EXPECT_EQ(wire::depthOf(*wire::parse(nested(40))), 40u);
  EXPECT_EQ(wire::depthOf(*wire::parse("7")), 0u);
}

// A name that differs only in case matches when the exact one is absent, and of two equal names
// the last wins. Brackets and escaped quotes inside a string do not end a value, and a missing
// member gives an empty string.
TEST(RawMember, GivesTheBytesAsReceived) {
  struct Case {
    std::string doc, key, want;
  } cases[] = {
      {R"({"result": {"price": 12, "currency": "EUR"}})", "result", R"({"price": 12, "currency": "EUR"})"},
      {R"({"a":1,"Result":[1.50, 1e3] ,"z":"}"})", "result", "[1.50, 1e3]"},
      {R"({"result":"x\"}]","b":2})", "result", R"("x\"}]")"},
      {R"({"RESULT":1,"result":2})", "result", "2"},  // the exact name wins
      {R"({"result":1,"result":true})", "result", "true"},
      {R"({"other":{"result":1}})", "result", ""},  // only members of the object itself
      {R"(  { "n" : null , "s":"{[" })", "n", "null"},
      {R"({})", "result", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(wire::parse(c.doc)) << c.doc;
    EXPECT_EQ(wire::rawMember(c.doc, c.key), c.want) << c.doc;
  }
}

}  // namespace
}  // namespace vesk
