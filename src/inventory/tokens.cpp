/*
 * Issues enrolment tokens for node records and takes them through claim and spending. IssueToken
 * makes a secret and leaves the rest to IssueTokenWith, which stores its hash and expiry; the
 * other steps find the token by hashing the secret they are shown. Joining goes either through
 * Claim and then Spend by the same presenter, or through Redeem in one step. Each change of a
 * token's state is a conditional update, so the database row decides between concurrent callers.
 */
#include "inventory/tokens.h"

#include "inventory/epoch.h"
#include "secrets/codec.h"
#include "store/store.h"
#include "token/token.h"

namespace vesk::inventory {

namespace {

// Goes from id to name and lets NodeByName build the record. A node that has vanished since the
// token was matched is reported as a refused token.
Result<Node> nodeByID(const Context& ctx, Inventory& inv, const std::string& id) {
  VESK_ASSIGN_OR_RETURN(auto r, inv.store().q(ctx, "select name from node where id = $1", id));
  if (r.empty()) return fail(ErrTokenRefused);
  return NodeByName(ctx, inv, r.text(0, 0));
}

}  // namespace

Result<Issued> IssueToken(const Context& ctx, Inventory& inv, const std::string& name, Duration validFor) {
  VESK_ASSIGN_OR_RETURN(std::string secret, token::NewSecret());
  return IssueTokenWith(ctx, inv, name, validFor, std::move(secret));
}

// One token row of whatever state, expired and redeemed included, keeps the node. Deleting nothing
// still counts as success.
Status DiscardUnissued(const Context& ctx, Inventory& inv, const std::string& name) {
  VESK_TRY(inv.store().q(ctx,
                         "delete from node n where n.name = $1 "
                         "and not exists (select 1 from enrolment_token t where t.node = n.id)",
                         name));
  return {};
}

Result<Issued> IssueTokenWith(const Context& ctx, Inventory& inv, const std::string& name, Duration validFor,
                              std::string secret) {
  secrets::Wiped forget(secret);
  if (validFor <= Duration::zero()) {
    return fail(
        "a token needs a lifetime: one that never expires is a permanent credential, which is the thing this is "
        "designed not to be");
  }
  VESK_ASSIGN_OR_RETURN(Node node, NodeByName(ctx, inv, name));
  // Whole seconds, so that the expiry printed is the expiry kept.
  TimePoint expires = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + validFor);
  const std::string hash = token::SecretHash(secret);
  auto stored = inv.store().tx(ctx, [&](store::Conn& c) -> Status {
    // Two issues for one node take turns on its row, so the later one sees and ends the
    // earlier one's token: at most one is ever usable.
    VESK_ASSIGN_OR_RETURN(auto held, c.q(ctx, "select 1 from node where id = $1 for no key update", node.ID));
    // The node was looked up before the transaction, so it may have been removed in between.
    if (held.empty()) return fail(wrapAfter(ErrNoSuchNode, node.Name));
    // Live tokens are ended by moving their expiry to now, which already fails the `expires >
    // now()` test used by Claim and Redeem. Redeemed tokens keep the expiry they had.
    VESK_TRY(c.q(ctx,
                 "update enrolment_token set expires = now() "
                 "where node = $1 and redeemed is null and expires > now()",
                 node.ID));
    VESK_TRY(c.q(ctx, "insert into enrolment_token (node, secret, expires) values ($1, $2, $3::timestamptz)", node.ID,
                 hash, detail::timeParam(expires)));
    return {};
  });
  if (!stored) return fail(wrap(stored.error(), "cannot record the token for {}", node.Name));
  return Issued{std::move(node), secret, expires};
}

// An unspent token gets a fresh two minutes with each claim, while a spent one keeps its old
// lease, so repeating cannot prolong it. If A claims at 12:00:00, B is told at 12:01:00 that the
// token is in use; at 12:02:01 B's claim succeeds, and a later Spend by A finds no row.
Result<Node> Claim(const Context& ctx, Inventory& inv, const std::string& secret, const std::string& by, bool again) {
  const std::string hash = token::SecretHash(secret);
  // One conditional statement: two presenters cannot both hold the token.
  VESK_ASSIGN_OR_RETURN(auto r,
                        inv.store().q(ctx,
                                      "update enrolment_token set claimed_by = $2, "
                                      "  claimed_until = case when redeemed is null then now() + interval '2 minutes' "
                                      "                       else claimed_until end "
                                      "where secret = $1 and expires > now() and ("
                                      "  (redeemed is null and (claimed_by is null or claimed_by = $2 "
                                      "                         or claimed_until is null or claimed_until < now()))"
                                      "  or (redeemed is not null and $3::boolean and claimed_by = $2 "
                                      "      and claimed_until >= now())) "
                                      "returning node",
                                      hash, by, again));
  if (!r.empty()) return nodeByID(ctx, inv, r.text(0, 0));
  // The update matched nothing, and this read finds out why: a token still live and unspent must
  // be under another presenter's claim.
  VESK_ASSIGN_OR_RETURN(auto live, inv.store().q(ctx,
                                                 "select 1 from enrolment_token "
                                                 "where secret = $1 and redeemed is null and expires > now()",
                                                 hash));
  if (!live.empty()) return fail(ErrTokenInUse);
  return fail(ErrTokenRefused);
}

// The lease is not tested, so a presenter whose claim has lapsed can still spend the token as long
// as no one else has claimed it since.
Status Spend(const Context& ctx, Inventory& inv, const std::string& secret, const std::string& by) {
  VESK_ASSIGN_OR_RETURN(auto r, inv.store().q(ctx,
                                              "update enrolment_token set redeemed = coalesce(redeemed, now()) "
                                              "where secret = $1 and claimed_by = $2",
                                              token::SecretHash(secret), by));
  if (r.affected() == 0) return fail(ErrTokenRefused);
  return {};
}

Result<Node> Redeem(const Context& ctx, Inventory& inv, const std::string& secret) {
  // Test and change are one statement: of two callers at once, the second waits for the row, finds
  // it redeemed and gets no node back.
  VESK_ASSIGN_OR_RETURN(auto r, inv.store().q(ctx,
                                              "update enrolment_token set redeemed = now() "
                                              "where secret = $1 and redeemed is null and expires > now() "
                                              "returning node",
                                              token::SecretHash(secret)));
  if (r.empty()) return fail(ErrTokenRefused);
  return nodeByID(ctx, inv, r.text(0, 0));
}

}  // namespace vesk::inventory
