// Must not compile: a Status dropped on the floor. The build of this file failing is the test.
#include "base/error.h"

namespace {
vesk::Status mayFail() { return vesk::fail("it failed"); }
vesk::Result<int> mayGive() { return 1; }
}  // namespace

void dropsThem() {
  mayFail();
  mayGive();
}
