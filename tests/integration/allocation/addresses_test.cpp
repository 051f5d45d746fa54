// Overlay addresses: walked up from the network, kept once recorded, the adopted tunnel's and the
// carried peers' addresses honoured, and never one address for two nodes.
#include <mutex>
#include <set>

#include "helpers.h"
#include "inventory/addresses.h"
#include "inventory/nodes.h"
#include "inventory/tunnels.h"

namespace vesk::inventory {
namespace {

class Addresses : public Allocation {
 protected:
  std::string node(const std::string& name) { return must(AddNode(ctx, *inv, name)).ID; }
};

TEST_F(Addresses, WalkedUpFromTheNetworkUntilTheRangeIsOutgrown) {
  std::string a = node("a"), b = node("b"), c = node("c"), d = node("d");
  EXPECT_EQ(must(AssignAddress(ctx, *inv, a, "10.40.0.0/30")), "10.40.0.1");
  EXPECT_EQ(must(AssignAddress(ctx, *inv, a, "10.40.0.0/30")), "10.40.0.1") << "asked again";
  EXPECT_EQ(must(AssignAddress(ctx, *inv, b, "10.40.0.0/30")), "10.40.0.2");
  EXPECT_EQ(must(AssignAddress(ctx, *inv, c, "10.40.0.0/30")), "10.40.0.3");
  EXPECT_EQ(errText(AssignAddress(ctx, *inv, d, "10.40.0.0/30")),
            "every address in 10.40.0.0/30 is taken, so d cannot be given one. The vesk has outgrown its range and "
            "renumbering it is a deliberate act");
  EXPECT_EQ(one("select count(*) from node where overlay_address is null"), "1");
  // A recorded address is kept whatever range is asked about later.
  EXPECT_EQ(must(AssignAddress(ctx, *inv, a, "10.99.0.0/16")), "10.40.0.1");
}

TEST_F(Addresses, AddressesOthersHoldAreSkipped) {
  std::string a = node("a"), b = node("b");
  must(SetPlace(ctx, *inv, "b", "", "", false, "10.40.0.1"));
  EXPECT_EQ(must(AssignAddress(ctx, *inv, a, "10.40.0.0/16")), "10.40.0.2");
  std::string v6 = node("v6");
  EXPECT_EQ(must(AssignAddress(ctx, *inv, v6, "fd00:40::/64")), "fd00:40::1");
}

TEST_F(Addresses, BadInputChangesNothing) {
  std::string a = node("a");
  EXPECT_EQ(errText(AssignAddress(ctx, *inv, a, "10.40.0.0")),
            "\"10.40.0.0\" is not a network the vesk can allocate from: \"10.40.0.0\" has no prefix length after a "
            "\"/\"");
  EXPECT_EQ(errText(AssignAddress(ctx, *inv, a, "10.40.0.300/16")),
            "\"10.40.0.300/16\" is not a network the vesk can allocate from: \"10.40.0.300\" is not an IPv4 address");
  EXPECT_EQ(errText(AssignAddress(ctx, *inv, a, "10.40.0.0/33")),
            "\"10.40.0.0/33\" is not a network the vesk can allocate from: the prefix length \"33\" is not a number "
            "from 0 to 32");
  EXPECT_EQ(errText(AssignAddress(ctx, *inv, "00000000-0000-0000-0000-000000000000", "10.40.0.0/16")),
            "no node of that name: 00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(one("select count(*) from node where overlay_address is not null"), "0");
}

TEST_F(Addresses, TheAdoptedTunnelAndItsCarriedPeersKeepTheirAddresses) {
  std::string hub = node("hub"), laptop = node("laptop"), other = node("other"), late = node("late");
  Tunnel t{"wg0",
           "wg-quick@wg0",
           "/etc/wireguard/wg0.conf",
           51820,
           0,
           "10.8.0.1/24",
           "10.8.0.0/24",
           "HUBKEY",
           {{"PEERKEY1", "10.8.0.2/32"}, {"PEERKEY2", "10.8.0.3/32"}},
           std::nullopt};
  must(SetPlace(ctx, *inv, "hub", "", "", true, ""));
  must(Rekey(ctx, *inv, hub, "", "HUBKEY", t));
  db->exec("update node set overlay_address = null where name = 'hub'");
  EXPECT_EQ(must(AssignAddress(ctx, *inv, hub, "10.8.0.0/24")), "10.8.0.1");

  // A node enrolling under a carried peer's key takes that peer's address.
  must(RecordOverlayKey(ctx, *inv, laptop, "PEERKEY2"));
  EXPECT_EQ(must(AssignAddress(ctx, *inv, laptop, "10.8.0.0/24")), "10.8.0.3");
  // Others walk past the tunnel and every carried peer.
  EXPECT_EQ(must(AssignAddress(ctx, *inv, other, "10.8.0.0/24")), "10.8.0.4");

  // A peer an operator named is refused to a node of another name.
  must(NamePeer(ctx, *inv, "10.8.0.2", "desk"));
  must(RecordOverlayKey(ctx, *inv, late, "PEERKEY1"));
  EXPECT_EQ(errText(AssignAddress(ctx, *inv, late, "10.8.0.0/24")),
            "the carried peer at 10.8.0.2 was named \"desk\", and \"late\" is enrolling under its key — enrol it as "
            "\"desk\", or rename the peer first (`overlay name`)");
  EXPECT_EQ(one("select count(*) from node where overlay_address is null"), "1");
}

TEST_F(Addresses, AnAdoptedTunnelWithABadAddressIsReported) {
  std::string hub = node("hub");
  db->exec(
      R"(update node set is_hub = true, tunnel = '{"interface": "wg0", "public_key": "K", "address": "nonsense"}')");
  EXPECT_EQ(errText(AssignAddress(ctx, *inv, hub, "10.8.0.0/24")),
            "the adopted tunnel's address \"nonsense\": \"nonsense\" has no prefix length after a \"/\"");
}

// Eight processes' worth of pools place eight nodes at once, and place one more node from all of
// them: every node gets its own address, and the shared node one address all of them agree on.
TEST_F(Addresses, ConcurrentPlacementsNeverShareAnAddress) {
  constexpr int kNodes = 8;
  std::vector<std::string> ids;
  for (int i = 0; i < kNodes; ++i) ids.push_back(node("n" + std::to_string(i)));
  std::string shared = node("shared");
  std::mutex mu;
  std::set<std::string> own, sharedSeen;
  std::vector<std::string> errors;
  together(kNodes, [&](int i) {
    auto mine = another();
    auto a = AssignAddress(ctx, *mine, ids[i], "10.40.0.0/16");
    auto s = AssignAddress(ctx, *mine, shared, "10.40.0.0/16");
    std::lock_guard lock(mu);
    if (a) own.insert(*a);
    else errors.push_back(a.error().text());
    if (s) sharedSeen.insert(*s);
    else errors.push_back(s.error().text());
    mine->Close();
  });
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(own.size(), std::size_t{kNodes});
  ASSERT_EQ(sharedSeen.size(), 1u);
  EXPECT_FALSE(own.contains(*sharedSeen.begin()));
  EXPECT_EQ(one("select count(distinct overlay_address) from node"), std::to_string(kNodes + 1));
}

}  // namespace
}  // namespace vesk::inventory
