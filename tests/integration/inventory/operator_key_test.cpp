// The operator key in the inventory, the second seal it gives, and what the operator can
// recover with it.
#include "inventory/operator_key.h"
#include "fixture.h"
#include "inventory/nodes.h"
#include "secrets/sealing.h"

namespace vesk::inventory {
namespace {

// Tests the operator key and the extra copy of a secret sealed to it. The fixture adds a consumer
// node and two providers, then writes secret rows straight into the two secret tables, so a test
// can choose which operator key a copy is sealed to, or that there is no copy. The functions under
// test sort those rows by comparing the stored key with the current one: equal, different or null.
// Most rows hold placeholder text, which is enough because sorting never opens them.
class OperatorKeys : public InventoryTest {
 protected:
  void SetUp() override {
    InventoryTest::SetUp();
    // A skip or a failed assertion in the base SetUp returns from that function alone, and control
    // comes back here. Without this check the next line would dereference a null inv.
    if (IsSkipped() || HasFatalFailure()) return;
    web = must(AddNode(ctx, *inv, "web1")).ID;
    pg1 = must(AddNode(ctx, *inv, "pg1")).ID;
    pg2 = must(AddNode(ctx, *inv, "pg2")).ID;
    db->exec(R"(insert into module (name, manifest) values ('app', '{}'), ('cache', '{}'))");
  }
  // Adds a secret of the module's own on web1. Without a key both operator columns are null, as
  // for a secret made before there was an operator key.
  void own(const std::string& module, const std::string& name, const std::optional<std::string>& key) {
    db->exec(
        "insert into module_secret (node, module, name, sealed, node_key, operator_sealed, operator_key) "
        "values ($1, $2, $3, 'sealed', 'nodekey', $4, $5)",
        {web, module, name, key ? std::optional<std::string>("copy") : std::nullopt, key});
  }
  // Adds a credential that app on web1 holds for something the provider node offers. The local
  // name tells apart two credentials with the same name and provider.
  void pair(const std::string& provider, const std::string& name, const std::string& local,
            const std::optional<std::string>& key) {
    db->exec(
        "insert into secret (name, local, consumer, consumer_module, provider, for_consumer, for_provider, "
        "consumer_key, provider_key, operator_sealed, operator_key) "
        "values ($1, $2, $3, 'app', $4, 'c', 'p', 'ck', 'pk', $5, $6)",
        {name, local, web, provider, key ? std::optional<std::string>("copy") : std::nullopt, key});
  }
  std::string web, pg1, pg2;
};

TEST_F(OperatorKeys, SettingCountsWhatStaysSealedToAnotherKey) {
  auto k1 = must(secrets::Keypair()), k2 = must(secrets::Keypair());
  EXPECT_EQ(must(OperatorKey(ctx, *inv)), "");
  // Without an operator key, sealing succeeds with nothing to store. It is not an error, so a
  // caller can carry on without a second copy.
  EXPECT_FALSE(must(operatorSeal(ctx, *inv, "v")).has_value());
  auto nothing = SetOperatorKey(ctx, *inv, " ");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().text(), "an operator key is a public key, and this is nothing");

  EXPECT_EQ(must(SetOperatorKey(ctx, *inv, k1.Public)), 0);
  own("app", "session", k1.Public);
  own("app", "old", std::nullopt);
  pair(pg1, "postgres", "", k1.Public);
  EXPECT_EQ(must(SetOperatorKey(ctx, *inv, k1.Public)), 0) << "the same key again";
  // The result counts copies still sealed to another key: "session" and the postgres pair, both
  // under k1. "old" has no copy at all and is not counted.
  EXPECT_EQ(must(SetOperatorKey(ctx, *inv, k2.Public)), 2);
  EXPECT_EQ(must(OperatorKey(ctx, *inv)), k2.Public);
  // Setting a key again replaces the single row and keeps no history of earlier keys.
  EXPECT_EQ(db->exec("select count(*) from operator_key").text(0, 0), "1");

