// The identity store: the signing key made once, node keys replaced whole, and certificates
// kept while they stand.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "db/testdb.h"
#include "identity/identity.h"
#include "secrets/codec.h"
#include "secrets/signing.h"

namespace vesk::identity {
namespace {

using testsupport::must;

using namespace std::chrono_literals;

// Runs an Identity store against a migrated Postgres database made for the one test, and checks
// results twice: through what the calls return and by SQL on the rows they leave. SetUp opens the
// store on an empty set of keys, so a test builds up its own state in order: node key, then
// serving key, then certificate. Recording a new node key drops the serving key, which makes that
// order matter. Races are provoked by calling the same method from several threads on the one
// shared store.
class IdentityStore : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEEDS_POSTGRES();
    db = testsupport::TestDatabase::migrated("identity");
    ASSERT_TRUE(db);
    id = std::make_unique<Identity>(db->open("identity"));
  }
  // gtest calls TearDown even when SetUp was skipped or failed, and then id is still null.
  void TearDown() override {
    if (id) id->Close();
  }
  Context ctx = Context::background();
  std::unique_ptr<testsupport::TestDatabase> db;
  // Declared after db so that it is destroyed first: members go in reverse order, and the store
  // must be gone before its database is.
  std::unique_ptr<Identity> id;
};

// A well-formed id with no node record behind it. The tests in this file record keys under it
// directly, without adding a node first.
const std::string kNode = "6f1c2a8e-0000-4000-8000-000000000001";

TEST_F(IdentityStore, TheSigningKeyIsMadeOnceEvenWhenManyAskAtOnce) {
  // Asked before any key exists. Neither Active nor Sign makes one on the way; that is left to
  // Establish.
  EXPECT_TRUE(is(id->Active(ctx), ErrNoSigningKey));
  auto noKey = id->Sign(ctx, "x");
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().text(), "this control plane has no signing key");

  std::vector<std::future<Result<SigningKey>>> racing;
  // std::launch::async forces a thread for each call. With the default policy the calls could be
  // put off until get() and run one after another, and there would be no race to test.
  for (int i = 0; i < 6; ++i) racing.push_back(std::async(std::launch::async, [&] { return id->Establish(ctx); }));
  std::set<std::string> ids;
  // A call that loses the race must still succeed and return the winner's key: six successful
  // results collapse to one ID in the set.
  for (auto& f : racing) ids.insert(must(f.get()).ID);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(db->exec("select count(*) from signing_key").text(0, 0), "1");

  SigningKey key = must(id->Active(ctx));
  EXPECT_EQ(key.Public.size(), 32u);
  // The fingerprint is taken over the 32 raw bytes of the key, not over a text encoding of them.
  EXPECT_EQ(key.Fingerprint(), secrets::sha256Hex(key.Public));
  EXPECT_NE(key.Created, TimePoint{});
  std::string sig = must(id->Sign(ctx, "the exact bytes"));
  EXPECT_TRUE(secrets::VerifySignature(key.Public, "the exact bytes", sig));
  // Guards the check above it, which a verifier that accepted everything would also pass.
  EXPECT_FALSE(secrets::VerifySignature(key.Public, "other bytes", sig));
}

