// Found tunnels and carried peers: what is recorded of a tunnel, which peers are carried, the
// names an operator gives them, and a node rekeying onto its tunnel.
#include "inventory/tunnels.h"
#include "helpers.h"
#include "inventory/nodes.h"

namespace vesk::inventory {
namespace {

// Builds a valid tunnel on which the tests vary one part. The initializer follows the field order
// of Tunnel, and the last value, At, is left empty here: a record read back has it set.
Tunnel found(std::vector<TunnelPeer> peers) {
  return Tunnel{"wg0",         "wg-quick@wg0", "/etc/wireguard/wg0.conf", 51820,       1420, "10.8.0.1/24",
                "10.8.0.0/24", "HUBKEY",       std::move(peers),          std::nullopt};
}

// Starts each test with one node, "hub", whose ID is what RecordTunnel, Rekey and
// RecordCarriedTunnel take. TunnelOf, CarriedTunnelOf and NamePeer are given plain names or
// addresses instead, so the tests use both forms side by side.
class Tunnels_ : public Allocation {
 protected:
  void SetUp() override {
    Allocation::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that call, so it has to be asked
    // about before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    hub = must(AddNode(ctx, *inv, "hub")).ID;
    must(SetPlace(ctx, *inv, "hub", "", "", true, ""));
  }
  std::string hub;
};

TEST_F(Tunnels_, OnlySingleHostsAreKeptAndRecordingAgainReplacesThem) {
  must(RecordTunnel(ctx, *inv, hub,
                    found({{"PEERKEY-ONE", "10.8.0.0/24"},          // a range: skipped
                           {"PEERKEY-TWO", "10.8.0.9/32"},          // a single host inside: kept
                           {"PEERKEY-THREE", "10.8.0.3"},           // a plain address: kept
                           {"PEERKEY-FOUR", "not an address"}})));  // skipped
  Tunnel t = must(TunnelOf(ctx, *inv, "hub"));
  // The order is not that of recording: TWO was handed in before THREE and comes back after it.
  EXPECT_EQ(t.Peers, (std::vector<TunnelPeer>{{"PEERKEY-THREE", "10.8.0.3"}, {"PEERKEY-TWO", "10.8.0.9"}}));
  EXPECT_EQ(t.Interface, "wg0");
  EXPECT_EQ(t.MTU, 1420);
  EXPECT_EQ(t.Address, "10.8.0.1/24");
  ASSERT_TRUE(t.At.has_value());
  EXPECT_EQ(one("select tunnel ? 'peers' from node where name = 'hub'"), "f") << "peers live in their own table";

  // A second recording replaces the peer list as a whole. Were it merged, the count below would be
  // 3 and not 1.
  must(RecordTunnel(ctx, *inv, hub, found({{"PEERKEY-FIVE", "10.8.0.5/32"}})));
  EXPECT_EQ(must(TunnelOf(ctx, *inv, "hub")).Peers, (std::vector<TunnelPeer>{{"PEERKEY-FIVE", "10.8.0.5"}}));
  EXPECT_EQ(one("select count(*) from tunnel_peer"), "1");
}

TEST_F(Tunnels_, RefusedTunnelsLeaveTheRecordAsItWas) {
  // A good record goes in first, so that a refusal which wrote anything would show as a
  // difference.
  must(RecordTunnel(ctx, *inv, hub, found({{"PEERKEY-TWO", "10.8.0.2/32"}})));
  const std::string before = one("select tunnel::text from node where name = 'hub'");
  struct Case {
    Tunnel tunnel;
    std::string error;
  };
  // Each copy departs from the valid tunnel in one respect, which ties the error to that respect.
  Tunnel blank = found({}), range = found({}), address = found({}), outside = found({}), twice = found({});
  // A single space counts as no interface name, even with the public key still present.
  blank.Interface = " ";
  range.Range = "10.8.0.0/40";
  address.Address = "10.8.0.1";
  outside.Peers = {{"PEERKEY-ONE", "10.8.0.4/32"}, {"OUTSIDEKEY1", "192.168.1.7/32"}};
  twice.Peers = {{"PEERKEY-ONE", "10.8.0.4/32"}, {"PEERKEY-TWO", "10.8.0.4"}};
  for (const Case& c : std::vector<Case>{
           {blank, "a found tunnel names its interface and its public key, and this names neither"},
           {range,
            "the found tunnel's range \"10.8.0.0/40\" is not a range: the prefix length \"40\" is not a number "
            "from 0 to 32"},
           {address,
            "the found tunnel's address \"10.8.0.1\" is not an address with a prefix: \"10.8.0.1\" has no "
            "prefix length after a \"/\""},
           {outside, "the found tunnel's peer OUTSIDEK… is routed at 192.168.1.7, outside the tunnel's 10.8.0.0/24"},
       }) {
    EXPECT_EQ(errText(RecordTunnel(ctx, *inv, hub, c.tunnel)), c.error);
  }
  // Kept out of the table because just the start of this message is compared; what follows the
  // colon is left open.
  auto dup = RecordTunnel(ctx, *inv, hub, twice);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(errText(dup).starts_with("recording the found tunnel's peer PEERKEY-…: ")) << errText(dup);
  // The duplicate is found while peers are being recorded, so these checks show that a recording
  // broken off midway leaves both the node's record and its peer rows untouched.
  EXPECT_EQ(one("select tunnel::text from node where name = 'hub'"), before);
  EXPECT_EQ(must(TunnelOf(ctx, *inv, "hub")).Peers, (std::vector<TunnelPeer>{{"PEERKEY-TWO", "10.8.0.2"}}));
}

TEST_F(Tunnels_, PeersAreCarriedOnlyOnceTheHubTakesTheTunnelOver) {
  std::string laptop = must(AddNode(ctx, *inv, "laptop")).ID;
  EXPECT_EQ(errText(TunnelOf(ctx, *inv, "laptop")), "that node presented no tunnel: laptop");
  EXPECT_EQ(errText(TunnelOf(ctx, *inv, "ghost")), "no node of that name: ghost");
  // Having no adopted tunnel is an ordinary answer with an empty Hub, not an error.
  EXPECT_TRUE(must(AdoptedTunnel(ctx, *inv)).Hub.empty());

  // The node's key differs from the tunnel's HUBKEY, which is what keeps the tunnel found but not
  // taken over until the rekey below.
  must(RecordOverlayKey(ctx, *inv, hub, "OTHERKEY"));
  must(RecordTunnel(ctx, *inv, hub, found({{"PEERKEY-ONE", "10.8.0.2/32"}, {"PEERKEY-TWO", "10.8.0.3/32"}})));
  Adopted a = must(AdoptedTunnel(ctx, *inv));
  EXPECT_EQ(a.Hub, "hub");
  EXPECT_FALSE(a.TakenOver);
  EXPECT_EQ(a.Tunnel.Peers.size(), 2u);
  EXPECT_TRUE(must(CarriedPeers(ctx, *inv)).empty()) << "the hub's key is not its tunnel's";
  EXPECT_TRUE(must(Tunnels(ctx, *inv)).empty());

  // The first key is the one the caller believes the node has now. The node holds OTHERKEY, so an
  // empty one is stale and is refused before anything changes.
  EXPECT_TRUE(is(Rekey(ctx, *inv, hub, "", "HUBKEY", found({})), ErrStaleRekey));
  EXPECT_EQ(errText(Rekey(ctx, *inv, hub, "OTHERKEY", "NOTTHETUNNELS", found({}))),
            "a rekey takes a tunnel over with the tunnel's own key, and this names another");
  EXPECT_EQ(one("select overlay_key from node where name = 'hub'"), "OTHERKEY");

  must(Rekey(ctx, *inv, hub, "OTHERKEY", "HUBKEY",
             found({{"PEERKEY-ONE", "10.8.0.2/32"}, {"PEERKEY-TWO", "10.8.0.3/32"}})));
  EXPECT_EQ(one("select host(overlay_address) from node where name = 'hub'"), "10.8.0.1");
  EXPECT_TRUE(must(AdoptedTunnel(ctx, *inv)).TakenOver);
  auto all = must(Tunnels(ctx, *inv));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.begin()->first, "hub");
  // This listing leaves the peers out; CarriedPeers is where they are read.
  EXPECT_TRUE(all.begin()->second.Tunnel.Peers.empty());