  auto sealed = must(operatorSeal(ctx, *inv, "the value"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->Key, k2.Public);
  // Opens with k2's private half, which shows that the seal was made to the current key and not to
  // k1.
  EXPECT_EQ(must(secrets::Open(k2.Private, sealed->Sealed)), "the value");
}

TEST_F(OperatorKeys, WhatCanBeRecoveredIsSortedIntoThree) {
  auto k1 = must(secrets::Keypair()), k2 = must(secrets::Keypair());
  EXPECT_FALSE(must(OperatorExport(ctx, *inv)).has_value());
  must(SetOperatorKey(ctx, *inv, k1.Public));
  own("cache", "token", k1.Public);
  // k2 is never set as the operator key in this test. A copy under some key other than the current
  // one is enough to be listed as EarlierKey.
  own("app", "session", k2.Public);
  own("app", "before", std::nullopt);
  pair(pg2, "postgres", "", k1.Public);
  pair(pg1, "postgres", "", std::nullopt);
  pair(pg1, "postgres", "replica", k1.Public);

  auto lists = must(KeptForOperator(ctx, *inv));
  EXPECT_EQ(lists.Key, k1.Public);
  auto names = [](const std::vector<secrets::Kept>& ks) {
    std::vector<std::string> out;
    // Flattens an entry to kind:module/name/provider/local. A secret of the module's own has no
    // provider or local name, hence the two trailing slashes in "own:cache/token//".
    for (const auto& k : ks) out.push_back(k.Kind + ":" + k.Module + "/" + k.Name + "/" + k.Provider + "/" + k.Local);
    return out;
  };
  // Own secrets come before pairs, and the provider's name alone does not decide the order: pg2
  // stands ahead of pg1's replica.
  EXPECT_EQ(names(lists.Recoverable),
            (std::vector<std::string>{"own:cache/token//", "pair:app/postgres/pg2/", "pair:app/postgres/pg1/replica"}));
  EXPECT_EQ(names(lists.EarlierKey), (std::vector<std::string>{"own:app/session//"}));
  EXPECT_EQ(names(lists.Unrecoverable), (std::vector<std::string>{"own:app/before//", "pair:app/postgres/pg1/"}));
  EXPECT_EQ(lists.Recoverable[0].Node, "web1");
  // own() inserts neither an origin nor a time; "made" and the timestamp are what the list shows
  // when they are left out.
  EXPECT_EQ(lists.Recoverable[0].Origin, "made");
  EXPECT_EQ(lists.Recoverable[0].Sealed, "copy");
  EXPECT_NE(lists.Recoverable[0].MadeAt, TimePoint{});

  auto e = must(OperatorExport(ctx, *inv)).value();
  EXPECT_EQ(e.Export, 1);
  EXPECT_EQ(e.OperatorKey, k1.Public);
  EXPECT_EQ(e.Fingerprint, secrets::Fingerprint(k1.Public));
  // The export carries the same three groups, 3 + 1 + 2, covering the six rows inserted above.
  EXPECT_EQ(e.Kept.size(), 3u);
  EXPECT_EQ(e.EarlierKey.size(), 1u);
  EXPECT_EQ(e.Unrecoverable.size(), 2u);
}

TEST_F(OperatorKeys, FindingOneSecretToRecover) {
  auto k = must(secrets::Keypair());
  must(SetOperatorKey(ctx, *inv, k.Public));
  own("app", "session", k.Public);
  own("app", "before", std::nullopt);
  pair(pg1, "postgres", "", k.Public);
  pair(pg2, "postgres", "", k.Public);
  pair(pg1, "cache", "", k.Public);

  EXPECT_EQ(must(KeptSecret(ctx, *inv, "web1", "app", "session", "", "")).Kind, "own");
  // A credential is found by name alone when one provider gives it; "cache" comes from pg1 only.
  EXPECT_EQ(must(KeptSecret(ctx, *inv, "web1", "app", "cache", "", "")).Provider, "pg1");
  EXPECT_EQ(must(KeptSecret(ctx, *inv, "web1", "app", "postgres", "pg2", "")).Provider, "pg2");
  // Four ways to fail: two providers match and none was named; the named provider gives nothing;
  // the provider matches but the local name does not, with no falling back to the unnamed
  // credential; and the secret exists but has no operator copy. The last has its own message,
  // because the secret was found.
  struct Case {
    std::string name, provider, local, want;
  } cases[] = {
      {"postgres", "", "",
       "app on web1 holds a \"postgres\" credential from more than one provider (pg1, pg2); say which with --provider"},
      {"postgres", "pg3", "",
       "app on web1 holds nothing called \"postgres\" — neither a secret of its own nor a credential for a provision"},
      {"postgres", "pg1", "replica",
       "app on web1 holds nothing called \"postgres\" — neither a secret of its own nor a credential for a provision"},
      {"before", "", "",
       "app on web1 holds \"before\", but it was made before the vesk had an operator key and so has no copy a person "
       "can open. Issue it again (secret accept, or let the vesk remake it) and it will"},
  };
  for (const auto& c : cases) {
    auto r = KeptSecret(ctx, *inv, "web1", "app", c.name, c.provider, c.local);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

}  // namespace
}  // namespace vesk::inventory
