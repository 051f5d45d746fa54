/*
 * Exercises a table of seats and a table of former names that the catalogue keeps for the whole
 * process. Lookups such as SeatNamed and SeatDelivering take no table as an argument: they read
 * whatever UseSeats and UseAliases last put in force, and ResetSeats brings back the built-in
 * state. The fixture therefore resets around each test, and a test calls the setters before the
 * lookups it checks. HolderAmong adds two inputs of its own, the providers and the claims held,
 * and joins them with the seat that delivers a provision.
 */
#include "catalogue/seats.h"

#include <gtest/gtest.h>

namespace vesk::catalogue {
namespace {

// Every test starts and ends with the built-in seats and no aliases.
class SeatsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSeats(); }
  // Runs even when an ASSERT has ended the test early, so replaced seats never reach the next one.
  void TearDown() override { ResetSeats(); }
};

// Keeps the order of the seats, so comparing the names checks the order as well.
std::vector<std::string> namesOf(const std::vector<Seat>& seats) {
  std::vector<std::string> names;
  for (const auto& s : seats) names.push_back(s.Name);
  return names;
}

TEST_F(SeatsTest, DefaultsAreTheFourteenBuiltInSeatsInOrder) {
  auto seats = Seats();
  // The names are written out because the comparison with DefaultSeats() below would still pass if
  // both sides changed together.
  EXPECT_EQ(namesOf(seats),
            (std::vector<std::string>{"vesk-controller", "vesk-store", "vesk-broker", "the-artifact-store",
                                      "vesk-catalog", "npm-package-registry", "git", "vesk-build-machine",
                                      "node-dns-resolver", "node-intrusion-prevention", "node-packet-filter",
                                      "the-private-network", "node-resolver-config", "node-uplink"}));
  EXPECT_EQ(seats, DefaultSeats());
  EXPECT_EQ(seats[1], (Seat{"vesk-store", "vesk", "postgres-database", {}, {}, {}, "ulvert/hq ADR 0079"}));
  // This seat delivers nothing but has verbs, which is why SeatsWithAProtocol() returns it alone
  // further down.
  EXPECT_EQ(seats[7], (Seat{"vesk-build-machine", "vesk", "", {"build"}, {"built"}, {}, "ulvert/hq ADR 0121"}));
  EXPECT_EQ(seats[11].Scope, "node");
  EXPECT_EQ(seats[11].Decision, "ulvert/hq ADR 0110");
  EXPECT_EQ(seats[13].Decision, "ulvert/hq ADR 0117");
}

TEST_F(SeatsTest, LookupsResolveFormerNames) {
  EXPECT_EQ(SeatNamed("vesk-broker")->Delivers, "vesk-bus");
  EXPECT_FALSE(SeatNamed("the-bus"));

  // An alias may point at a seat that does not exist: it is stored and counted, but looking it up
  // finds nothing.
  UseAliases({{"the-bus", "vesk-broker"}, {"gone", "no-such-seat"}});
  auto seat = SeatNamed("the-bus");
  ASSERT_TRUE(seat);
  EXPECT_EQ(seat->Name, "vesk-broker");
  EXPECT_FALSE(SeatNamed("gone"));
  EXPECT_EQ(CurrentSeats()->aliases().size(), 2u);
}

TEST_F(SeatsTest, SeatDeliveringFindsTheFirstAndNothingForAnEmptyProvision) {
  EXPECT_EQ(SeatDelivering("postgres-database")->Name, "vesk-store");
  EXPECT_EQ(SeatDelivering("artifact-store")->Name, "the-artifact-store");
  // vesk-build-machine has an empty Delivers, so a bare equality test would wrongly return it
  // here.
  EXPECT_FALSE(SeatDelivering(""));
  // The search goes by what a seat delivers, so the seat named the-private-network is no match.
  EXPECT_FALSE(SeatDelivering("private-network"));

  UseSeats({{"first", "vesk", "git", {}, {}, {}, "x"}, {"second", "vesk", "git", {}, {}, {}, "y"}});
  EXPECT_EQ(SeatDelivering("git")->Name, "first");
}