TEST_F(IdentityStore, ANodeHasOneLiveKeyAndIsBelievedOnlyWithIt) {
  // One byte short of the required 32. The length is checked before anything is stored, as the
  // next lookup shows by finding no live key.
  auto wrongSize = id->RecordNodeKey(ctx, kNode, std::string(31, 'k'));
  ASSERT_FALSE(wrongSize);
  EXPECT_EQ(wrongSize.error().text(), "a node key is 32 bytes and this is 31: a node presents an Ed25519 public key");
  EXPECT_TRUE(is(id->LiveKey(ctx, kNode), ErrNotThisNode));
  // Sixty-four bytes is the right length for an Ed25519 signature, so length is not what fails
  // here. A node without a live key gets the same error as a lookup of that key.
  EXPECT_TRUE(is(id->VerifyNode(ctx, kNode, "challenge", std::string(64, 's')).error(), ErrNotThisNode));

  auto first = must(secrets::MakeSigningPair()), second = must(secrets::MakeSigningPair());
  NodeKey k1 = must(id->RecordNodeKey(ctx, kNode, first.Public));
  // Recorded between the two node keys on purpose, so that the second node key has a serving key
  // to drop.
  must(id->RecordServingKey(ctx, kNode, "c2VydmluZw=="));
  NodeKey k2 = must(id->RecordNodeKey(ctx, kNode, second.Public));
  EXPECT_NE(k1.ID, k2.ID);
  EXPECT_EQ(k2.Node, kNode);
  EXPECT_EQ(must(id->LiveKey(ctx, kNode)).Public, second.Public);
  // text(0, 0) reads the first column, the number of live keys. The total is read by the next
  // query: the replaced key stays in the table as a revoked row, giving 1 live of 2.
  EXPECT_EQ(db->exec("select count(*) filter (where revoked is null), count(*) from node_key").text(0, 0), "1");
  EXPECT_EQ(db->exec("select count(*) from node_key").text(0, 0), "2");
  EXPECT_EQ(must(id->ServingKeyOf(ctx, kNode)), "") << "the serving key went with the old identity";

  must(id->VerifyNode(ctx, kNode, "challenge", must(secrets::SignMessage(second.Private, "challenge"))));
  // The signature itself is good, but it was made with the replaced key. A revoked key must stop
  // identifying the node at once, or replacing a key would achieve nothing.
  auto old = id->VerifyNode(ctx, kNode, "challenge", must(secrets::SignMessage(first.Private, "challenge")));
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().text(), "that key does not identify that node");

  // An empty serving key is accepted and means the node has none. It is not an error, unlike a
  // node key of the wrong length.
  must(id->RecordServingKey(ctx, kNode, ""));
  EXPECT_EQ(must(id->ServingKeyOf(ctx, kNode)), "");
  must(id->RecordServingKey(ctx, kNode, "c2VydmluZw=="));
  EXPECT_EQ(must(id->ServingKeyOf(ctx, kNode)), "c2VydmluZw==");
  // A node that was never heard of also reads as an empty string, so callers cannot tell it from a
  // known node without a serving key.
  EXPECT_EQ(must(id->ServingKeyOf(ctx, "6f1c2a8e-0000-4000-8000-000000000009")), "");
}

TEST_F(IdentityStore, CertificatesAreKeptWhileTheyStand) {
  auto node = must(secrets::MakeSigningPair()), serving = must(secrets::MakeSigningPair());
  // Serving keys are recorded and certified in base64, while a read certificate gives back the raw
  // bytes; hence the comparison with serving.Public further down.
  const std::string key = secrets::base64(serving.Public);
  must(id->RecordNodeKey(ctx, kNode, node.Public));
  must(id->RecordServingKey(ctx, kNode, key));

  // The refusal names the requested host name and not the node's id.
  auto bad = id->Certify(ctx, kNode, "web1.vesk", "c2hvcnQ=");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "web1.vesk presented something that is not a serving key");

  std::string pem = must(id->Certify(ctx, kNode, "web1.vesk", key));
  EXPECT_EQ(must(id->Certify(ctx, kNode, "web1.vesk", key)), pem) << "kept and returned unchanged";
  auto facts = must(ReadCertificate(pem));
  EXPECT_EQ(facts.DNSNames, std::vector<std::string>{"web1.vesk"});
  EXPECT_EQ(facts.PublicKey, serving.Public);
  // The kept copy sits on the row of the live node key, which is why the loop below can age it
  // with a plain update.
  EXPECT_EQ(db->exec("select certificate from node_key where revoked is null").text(0, 0), pem);

  // Same node and same key, but another name: the kept certificate no longer says what was asked
  // for, so a new one is made however long the old one had left.
  std::string renamed = must(id->Certify(ctx, kNode, "www.vesk", key));
  EXPECT_NE(renamed, pem);
  EXPECT_EQ(must(ReadCertificate(renamed)).DNSNames, std::vector<std::string>{"www.vesk"});

  // A kept certificate stands with more than a year left, and is replaced with less.
  Authority authority = must(id->EstablishAuthority(ctx));
  const auto now = std::chrono::system_clock::now();
  for (auto [daysLeft, kept] : {std::pair{366, true}, std::pair{364, false}}) {
    // Backdates the issue so that made + kValidFor lands the chosen number of days ahead. With 366
    // the certificate has a day more than a year left and is kept; with 364 it has a day less and
    // is replaced. The one-day margins absorb the test's own running time.
    const TimePoint made = now - kValidFor + std::chrono::hours(24 * daysLeft);
    // Uses the same authority, name and key as the request below, which leaves age as the
    // difference that decides.
    std::string old = must(CertifyServingKey(authority, "web1", "www.vesk", key, made));
    db->exec("update node_key set certificate = $1 where revoked is null", {old});
    std::string got = must(id->Certify(ctx, kNode, "www.vesk", key));
    EXPECT_EQ(got == old, kept) << daysLeft << " days left";
  }
  secrets::wipe(authority.Private);
}

