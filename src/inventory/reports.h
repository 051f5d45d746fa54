// What nodes report back: what each did with the last declaration sent to it, the overview of
// last reports, and what each was last sent.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "inventory/inventory.h"

namespace vesk::inventory {

// A resource that failed to apply, and the node's words about it.
struct FailedResource {
  std::string ID;
  std::string Error;
};

// What a node did with the last declaration.
struct Doing {
  std::string Node;     // the node's id when recording; its name when read back
  std::string Outcome;  // "applied", "failed" or "refused"
  std::string Refused;  // the node's words when it refused the whole declaration
  std::vector<FailedResource> Failed;
  int64_t Applied = 0;
  TimePoint At{};
  std::string Declared;            // digest of the declaration the report is about
  std::optional<TimePoint> Since;  // when the current failure first appeared
  int64_t Times = 0;               // how many reports in a row said that failure
  // When recording: the id of the message that carried the report (empty: none), and when the
  // node made it (none: now).
  std::string MessageID;
  std::optional<TimePoint> Made;

  // The node did not apply what it was sent.
  bool Wrong() const { return Outcome != "applied"; }
  // The same failure has been reported at least three times in a row.
  bool Stuck() const { return Wrong() && Times >= 3 && Since.has_value(); }
};

// One line of the overview of last reports.
struct Reported {
  std::string Node;               // the node's name
  std::string Outcome;            // empty when the node never reported
  std::optional<TimePoint> At;    // when it reported
  std::optional<TimePoint> Sent;  // when it was last sent something
  bool Current = false;           // its last report is about exactly what it was last sent
};

// A machine that would be sent something new.
struct Machine {
  std::string Node;  // its name
  std::string Sent;  // the digest last sent, may be empty
  std::optional<TimePoint> SentAt;
  bool Never = false;  // nothing was ever sent
};

// Replaces the node's report and returns true, unless the recorded report came in the same
// message (a message id equal to doing's) or was made later than doing: then nothing changes and
// it returns false. Decided in the store, under the node's row lock, so it holds between
// processes. An applied report clears the failure count; a report saying the same failure as
// the previous one (same outcome, same refusal, same failed resource ids in any order) counts up
// from it and keeps when it started; any other restarts at one. A previous report that cannot be
// read fails the recording.
Result<bool> RecordDoing(const Context& ctx, Inventory& inv, const std::string& nodeID, const Doing& doing);
// RecordDoing, and when the report replaced the recorded one, in the same transaction: the ports
// the node carries, the resources it owns (when owned is given) and that it was seen now. One
// commit for all of it, so a report is recorded whole or not at all.
Result<bool> RecordReport(const Context& ctx, Inventory& inv, const std::string& nodeID, const Doing& doing,
                          const std::vector<int64_t>& carried, const std::optional<std::vector<std::string>>& owned);

// Every report that is not "applied", newest first, with node names.
Result<std::vector<Doing>> NotDoingWhatTheyWereTold(const Context& ctx, Inventory& inv);

// The node's last report, or nothing when it never reported; ErrNoSuchNode for no such node.
Result<std::optional<Doing>> DoingOf(const Context& ctx, Inventory& inv, const std::string& name);

// One line per node, ordered by name, nodes that never reported included.
Result<std::vector<Reported>> LastReports(const Context& ctx, Inventory& inv);

// Records the digest of the declaration just sent to the node, and when.
Status RecordSent(const Context& ctx, Inventory& inv, const std::string& nodeID, const std::string& digest);

// Records, in one statement, the digests just sent to several nodes (node id, digest) and when.
// A node id matching no node fails with ErrNoSuchNode and records nothing.
Status RecordSentAll(const Context& ctx, Inventory& inv, const std::vector<std::pair<std::string, std::string>>& sent);

// The inventory store's clock now: what reports are recorded by, whatever the clocks of the
// processes that record them.
Result<TimePoint> StoreNow(const Context& ctx, Inventory& inv);

// The digest last sent to the node; empty when nothing was, or there is no such node.
Result<std::string> Outstanding(const Context& ctx, Inventory& inv, const std::string& name);

// The nodes of `would` (name → the digest each would be sent now) whose last sent digest
// differs from it, ordered by name.
Result<std::vector<Machine>> Waiting(const Context& ctx, Inventory& inv,
                                     const std::map<std::string, std::string>& would);

}  // namespace vesk::inventory