TEST_F(SeatsTest, SeatNamesAreSortedAndJoined) {
  EXPECT_EQ(seatNames(),
            "git, node-dns-resolver, node-intrusion-prevention, node-packet-filter, node-resolver-config, "
            "node-uplink, npm-package-registry, the-artifact-store, the-private-network, vesk-broker, "
            "vesk-build-machine, vesk-catalog, vesk-controller, vesk-store");
}

TEST_F(SeatsTest, StoredSeatsReplaceTheDefaultsWithoutTheirVerbs) {
  EXPECT_EQ(namesOf(SeatsWithAProtocol()), std::vector<std::string>{"vesk-build-machine"});

  // Rows read from the seat table carry name, scope, delivers and decision only.
  UseSeats({{"vesk-build-machine", "vesk", "", {}, {}, {}, "ulvert/hq ADR 0121"},
            {"vesk-broker", "vesk", "vesk-bus", {}, {}, {}, "ulvert/hq ADR 0079"}});
  EXPECT_EQ(namesOf(Seats()), (std::vector<std::string>{"vesk-build-machine", "vesk-broker"}));
  EXPECT_TRUE(SeatsWithAProtocol().empty());
  // git is a built-in seat; finding it here would mean the stored rows had been merged with the
  // defaults.
  EXPECT_FALSE(SeatNamed("git"));

  // An empty table keeps what is in force.
  UseSeats({});
  EXPECT_EQ(Seats().size(), 2u);

  ResetSeats();
  EXPECT_EQ(Seats(), DefaultSeats());
}

TEST_F(SeatsTest, SeatsAndAliasesAreReplacedSeparately) {
  UseAliases({{"the-store", "vesk-store"}});
  UseSeats({{"vesk-store", "vesk", "postgres-database", {}, {}, {}, "d"}});
  EXPECT_EQ(SeatNamed("the-store")->Name, "vesk-store");
  // Unlike an empty seat list, an empty alias list does take effect and clears the aliases.
  UseAliases({});
  EXPECT_FALSE(SeatNamed("the-store"));
  EXPECT_EQ(SeatNamed("vesk-store")->Decision, "d");
}

TEST_F(SeatsTest, HolderAmongPicksTheProviderHoldingTheDeliveringSeat) {
  UseAliases({{"the-bus", "vesk-broker"}});
  std::vector<Provider> providers{{"n1", "n1.vesk", {}, "rabbit"}, {"n2", "n2.vesk", {}, "rabbit"}};

  struct Case {
    const char* name;
    std::string provision;
    std::vector<Held> held;
    std::optional<std::string> node;
  };
  // A claim counts only if its seat, scope, node and module all fit. In the third case n9 is not a
  // provider and is passed over, then n2 wins although n1 comes first among the providers: the
  // order of the claims decides.
  std::vector<Case> cases{
      {"held by the second", "vesk-bus", {{"vesk-broker", "vesk", "n2", "rabbit", ""}}, "n2"},
      {"held by a former name", "vesk-bus", {{"the-bus", "vesk", "n1", "rabbit", ""}}, "n1"},
      {"first matching claim wins",
       "vesk-bus",
       {{"vesk-broker", "vesk", "n9", "rabbit", ""},
        {"vesk-broker", "vesk", "n2", "rabbit", ""},
        {"vesk-broker", "vesk", "n1", "rabbit", ""}},
       "n2"},
      {"held at another scope", "vesk-bus", {{"vesk-broker", "node", "n1", "rabbit", ""}}, std::nullopt},
      {"held by another module", "vesk-bus", {{"vesk-broker", "vesk", "n1", "mosquitto", ""}}, std::nullopt},
      {"held by a non-provider", "vesk-bus", {{"vesk-broker", "vesk", "n3", "rabbit", ""}}, std::nullopt},
      {"another seat is held", "vesk-bus", {{"vesk-store", "vesk", "n1", "rabbit", ""}}, std::nullopt},
      {"no seat delivers it", "cache", {{"vesk-broker", "vesk", "n1", "rabbit", ""}}, std::nullopt},
      {"nothing held", "vesk-bus", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = HolderAmong(c.provision, providers, c.held);
    if (c.node) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->Node, *c.node) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name;
    }
  }
}

}  // namespace
}  // namespace vesk::catalogue