// A node presenting another node's serving key gets certificates of its own: the other node's
// kept certificate is neither handed to it nor replaced.
TEST_F(IdentityStore, CertificatesAreKeptByNodeNotByServingKey) {
  const std::string other = "6f1c2a8e-0000-4000-8000-000000000002";
  auto serving = must(secrets::MakeSigningPair());
  const std::string key = secrets::base64(serving.Public);
  // Two nodes may record the same serving key. If certificates were looked up by serving key, both
  // nodes would find the same row.
  for (const std::string& n : {kNode, other}) {
    must(id->RecordNodeKey(ctx, n, must(secrets::MakeSigningPair()).Public));
    must(id->RecordServingKey(ctx, n, key));
  }
  std::string web = must(id->Certify(ctx, kNode, "web1.vesk", key));
  std::string evil = must(id->Certify(ctx, other, "evil.vesk", key));
  EXPECT_NE(evil, web);
  EXPECT_EQ(must(ReadCertificate(evil)).DNSNames, std::vector<std::string>{"evil.vesk"});
  // Reads the live row straight from the table, so the check does not depend on Certify, which
  // could itself write a new certificate.
  auto kept = [&](const std::string& n) {
    return db->exec("select certificate from node_key where node = $1 and revoked is null", {n}).text(0, 0);
  };
  EXPECT_EQ(kept(kNode), web) << "the other node's plan left this node's certificate alone";
  EXPECT_EQ(kept(other), evil);
  EXPECT_EQ(must(id->Certify(ctx, kNode, "web1.vesk", key)), web) << "still kept, still standing";
}

// Four callers race and must all receive the same certificate. Afterwards the stored private key
// is spoiled to show that an existing row is reported as unusable. A fresh authority made in its
// place would leave certificates already issued without their issuer.
TEST_F(IdentityStore, TheAuthorityIsMadeOnceAndADamagedOneIsNeverReplaced) {
  std::vector<std::future<Result<Authority>>> racing;
  for (int i = 0; i < 4; ++i)
    racing.push_back(std::async(std::launch::async, [&] { return id->EstablishAuthority(ctx); }));
  std::set<std::string> certs;
  for (auto& f : racing) {
    Authority a = must(f.get());
    EXPECT_EQ(a.Private.size(), 64u);
    certs.insert(a.Certificate);
  }
  EXPECT_EQ(certs.size(), 1u);
  auto facts = must(ReadCertificate(*certs.begin()));
  EXPECT_TRUE(facts.IsAuthority);
  EXPECT_EQ(facts.CommonName, "the vesk");

  db->exec("update authority set private = 'c2hvcnQ='");
  auto serving = must(secrets::MakeSigningPair());
  auto damaged = id->EstablishAuthority(ctx);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text(), "the vesk's authority key is unusable");
  // No node key or serving key is recorded for kNode in this test, yet the authority's error is
  // the one that comes back.
  auto refused = id->Certify(ctx, kNode, "web1.vesk", secrets::base64(serving.Public));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the vesk's authority key is unusable");
  // Still one row after two failed attempts: neither call added a second authority beside the
  // damaged one.
  EXPECT_EQ(db->exec("select count(*) from authority").text(0, 0), "1");
}

}  // namespace
}  // namespace vesk::identity
