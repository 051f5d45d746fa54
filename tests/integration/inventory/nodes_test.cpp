// Node records in the inventory: adding, reading, accounts, domains, what a node reports about
// itself, its keys and its place on the overlay.
#include "inventory/nodes.h"
#include "fixture.h"

namespace vesk::inventory {
namespace {

using NodeRecords = InventoryTest;

// Drives the node functions of the inventory against a migrated database of the test's own.
// Settings made about a node, such as its account, domain and place, address it by name; what a
// node reports about itself is recorded under the ID that AddNode returned. Things not yet said
// come back as an empty string or an empty optional, while an unknown node is an error, and the
// tests keep these two apart. Where a returned value cannot tell null from empty, the column is
// read by SQL.
TEST_F(NodeRecords, AddingTrimsRefusesNoNameAndTakenNamesAndRecordsAdoption) {
  Node web = must(AddNodeAs(ctx, *inv, "  web1 ", true));
  EXPECT_EQ(web.Name, "web1");
  EXPECT_EQ(web.ID.size(), 36u);
  EXPECT_TRUE(web.Adopted);
  // The adoption time goes with the flag: set for a node added as adopted, absent for db1 below.
  ASSERT_TRUE(web.AdoptedSince);
  EXPECT_FALSE(web.LastSeen);

  Node db1 = must(AddNode(ctx, *inv, "db1"));
  EXPECT_FALSE(db1.Adopted);
  EXPECT_FALSE(db1.AdoptedSince);

  // Trimming comes before the check, so white space alone counts as no name.
  auto empty = AddNode(ctx, *inv, " \t");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "a node needs a name: it is how a token is issued for it");

  // Collides with the first node although that one was given as "  web1 ", because the trimmed
  // name is what was stored.
  auto taken = AddNode(ctx, *inv, "web1");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(is(taken.error(), ErrNameTaken));
  EXPECT_EQ(taken.error().text(), "a node of that name already exists: web1");

  auto missing = NodeByName(ctx, *inv, "web9");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrNoSuchNode));
  EXPECT_EQ(missing.error().text(), "no node of that name: web9");

  // Ordered by creation, then by name.
  db->exec("update node set created = now() - interval '1 day' where name = 'db1'");
  // db1 was moved back a day and this node is the newest. By name alone "a-late" would come first;
  // by creation it comes last.
  must(AddNode(ctx, *inv, "a-late"));
  std::vector<std::string> names;
  for (const auto& n : must(Nodes(ctx, *inv))) names.push_back(n.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"db1", "web1", "a-late"}));
  EXPECT_EQ(must(NodeByName(ctx, *inv, "web1")).ID, web.ID);
}

TEST_F(NodeRecords, AccountAndPublicDomain) {
  must(AddNode(ctx, *inv, "web1"));
  EXPECT_EQ(must(NodeByName(ctx, *inv, "web1")).Home(), "");
  // An empty home directory means the usual one: Home() builds "/home/ada" from the account. With
  // no account at all it returns an empty string, as the line above shows.
  must(SetAccount(ctx, *inv, "web1", "ada", ""));
  EXPECT_EQ(must(NodeByName(ctx, *inv, "web1")).Home(), "/home/ada");
  must(SetAccount(ctx, *inv, "web1", "ada", "/srv/ada"));
  Node n = must(NodeByName(ctx, *inv, "web1"));
  EXPECT_EQ(n.Account, "ada");
  EXPECT_EQ(n.Home(), "/srv/ada");
  EXPECT_TRUE(is(SetAccount(ctx, *inv, "web9", "ada", "").error(), ErrNoSuchNode));

  EXPECT_EQ(must(PublicDomainOf(ctx, *inv, "web1")), "");
  must(SetPublicDomain(ctx, *inv, "web1", " example.org\n"));
  EXPECT_EQ(must(PublicDomainOf(ctx, *inv, "web1")), "example.org");
  // A blank domain clears the setting, and the column goes back to null instead of holding an
  // empty string.
  must(SetPublicDomain(ctx, *inv, "web1", "  "));
  EXPECT_EQ(db->exec("select public_domain is null from node where name = 'web1'").text(0, 0), "t");
  EXPECT_TRUE(is(SetPublicDomain(ctx, *inv, "web9", "x.org").error(), ErrNoSuchNode));
  EXPECT_TRUE(is(PublicDomainOf(ctx, *inv, "web9").error(), ErrNoSuchNode));
}