  must(RecordOverlayKey(ctx, *inv, laptop, "PEERKEY-TWO"));
  EXPECT_EQ(must(CarriedPeers(ctx, *inv)),
            (std::vector<CarriedPeer>{{"PEERKEY-ONE", "10.8.0.2", "", ""}, {"PEERKEY-TWO", "10.8.0.3", "laptop", ""}}));
}

TEST_F(Tunnels_, NamingACarriedPeer) {
  must(AddNode(ctx, *inv, "laptop"));
  std::string laptop = must(NodeByName(ctx, *inv, "laptop")).ID;
  // The hub has no overlay key yet, so the empty current key is right here. No RecordTunnel came
  // before, so the rekey itself stores the tunnel and its peers.
  must(Rekey(ctx, *inv, hub, "", "HUBKEY",
             found({{"PEERKEY-ONE", "10.8.0.2/32"}, {"PEERKEY-TWO", "10.8.0.3/32"}, {"PEERKEY-SIX", "10.8.0.6"}})));
  must(RecordOverlayKey(ctx, *inv, laptop, "PEERKEY-SIX"));
  must(NamePeer(ctx, *inv, "10.8.0.2", "desk"));
  must(NamePeer(ctx, *inv, "10.8.0.2", "desk"));  // the same name again
  struct Case {
    std::string address, name, error;
  };
  // "printer" is a free name, so its two refusals come from the address; in the other two cases
  // the address could be named and the name is what is refused.
  for (const Case& c : std::vector<Case>{
           {"10.8.0.3", "desk", "the carried peer at 10.8.0.2 is already named \"desk\" — one machine per name"},
           {"10.8.0.9", "printer", "no carried peer has the address 10.8.0.9 — `overlay show` lists them"},
           {"10.8.0.6", "printer", "the peer at 10.8.0.6 enrolled as \"laptop\" — its name is the node's now"},
           {"10.8.0.3", "hub", "\"hub\" is a node of this vesk — a carried peer cannot be named after one"},
       }) {
    EXPECT_EQ(errText(NamePeer(ctx, *inv, c.address, c.name)), c.error) << c.address << " " << c.name;
  }
  // Rows follow the addresses .2, .3, .6; sorted by key, SIX would stand before TWO.
  EXPECT_EQ(must(CarriedPeers(ctx, *inv)), (std::vector<CarriedPeer>{{"PEERKEY-ONE", "10.8.0.2", "", "desk"},
                                                                     {"PEERKEY-TWO", "10.8.0.3", "", ""},
                                                                     {"PEERKEY-SIX", "10.8.0.6", "laptop", ""}}));
}

TEST_F(Tunnels_, TheAccountOfCarryingIsKept) {
  EXPECT_FALSE(must(CarriedTunnelOf(ctx, *inv, "hub")).has_value());
  EXPECT_EQ(errText(CarriedTunnelOf(ctx, *inv, "ghost")), "no node of that name: ghost");
  Carried c{"wg0", 51820, "10.8.0.0/24", 3, "taken", "", "/var/lib/vesk/wg0.conf.found", std::nullopt};
  must(RecordCarriedTunnel(ctx, *inv, hub, c));
  auto back = must(CarriedTunnelOf(ctx, *inv, "hub"));
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(back->At.has_value());
  // The time is set by recording and cannot be predicted, so it is cleared to let the comparison
  // cover all the other fields.
  back->At.reset();
  EXPECT_EQ(*back, c);
  // Leaving the key out loses nothing: the comparison above already showed the note reading back
  // as empty.
  EXPECT_EQ(one("select tunnel_carried ? 'note' from node where name = 'hub'"), "f") << "an empty note is left out";
  EXPECT_EQ(errText(RecordCarriedTunnel(ctx, *inv, "00000000-0000-0000-0000-000000000000", c)),
            "no node of that name: 00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace vesk::inventory
