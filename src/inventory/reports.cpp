/*
 * Keeps, for each node, the last report of what it did with a declaration and the digest of what
 * it was last sent, and compares the two. RecordDoing and RecordReport encode their input first,
 * then share recordDoingIn, which decides under the node's row lock whether the report replaces
 * the recorded one and whether it continues the same failure. DoingOf and NotDoingWhatTheyWereTold
 * read reports back through one column list and one row reader. RecordSent and RecordSentAll write
 * the digests that LastReports, Outstanding and Waiting read.
 */
#include "inventory/reports.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "inventory/epoch.h"
#include "inventory/nodes.h"
#include "inventory/ports.h"
#include "store/store.h"

namespace vesk::inventory {

namespace {

using detail::epochAt;
using nlohmann::json;

// Turns the list into the JSON array kept in the report's "failed" column; an empty list becomes
// "[]".
Result<std::string> encodeFailed(const std::vector<FailedResource>& failed) {
  json list = json::array();
  for (const auto& f : failed) list.push_back(json{{"id", f.ID}, {"error", f.Error}});
  // Strings are checked for UTF-8 by dump, not when they are put into the JSON value, so this is
  // where bad text from a node throws. Catching it makes it an ordinary error.
  try {
    return list.dump();
  } catch (const json::exception&) {
    return fail("a node reported a failed resource in text that is not UTF-8");
  }
}

Result<std::vector<FailedResource>> decodeFailed(const std::string& text) {
  // With exceptions turned off, text that is not JSON parses to a discarded value, which is not an
  // array either, so the next check covers both cases.
  json doc = json::parse(text, nullptr, false);
  if (!doc.is_array()) return fail("the failed resources kept for the node cannot be read");
  std::vector<FailedResource> out;
  for (const json& e : doc) {
    if (!e.is_object()) return fail("the failed resources kept for the node cannot be read");
    FailedResource f;
    // A missing or non-string "id" or "error" leaves that field empty, while an entry that is not
    // an object fails the whole list.
    if (auto it = e.find("id"); it != e.end() && it->is_string()) f.ID = it->get<std::string>();
    if (auto it = e.find("error"); it != e.end() && it->is_string()) f.Error = it->get<std::string>();
    out.push_back(std::move(f));
  }
  return out;
}

// Sorting makes the comparison of two reports independent of the order in which resources failed.
// Repeats are kept, so {a, a} differs from {a}. The error texts play no part.
std::vector<std::string> sortedIDs(const std::vector<FailedResource>& failed) {
  std::vector<std::string> ids;
  for (const auto& f : failed) ids.push_back(f.ID);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// doingAt reads these columns by position, so the order here and the indexes there must change
// together. The query must name node as n and node_report as r, and may add columns only after
// these.
constexpr std::string_view kDoingColumns =
    "n.name, r.outcome, r.refused, r.failed::text, r.applied, extract(epoch from r.at)::text, r.declared, "
    "extract(epoch from r.failing_since)::text, r.failures";

// A missing report time falls back to the zero TimePoint, while a missing failure start stays
// unset. The message id and the time the node made the report are not read back.
Result<Doing> doingAt(const store::Rows& r, int i) {
  Doing d;
  d.Node = r.text(i, 0);
  d.Outcome = r.text(i, 1);
  d.Refused = r.text(i, 2);
  VESK_ASSIGN_OR_RETURN(d.Failed, decodeFailed(r.text(i, 3)));
  VESK_ASSIGN_OR_RETURN(d.Applied, r.integer(i, 4));
  d.At = epochAt(r, i, 5).value_or(TimePoint{});
  d.Declared = r.text(i, 6);
  d.Since = epochAt(r, i, 7);
  VESK_ASSIGN_OR_RETURN(d.Times, r.integer(i, 8));
  return d;
}

// RecordDoing's work on c, inside a transaction that the caller ends; true when doing replaced
// the recorded report.
Result<bool> recordDoingIn(const Context& ctx, store::Conn& c, const std::string& nodeID, const Doing& doing,
                           const std::string& failed, const std::optional<std::string>& messageID,
                           const std::optional<std::string>& made) {
  // The node row is held for the transaction, so two reports of one node count in turn.
  VESK_ASSIGN_OR_RETURN(auto node, c.q(ctx, "select 1 from node where id = $1 for no key update", nodeID));
  if (node.empty()) return fail(wrapAfter(ErrNoSuchNode, nodeID));
  // Stays false for an applied report, for which the insert clears the failure start and count
  // whatever came before.
  bool sameFailure = false;
  if (doing.Outcome != "applied") {
    VESK_ASSIGN_OR_RETURN(auto prev, c.q(ctx,
                                         "select outcome, refused, failed::text, failing_since is not null "
                                         "from node_report where node = $1",
                                         nodeID));
    if (!prev.empty()) {
      auto before = decodeFailed(prev.text(0, 2));
      if (!before) return fail(wrap(before.error(), "cannot compare the report with the one before"));
      // The recorded start must be set too, because a continued failure copies it. For example, a
      // failure recorded with a count of 2 and reported again is stored with 3 and its old start,
      // while a different failure gets 1 and the current time.
      sameFailure = prev.text(0, 0) == doing.Outcome && prev.text(0, 1) == doing.Refused &&
                    sortedIDs(*before) == sortedIDs(doing.Failed) && prev.boolean(0, 3);
    }
  }
  // applied: no failure; the same failure: counted on from the one before; otherwise a new one.
  // The recorded report stays when it came in the same message, or was made later.
  VESK_ASSIGN_OR_RETURN(
      auto r, c.q(ctx,
                  "insert into node_report (node, outcome, refused, failed, applied, at, declared, failing_since, "
                  "  failures, message_id, reported_at) "
                  "values ($1, $2, $3, $4::jsonb, $5, now(), $6, "
                  "  case when $2 = 'applied' then null when $7::boolean "
                  "       then (select failing_since from node_report where node = $1) else now() end, "
                  "  case when $2 = 'applied' then 0 when $7::boolean "
                  "       then (select failures from node_report where node = $1) + 1 else 1 end, "
                  "  $8, coalesce($9::timestamptz, now())) "
                  "on conflict (node) do update set outcome = excluded.outcome, refused = excluded.refused, "
                  "  failed = excluded.failed, applied = excluded.applied, at = excluded.at, "
                  "  declared = excluded.declared, failing_since = excluded.failing_since, "
                  "  failures = excluded.failures, message_id = excluded.message_id, "
                  "  reported_at = excluded.reported_at "
                  "where (excluded.message_id is null or node_report.message_id is distinct from "
                  "       excluded.message_id) "
                  "  and (node_report.reported_at is null or node_report.reported_at <= excluded.reported_at)",
                  nodeID, doing.Outcome, doing.Refused, failed, static_cast<long long>(doing.Applied), doing.Declared,
                  sameFailure, messageID, made));
  // A first report inserts a row and an accepted one updates it, so both affect one row. When the
  // "where" of the upsert turns the report away, no row is affected and the answer is false: a
  // message id equal to the recorded one does that, and so does an earlier report time. Equal
  // times still replace, and a report without a message id is judged by time alone.
  return r.affected() == 1;
}

// The parts of a report that need converting before they become query parameters. An unset
// messageID skips the same-message test, and an unset made lets the store's current time stand in.
struct Encoded {
  std::string failed;
  std::optional<std::string> messageID, made;
};

// Runs before the transaction opens, so a report that cannot be encoded fails without taking the
// node's lock.
Result<Encoded> encoded(const Doing& doing) {
  Encoded e;
  VESK_ASSIGN_OR_RETURN(e.failed, encodeFailed(doing.Failed));
  if (!doing.MessageID.empty()) e.messageID = doing.MessageID;
  if (doing.Made) e.made = detail::timeParam(*doing.Made);
  return e;
}

}  // namespace

Result<bool> RecordDoing(const Context& ctx, Inventory& inv, const std::string& nodeID, const Doing& doing) {
  VESK_ASSIGN_OR_RETURN(Encoded e, encoded(doing));
  return inv.store().inTx<bool>(ctx, [&](store::Conn& c) -> Result<bool> {
    return recordDoingIn(ctx, c, nodeID, doing, e.failed, e.messageID, e.made);
  });
}

Result<bool> RecordReport(const Context& ctx, Inventory& inv, const std::string& nodeID, const Doing& doing,
                          const std::vector<int64_t>& carried, const std::optional<std::vector<std::string>>& owned) {
  VESK_ASSIGN_OR_RETURN(Encoded e, encoded(doing));
  std::string ports = detail::portsArray(carried);
  std::optional<std::string> ownedText;
  // Like the encoding above, this can fail, so it is done before the transaction starts.
  if (owned) {
    VESK_ASSIGN_OR_RETURN(ownedText, detail::ownedList(*owned));
  }
  return inv.store().inTx<bool>(ctx, [&](store::Conn& c) -> Result<bool> {
    VESK_ASSIGN_OR_RETURN(bool newest, recordDoingIn(ctx, c, nodeID, doing, e.failed, e.messageID, e.made));
    // A repeated or older report must not overwrite the ports and owned resources of a newer one,
    // so the node row is left alone, last_seen included.
    if (!newest) return false;
    // Without an owned list, the stored list and its time stay as they were; an empty list that
    // was given does replace them. The row is known to exist, because recordDoingIn found and
    // locked it in this transaction.
    VESK_TRY(c.q(ctx,
                 "update node set carried_ports = $2::integer[], last_seen = now(), "
                 "  owned = case when $3::boolean then $4::jsonb else owned end, "
                 "  owned_reported = case when $3::boolean then now() else owned_reported end "
                 "where id = $1",
                 nodeID, ports, owned.has_value(), ownedText));
    return true;
  });
}

// Newest first goes by when the store recorded the report, not by when the node says it made it.
// Nodes with the same time are ordered by name.
Result<std::vector<Doing>> NotDoingWhatTheyWereTold(const Context& ctx, Inventory& inv) {
  VESK_ASSIGN_OR_RETURN(
      auto r, inv.store().q(ctx, "select " + std::string(kDoingColumns) +
                                     " from node_report r join node n on n.id = r.node "
                                     "where r.outcome <> 'applied' order by r.at desc, n.name collate \"C\""));
  std::vector<Doing> out;
  for (int i = 0; i < r.size(); ++i) {
    VESK_ASSIGN_OR_RETURN(Doing d, doingAt(r, i));
    out.push_back(std::move(d));
  }
  return out;
}

// The left join keeps two cases apart: no row means there is no such node, while a row with a null
// outcome means the node exists but has no report.
Result<std::optional<Doing>> DoingOf(const Context& ctx, Inventory& inv, const std::string& name) {
  VESK_ASSIGN_OR_RETURN(auto r, inv.store().q(ctx,
                                              "select " + std::string(kDoingColumns) +
                                                  ", n.id from node n left join node_report r on r.node = n.id "
                                                  "where n.name = $1",
                                              name));
  if (r.empty()) return fail(wrapAfter(ErrNoSuchNode, name));
  if (r.isNull(0, 1)) return std::optional<Doing>();
  VESK_ASSIGN_OR_RETURN(Doing d, doingAt(r, 0));
  return std::optional<Doing>(std::move(d));
}

// The last column is true only when the report names a declaration and its digest equals the one
// last sent. An empty digest, or a null on either side, counts as not current.
Result<std::vector<Reported>> LastReports(const Context& ctx, Inventory& inv) {
  VESK_ASSIGN_OR_RETURN(auto r, inv.store().q(ctx,
                                              "select n.name, coalesce(r.outcome, ''), "
                                              "  extract(epoch from r.at)::text, extract(epoch from n.sent_at)::text, "
                                              "  coalesce(r.declared <> '' and r.declared = n.sent, false) "
                                              "from node n left join node_report r on r.node = n.id "
                                              "order by n.name collate \"C\""));
  std::vector<Reported> out;
  for (int i = 0; i < r.size(); ++i) {
    out.push_back(Reported{r.text(i, 0), r.text(i, 1), epochAt(r, i, 2), epochAt(r, i, 3), r.boolean(i, 4)});
  }
  return out;
}

Status RecordSent(const Context& ctx, Inventory& inv, const std::string& nodeID, const std::string& digest) {
  VESK_ASSIGN_OR_RETURN(auto r,
                        inv.store().q(ctx, "update node set sent = $2, sent_at = now() where id = $1", nodeID, digest));
  // An update that matches no row is not an error to the store, so the affected count is what
  // reveals an unknown node.
  if (r.affected() == 0) return fail(wrapAfter(ErrNoSuchNode, nodeID));
  return {};
}

Status RecordSentAll(const Context& ctx, Inventory& inv, const std::vector<std::pair<std::string, std::string>>& sent) {
  // An empty batch succeeds without opening a transaction.
  if (sent.empty()) return {};
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& [id, digest] : sent) rows.push_back({{"id", id}, {"digest", digest}});
  // One transaction: a batch is recorded whole or not at all.
  VESK_TRY(inv.store().inTx<bool>(ctx, [&](store::Conn& c) -> Result<bool> {
    VESK_ASSIGN_OR_RETURN(auto r, c.q(ctx,
                                      "update node set sent = x.digest, sent_at = now() "
                                      "from jsonb_to_recordset($1::jsonb) as x(id uuid, digest text) "
                                      "where node.id = x.id",
                                      rows.dump()));
    // Fewer updated rows than entries means an id matched no node, and failing here undoes the
    // rows already updated. The ids must also be distinct: a node listed twice is updated once, so
    // two entries for it would count as 1 and fail the batch.
    if (r.affected() != static_cast<int64_t>(sent.size())) {
      return fail(wrapAfter(ErrNoSuchNode, "one of the nodes just sent to is gone"));
    }
    return true;
  }));
  return {};
}

// clock_timestamp() reads the clock at the call, whereas now() gives the start of the transaction.
Result<TimePoint> StoreNow(const Context& ctx, Inventory& inv) {
  VESK_ASSIGN_OR_RETURN(auto r, inv.store().q(ctx, "select extract(epoch from clock_timestamp())::text"));
  auto now = epochAt(r, 0, 0);
  if (!now) return fail("the inventory store's clock cannot be read");
  return *now;
}

// Unlike DoingOf, an unknown name is not an error here: it gives the same empty string as a node
// that was never sent anything.
Result<std::string> Outstanding(const Context& ctx, Inventory& inv, const std::string& name) {
  VESK_ASSIGN_OR_RETURN(auto r, inv.store().q(ctx, "select coalesce(sent, '') from node where name = $1", name));
  if (r.empty()) return std::string();
  return r.text(0, 0);
}

Result<std::vector<Machine>> Waiting(const Context& ctx, Inventory& inv,
                                     const std::map<std::string, std::string>& would) {
  VESK_ASSIGN_OR_RETURN(auto r, inv.store().q(ctx,
                                              "select name, coalesce(sent, ''), extract(epoch from sent_at)::text "
                                              "from node order by name collate \"C\""));
  std::vector<Machine> out;
  for (int i = 0; i < r.size(); ++i) {
    auto it = would.find(r.text(i, 0));
    // Nodes that `would` does not mention are passed over, as are those already sent the same
    // digest. With "d2" wanted, a node last sent "d1" is listed and one last sent "d2" is not.
    // Names in `would` that match no node are silently left out, since the loop runs over the
    // stored nodes.
    if (it == would.end() || it->second == r.text(i, 1)) continue;
    out.push_back(Machine{r.text(i, 0), r.text(i, 1), epochAt(r, i, 2), r.text(i, 1).empty()});
  }
  return out;
}

}  // namespace vesk::inventory