TEST_F(NodeRecords, ProfileTellsNeverSaidFromSaidNothing) {
  Node n = must(AddNode(ctx, *inv, "web1"));
  // Profile returns an optional, empty until the node has sent a capability list. ProfileOf
  // reduces that to a set of names and so cannot tell "never said" from "has none".
  EXPECT_FALSE(must(Profile(ctx, *inv, "web1")).has_value());
  EXPECT_TRUE(must(ProfileOf(ctx, *inv, "web1")).empty());

  must(RecordProfile(ctx, *inv, n.ID, R"({"host": "x"})"));
  EXPECT_FALSE(must(Profile(ctx, *inv, "web1")).has_value()) << "a profile without a capability list";
  EXPECT_TRUE(must(NodeByName(ctx, *inv, "web1")).LastSeen.has_value()) << "a profile is a node speaking";

  // An empty list is an answer: the optional now has a value, and that value is empty.
  must(RecordProfile(ctx, *inv, n.ID, R"({"capabilities": []})"));
  auto none = must(Profile(ctx, *inv, "web1"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Replaces the earlier profile. Field names are read in either case, "name" or "Name". The
  // absent gpu stays in Profile with Present false but is left out of ProfileOf.
  must(RecordProfile(ctx, *inv, n.ID,
                     R"({"capabilities": [{"name": "docker", "present": true, "detail": "24.0"},
                                          {"Name": "gpu", "Present": false}], "kernel": "6.1"})"));
  auto caps = must(Profile(ctx, *inv, "web1"));
  ASSERT_TRUE(caps && caps->size() == 2);
  EXPECT_EQ((*caps)[0].Name, "docker");
  EXPECT_EQ((*caps)[0].Detail, "24.0");
  EXPECT_EQ((*caps)[1].Name, "gpu");
  EXPECT_FALSE((*caps)[1].Present);
  EXPECT_EQ(must(ProfileOf(ctx, *inv, "web1")), std::set<std::string>{"docker"});
  EXPECT_EQ(db->exec("select profile->>'kernel' from node").text(0, 0), "6.1") << "the rest is kept";

  // Valid JSON, but an array: a profile must be an object.
  EXPECT_FALSE(RecordProfile(ctx, *inv, n.ID, "[1, 2]"));
  EXPECT_TRUE(is(Profile(ctx, *inv, "web9").error(), ErrNoSuchNode));
}

TEST_F(NodeRecords, OwnedListsAndKeys) {
  Node n = must(AddNode(ctx, *inv, "web1"));
  EXPECT_FALSE(must(Owned(ctx, *inv, n.ID)).has_value());
  must(RecordOwned(ctx, *inv, n.ID, {"file:/etc/a", "unit:b"}));
  auto owned = must(Owned(ctx, *inv, n.ID));
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->IDs, (std::vector<std::string>{"file:/etc/a", "unit:b"}));
  EXPECT_NE(owned->Reported, TimePoint{});
  // Looked up by ID, and the error puts that ID where a name would stand. An unknown node is an
  // error; a known one that has not reported is an empty optional.
  auto nobody = Owned(ctx, *inv, "00000000-0000-0000-0000-000000000000");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().text(), "no node of that name: 00000000-0000-0000-0000-000000000000");

  EXPECT_EQ(must(SealingKeyOf(ctx, *inv, "web1")), "");
  must(RecordSealingKey(ctx, *inv, n.ID, "c2VhbGluZw=="));
  // Succeeds without writing, so a node that sends no sealing key does not lose the one it had.
  must(RecordSealingKey(ctx, *inv, n.ID, ""));
  EXPECT_EQ(must(SealingKeyOf(ctx, *inv, "web1")), "c2VhbGluZw==") << "an empty key changes nothing";
  EXPECT_TRUE(is(SealingKeyOf(ctx, *inv, "web9").error(), ErrNoSuchNode));

  // The overlay key is stricter than the sealing key: white space alone is refused instead of
  // ignored.
  auto blank = RecordOverlayKey(ctx, *inv, n.ID, " \n");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "a node reported an empty overlay key");
  must(RecordOverlayKey(ctx, *inv, n.ID, "b3ZlcmxheQ==\n"));
}

