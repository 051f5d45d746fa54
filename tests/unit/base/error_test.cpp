/*
 * Checks that an error still matches the fixed error it started from after text is put before or
 * after it, and that the propagation macros hand a failure on with its text unchanged. The helpers
 * feed the macros: quarter runs half twice, while checkEven drops the number and keeps only the
 * outcome.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

const Error ErrThing = Error::fixed("no thing of that name");
const Error ErrOther = Error::fixed("no thing of that name");

Result<int> half(int n) {
  if (n % 2 != 0) return fail(errorf("{} is odd", n));
  return n / 2;
}

Result<int> quarter(int n) {
  VESK_ASSIGN_OR_RETURN(int h, half(n));
  // The second failure point: quarter(6) gets 3 from the first call and fails here with "3 is
  // odd".
  VESK_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

Status checkEven(int n) {
  VESK_TRY(half(n));
  return {};
}

TEST(Error, WrappingKeepsTheCauseReachableAndIdentityIsNotText) {
  Error e = wrap(wrap(ErrThing, "cannot show {}", "web1"), "node show");
  EXPECT_EQ(e.text(), "node show: cannot show web1: no thing of that name");
  EXPECT_TRUE(is(e, ErrThing));
  EXPECT_FALSE(is(e, ErrOther)) << "two fixed errors with one text are still two errors";
  EXPECT_FALSE(is(Error::make("no thing of that name"), ErrThing));

  Error after = wrapAfter(ErrThing, "\"web1\"");
  EXPECT_EQ(after.text(), "no thing of that name: \"web1\"");
  EXPECT_TRUE(is(after, ErrThing));
  EXPECT_EQ(join(after, Error::make("second")).text(), "no thing of that name: \"web1\"\nsecond");
}

TEST(Error, PropagationMacros) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().text(), "3 is odd");
  EXPECT_TRUE(checkEven(4).has_value());
  EXPECT_EQ(checkEven(5).error().text(), "5 is odd");
}

}  // namespace
}  // namespace vesk
