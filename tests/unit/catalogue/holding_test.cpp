// Whether a module can hold a seat, judged from its manifest against the registry.
#include "catalogue/holding.h"

#include <gtest/gtest.h>

namespace vesk::catalogue {
namespace {

TEST(CanHold, TheLastClaimOfTheSeatDecidesByScopeAndWhatTheSeatDelivers) {
  // the-bus is another name for vesk-broker. That seat wants its holder to provide vesk-bus;
  // node-uplink wants nothing, so a bare claim is enough for it.
  SeatRegistry seats(
      {{"vesk-broker", "vesk", "vesk-bus", {}, {}, {}, "d"}, {"node-uplink", "node", "", {}, {}, {}, "d"}},
      {{"the-bus", "vesk-broker"}});
  // A claim or provision without a scope is at node. The fifth row claims the seat at vesk and
  // then, by its other name, at node: the last one counts and is refused. In the last row the
  // claim is right but vesk-bus is provided at node, so CanHold refuses while ClaimsAtScope holds.
  struct Case {
    const char* manifest;
    const char* seat;
    const char* error;  // empty: it can
    bool atScope;       // whether its claim is at the seat's scope
  } cases[] = {
      {R"({"module": "bus", "provides": [{"name": "vesk-bus", "scope": "vesk"}],
           "claims": [{"name": "vesk-broker", "scope": "vesk"}]})",
       "vesk-broker", "", true},
      {R"({"module": "bus", "provides": [{"name": "vesk-bus", "scope": "vesk"}],
           "claims": [{"name": "the-bus", "scope": "vesk"}]})",
       "vesk-broker", "", true},
      {R"({"module": "up", "claims": [{"name": "node-uplink"}]})", "node-uplink", "", true},
      {R"({"module": "plain"})", "vesk-broker", "plain does not claim vesk-broker", false},
      {R"({"module": "bus", "provides": [{"name": "vesk-bus", "scope": "vesk"}],
           "claims": [{"name": "vesk-broker", "scope": "vesk"}, {"name": "the-bus"}]})",
       "vesk-broker", "bus claims vesk-broker at scope \"node\", and vesk-broker is a vesk seat", false},
      {R"({"module": "bus", "provides": ["vesk-bus"], "claims": [{"name": "vesk-broker", "scope": "vesk"}]})",
       "vesk-broker",
       "bus claims vesk-broker, whose holder answers for \"vesk-bus\", and bus does not provide \"vesk-bus\" at vesk "
       "scope",
       true},
  };
  for (const auto& c : cases) {
    auto m = DecodeManifest(c.manifest);
    ASSERT_TRUE(m) << m.error().text();
    Status s = CanHold(*m, *seats.named(c.seat), seats);
    EXPECT_EQ(s ? "" : s.error().text(), c.error) << c.manifest;
    // Compared apart from CanHold, because a claim at the right scope is not yet enough to hold
    // the seat.
    EXPECT_EQ(ClaimsAtScope(*m, *seats.named(c.seat), seats), c.atScope) << c.manifest;
  }
}

}  // namespace
}  // namespace vesk::catalogue