TEST_F(NodeRecords, WhatANodeSaysOfItselfNeedsANodeTheVeskKnows) {
  must(AddNode(ctx, *inv, "web1"));
  const std::string nobody = "00000000-0000-0000-0000-000000000000";
  // The calls run here, while the array is filled; the loop only inspects the results.
  // RecordSealingKey appears twice because an empty key writes nothing, so that path must still
  // find out whether the node exists. web1 is present so that the table is not empty when they
  // run.
  const Status said[] = {
      Seen(ctx, *inv, nobody),
      RecordProfile(ctx, *inv, nobody, "{}"),
      RecordOwned(ctx, *inv, nobody, {"unit:a"}),
      RecordSealingKey(ctx, *inv, nobody, "c2VhbGluZw=="),
      RecordSealingKey(ctx, *inv, nobody, ""),
      RecordOverlayKey(ctx, *inv, nobody, "a2V5"),
  };
  for (const Status& s : said) {
    ASSERT_FALSE(s) << "an update that finds no node is not a success";
    EXPECT_TRUE(is(s.error(), ErrNoSuchNode));
    EXPECT_EQ(s.error().text(), "no node of that name: " + nobody);
  }
}

TEST_F(NodeRecords, NamesSortByTheirBytesWhateverTheServersLocale) {
  // In en_US (the test server's locale) these sort "alpha", "beta", "Zed"; byte order puts
  // capitals first and "_" after them.
  for (const char* n : {"beta", "_under", "alpha", "Zed"}) must(AddNode(ctx, *inv, n));
  std::vector<std::string> names;
  for (const Overlay& o : must(Overlays(ctx, *inv))) names.push_back(o.Name);
  // In ASCII "Z" is 0x5A, "_" is 0x5F and "a" is 0x61, which gives this order.
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "_under", "alpha", "beta"}));
  // Gives the nodes one creation time, so that Nodes, which sorts by creation first, has to fall
  // back on the name.
  db->exec("update node set created = '2000-01-01'");
  names.clear();
  for (const Node& n : must(Nodes(ctx, *inv))) names.push_back(n.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "_under", "alpha", "beta"}));
}

TEST_F(NodeRecords, PlacesOnTheOverlay) {
  Node hub = must(AddNode(ctx, *inv, "hub"));
  must(AddNode(ctx, *inv, "edge"));
  must(RecordOverlayKey(ctx, *inv, hub.ID, "a2V5"));
  must(SetPlace(ctx, *inv, "hub", "hub.example:51820", "home", true, "10.77.0.1"));
  // Empty endpoint and site and a blank address are stored as null, which the query below checks
  // because the returned strings would be empty either way.
  must(SetPlace(ctx, *inv, "edge", "", "", false, " "));

  // Sorted by name, so edge comes before hub although hub was added first.
  auto all = must(Overlays(ctx, *inv));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Name, "edge");
  EXPECT_EQ(all[0].Address, "");
  // edge has neither an overlay key nor an endpoint; hub has both and counts as reachable.
  EXPECT_FALSE(all[0].Reachable());
  EXPECT_EQ(db->exec("select endpoint is null and site is null and overlay_address is null from node "
                     "where name = 'edge'")
                .text(0, 0),
            "t");
  EXPECT_EQ(all[1].Name, "hub");
  EXPECT_EQ(all[1].Node, hub.ID);
  EXPECT_EQ(all[1].Key, "a2V5");
  EXPECT_EQ(all[1].Endpoint, "hub.example:51820");
  EXPECT_EQ(all[1].Site, "home");
  EXPECT_TRUE(all[1].Hub);
  EXPECT_EQ(all[1].Address, "10.77.0.1") << "without its prefix length";
  EXPECT_TRUE(all[1].Reachable());

  EXPECT_FALSE(SetPlace(ctx, *inv, "edge", "", "", false, "not-an-address"));
  // Refused because the node "hub" already holds the role. The second claim fails; it does not
  // take the role over.
  EXPECT_FALSE(SetPlace(ctx, *inv, "edge", "", "", true, "")) << "one hub at most";
  EXPECT_TRUE(is(SetPlace(ctx, *inv, "web9", "", "", false, "").error(), ErrNoSuchNode));
}

}  // namespace
}  // namespace vesk::inventory
