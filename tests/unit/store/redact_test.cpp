// Taking a connection string's password out of messages.
#include <gtest/gtest.h>

#include "store/redact.h"

namespace vesk::store {
namespace {

// Each row passes the conninfo to passwordPieces and the message to redact, then compares the
// whole result, so hiding too much fails just as hiding too little does. In the first row the
// password s3cr@t breaks at its first @, which leaves t in front of the host. That one letter has
// to become [hidden], while the t in "not" and "translate" has to stay.
TEST(Redact, EveryPieceLibpqMaySplitOffGoesAndTheRestStays) {
  struct Case {
    std::string conninfo, message, want;
  } cases[] = {
      {"postgresql://app:s3cr@t@db.invalid/x", R"(could not translate host name "t@db.invalid" to address)",
       R"(could not translate host name "[hidden]@db.invalid" to address)"},
      {"postgresql://app:ab/cdef@db.invalid/x", R"(invalid integer value "ab" for connection option "port")",
       R"(invalid integer value "[hidden]" for connection option "port")"},
      {"postgresql://app:ab/cdef@db.invalid/x", R"(database "cdef@db.invalid/x" does not exist)",
       R"(database "[hidden]@db.invalid/x" does not exist)"},
      {"postgresql://app:s3cr%40t@db/x", "the password s3cr@t and s3cr%40t", "the password [hidden] and [hidden]"},
      {"postgresql://app@db/x?password=hunter22", "said hunter22", "said [hidden]"},
      {"host=db user=app password='a b\\'cdef'", "it was a b'cdef", "it was [hidden]"},
      {"host=db user=app password=Secret:Part", "Part of Secret", "[hidden] of [hidden]"},
      {"host=db user=app", "nothing to hide in db", "nothing to hide in db"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact(c.message, passwordPieces(c.conninfo)), c.want) << c.conninfo;
  }
}

}  // namespace
}  // namespace vesk::store
