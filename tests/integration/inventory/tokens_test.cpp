// Enrolment tokens: issued for a node, claimed by one presenter at a time for two minutes,
// spent once, and only the newest of a node usable.
#include <future>

#include "fixture.h"
#include "inventory/tokens.h"
#include "secrets/codec.h"

namespace vesk::inventory {
namespace {

using namespace std::chrono_literals;
using Tokens = InventoryTest;

// Claim and Spend take the presenter as a digest, and the updates further down find a row by
// comparing claimed_by with this same text.
const std::string kA = secrets::sha256Hex("presenter a");
const std::string kB = secrets::sha256Hex("presenter b");

TEST_F(Tokens, IssuingKeepsOnlyAHashAndNeedsALifetimeAndANode) {
  Node web = must(AddNode(ctx, *inv, "web1"));
  // Zero and a negative lifetime are both tried, since a check for zero alone would let a token
  // through that had expired before it was issued.
  for (Duration d : {Duration(0), Duration(-1s)}) {
    auto r = IssueToken(ctx, *inv, "web1", d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "a token needs a lifetime: one that never expires is a permanent credential, which is the thing this "
              "is designed not to be");
  }
  // The lifetime is good here, so the refusal can come from nothing but the unknown node.
  EXPECT_TRUE(is(IssueToken(ctx, *inv, "web9", 1h).error(), ErrNoSuchNode));

  const auto before = std::chrono::system_clock::now();
  Issued t = must(IssueToken(ctx, *inv, "web1", 30min));
  EXPECT_EQ(t.Node.ID, web.ID);
  EXPECT_EQ(t.Secret.size(), 43u);
  // The window comes from clock readings on either side of the call, so a slow call cannot fail
  // it; the lower end alone gives away a second.
  EXPECT_GE(t.Expires, before + 30min - 1s);
  EXPECT_LE(t.Expires, std::chrono::system_clock::now() + 30min);

  auto row = db->exec("select secret, extract(epoch from expires)::bigint from enrolment_token");
  ASSERT_EQ(row.size(), 1);
  EXPECT_EQ(row.text(0, 0), secrets::sha256Hex(t.Secret)) << "the hash of the secret's text";
  EXPECT_EQ(*row.integer(0, 1), std::chrono::floor<std::chrono::seconds>(t.Expires.time_since_epoch()).count());
  // Searches inside the column instead of comparing for equality, so a row holding the secret next
  // to other text would be found too.
  EXPECT_EQ(
      db->exec("select count(*) from enrolment_token where position($1 in secret::text) > 0", {t.Secret}).text(0, 0),
      "0");
}

TEST_F(Tokens, TwoPresentersRacingForOneTokenAndTheLeaseThatSettlesIt) {
  Node web = must(AddNode(ctx, *inv, "web1"));
  Issued t = must(IssueToken(ctx, *inv, "web1", 1h));

  // Eight presenters at once: one holds it, the others are told it is in use.
  std::vector<std::future<Result<Node>>> racing;
  // launch::async gives each claim its own thread; a deferred task would run inside get(), one
  // after another, and nothing would race. i is captured by value because the loop goes on
  // changing it.
  for (int i = 0; i < 8; ++i) {
    racing.push_back(std::async(std::launch::async, [&, i] {
      return Claim(ctx, *inv, t.Secret, secrets::sha256Hex("racer " + std::to_string(i)), true);
    }));
  }
  int held = 0, inUse = 0;
  // The loop waits for all eight futures, which has to happen before t is reassigned below,
  // because the tasks read t by reference.
  for (auto& f : racing) {
    auto r = f.get();
    if (r) {
      ++held;
      EXPECT_EQ(r->ID, web.ID);
    } else {
      EXPECT_TRUE(is(r.error(), ErrTokenInUse)) << r.error().text();
      EXPECT_EQ(r.error().text(), "the token is being used by another enrolment");
      ++inUse;
    }
  }
  EXPECT_EQ(held, 1);
  EXPECT_EQ(inUse, 7);

  // A fresh token: A holds it, repeats within the lease, B waits for the lease to lapse.
  t = must(IssueToken(ctx, *inv, "web1", 1h));
  EXPECT_EQ(must(Claim(ctx, *inv, t.Secret, kA, false)).Name, "web1");
  // The last argument marks the claim as a repeat. It does not demand an earlier claim: the racers
  // above all passed true and one of them won.
  EXPECT_EQ(must(Claim(ctx, *inv, t.Secret, kA, true)).Name, "web1") << "the same presenter repeating";
  EXPECT_TRUE(is(Claim(ctx, *inv, t.Secret, kB, false), ErrTokenInUse));
  // B's failed claim left A as the claimant, so B's spend is refused outright and not reported as
  // in use.
  EXPECT_TRUE(is(Spend(ctx, *inv, t.Secret, kB), ErrTokenRefused)) << "only the claimant spends";

  // The raced token was ended by the newer issue, so the filter leaves the row A holds, and row 0
  // is the right one to read.
  auto lease = db->exec(
      "select extract(epoch from claimed_until - now())::int from enrolment_token "
      "where redeemed is null and expires > now()");
  // The two seconds of tolerance cover the time between the claim and this query, and the rounding
  // to whole seconds.
  EXPECT_NEAR(static_cast<double>(*lease.integer(0, 0)), 120.0, 2.0);

  // Moves the end of the lease into the past instead of waiting two minutes for it.
  db->exec("update enrolment_token set claimed_until = now() - interval '1 second' where claimed_by = $1", {kA});
  EXPECT_EQ(must(Claim(ctx, *inv, t.Secret, kB, false)).Name, "web1") << "a lapsed lease frees the token";
  EXPECT_TRUE(is(Claim(ctx, *inv, t.Secret, kA, true), ErrTokenInUse));

  // Spent by B: B repeating within its lease may claim again; nobody else, and not without again.
  must(Spend(ctx, *inv, t.Secret, kB));
  // The time is read as text, so a second spend that wrote a new time would show in the comparison
  // below.
  auto firstSpent = db->exec("select redeemed::text from enrolment_token where claimed_by = $1", {kB}).text(0, 0);
  must(Spend(ctx, *inv, t.Secret, kB));
  EXPECT_EQ(db->exec("select redeemed::text from enrolment_token where claimed_by = $1", {kB}).text(0, 0), firstSpent)
      << "spending twice keeps the first time";
  EXPECT_EQ(must(Claim(ctx, *inv, t.Secret, kB, true)).ID, web.ID);
  // The same presenter in the same lease is refused once the token is spent, unless it says it is
  // repeating.
  EXPECT_TRUE(is(Claim(ctx, *inv, t.Secret, kB, false), ErrTokenRefused));
  auto other = Claim(ctx, *inv, t.Secret, kA, true);
  ASSERT_FALSE(other);
  EXPECT_TRUE(is(other.error(), ErrTokenRefused));
  EXPECT_EQ(other.error().text(), "that token cannot be used");
  db->exec("update enrolment_token set claimed_until = now() - interval '1 second' where claimed_by = $1", {kB});
  EXPECT_TRUE(is(Claim(ctx, *inv, t.Secret, kB, true), ErrTokenRefused)) << "not after its lease";
}

TEST_F(Tokens, OnlyTheNewestTokenOfANodeIsUsable) {
  must(AddNode(ctx, *inv, "web1"));
  must(AddNode(ctx, *inv, "web2"));
  Issued first = must(IssueToken(ctx, *inv, "web1", 1h));
  Issued other = must(IssueToken(ctx, *inv, "web2", 1h));
  Issued second = must(IssueToken(ctx, *inv, "web1", 1h));
  // Issuing second ended first, although first still had nearly its whole hour left.
  EXPECT_TRUE(is(Claim(ctx, *inv, first.Secret, kA, false), ErrTokenRefused));
  EXPECT_EQ(must(Claim(ctx, *inv, second.Secret, kA, false)).Name, "web1");
  EXPECT_EQ(must(Claim(ctx, *inv, other.Secret, kB, false)).Name, "web2") << "another node's token stays";

  EXPECT_TRUE(is(Claim(ctx, *inv, "not a secret at all", kA, false), ErrTokenRefused));
  // There is no where clause, so web2's token expires as well; the count of live tokens at the end
  // therefore starts from none.
  db->exec("update enrolment_token set expires = now() - interval '1 second'");
  EXPECT_TRUE(is(Claim(ctx, *inv, second.Secret, kA, true), ErrTokenRefused)) << "expired";
  // Spend goes by the claim and not by the expiry, so an enrolment begun in time can finish after
  // the token has run out.
  must(Spend(ctx, *inv, second.Secret, kA));  // claimed in time, spent late: the same enrolment

  // An issue for web2 still being recorded elsewhere: this one waits for it, then ends its token.
  std::promise<void> recorded, release;
  auto earlier = std::async(std::launch::async, [&] {
    return inv->store().tx(ctx, [&](store::Conn& c) -> Status {
      // This row lock is held until the transaction ends, and it conflicts with another lock of
      // the same strength on web2's row.
      VESK_TRY(c.q(ctx, "select 1 from node where name = 'web2' for no key update"));
      VESK_TRY(c.q(ctx,
                   "insert into enrolment_token (node, secret, expires) "
                   "select id, 'earlier', now() + interval '1 hour' from node where name = 'web2'"));
      // Signals that the lock is held and the row written but not committed, then keeps the
      // transaction open until the test releases it.
      recorded.set_value();
      release.get_future().wait();
      return {};
    });
  });
  recorded.get_future().wait();
  auto later = std::async(std::launch::async, [&] { return IssueToken(ctx, *inv, "web2", 1h); });
  EXPECT_EQ(later.wait_for(300ms), std::future_status::timeout) << "it waits for the other issue";
  release.set_value();
  must(earlier.get());
  Issued newest = must(later.get());
  auto live = db->exec(
      "select secret from enrolment_token t join node n on n.id = t.node "
      "where n.name = 'web2' and t.expires > now()");
  ASSERT_EQ(live.size(), 1) << "two issues at once leave one usable token";
  // The row with the literal secret 'earlier' was committed first and had an hour to run, so it
  // must have been ended by the issue that waited.
  EXPECT_EQ(live.text(0, 0), secrets::sha256Hex(newest.Secret));
}

TEST_F(Tokens, RedeemingIsOneStepAndOnce) {
  must(AddNode(ctx, *inv, "web1"));
  Issued t = must(IssueToken(ctx, *inv, "web1", 1h));
  EXPECT_EQ(must(Redeem(ctx, *inv, t.Secret)).Name, "web1");
  // Redeem takes no presenter, so a second call has no claimant to be recognised as and is
  // refused; a claim marked as a repeat fares no better.
  EXPECT_TRUE(is(Redeem(ctx, *inv, t.Secret), ErrTokenRefused));
  EXPECT_TRUE(is(Claim(ctx, *inv, t.Secret, kA, true), ErrTokenRefused));
}

}  // namespace
}  // namespace vesk::inventory
