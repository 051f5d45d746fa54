// Sending nodes their declarations: composing each, signing, publishing on the current bus with
// the broker's confirm, and recording what was sent. push and declare are built on it, and so
// are the acts that must send a few nodes all or nothing (sendTo).
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "controller/planned.h"
#include "controller/stores.h"
#include "inventory/nodes.h"
#include "inventory/reports.h"
#include "link/amqp.h"
#include "planning/planner.h"

namespace vesk::controller {

// A node whose declaration was composed, and what is to be sent to it.
struct ReadyNode {
  std::string Node;
  planning::Declaration Sendable;
};

// Composes one node's declaration.
using ComposeStep = std::function<Result<planning::Declaration>(const Context&, const std::string& node)>;

// Composes each named node in order. A failure becomes a refusal ("<node>:\n<error>"); a node
// that owns nothing is said so on out and is still ready to be sent.
std::pair<std::vector<ReadyNode>, std::vector<std::string>> composeEach(const Context& ctx,
                                                                        const std::vector<std::string>& names,
                                                                        const ComposeStep& compose, std::ostream& out);

// Prints, for each module the node cannot host and each capability it misses, why.
void reportUnhostable(std::ostream& out, const std::string& node, const catalogue::Resolution& resolution);

// No refusals: success. Otherwise the error counting the refusals and the nodes that were sent.
Status couldNotBeResolved(const std::vector<std::string>& refusals, size_t sent);

// What a node would be sent now, composed without choosing anything.
struct Prediction {
  std::string Digest;  // of the declaration composed from what there is
  // What its next push would make that is not there yet; when there is any, the node is not
  // running what it would be sent, whatever its digest.
  std::vector<std::string> Missing;
  bool operator==(const Prediction&) const = default;
};

// node name → what it would be sent now. Nodes that cannot be planned or composed are left out.
Result<std::map<std::string, Prediction>> wouldSend(const Context& ctx, planning::Planner& planner,
                                                    const std::vector<inventory::Node>& nodes,
                                                    const planning::Generators& generators);

// The nodes of would that are not running what they would be sent (inventory::Waiting), those
// missing something counted whatever their digest, ordered by name.
Result<std::vector<inventory::Machine>> waitingAmong(const Context& ctx, inventory::Inventory& inv,
                                                     const std::map<std::string, Prediction>& would);

// How a wait passes the time between two looks: false when it must stop (ctx done, or what
// it waits on can no longer arrive).
using Pause = std::function<bool(const Context&, Duration)>;

// Waits until the node reports on the declaration of that digest in a report recorded after
// since (a time of the inventory store's clock, read before the declaration was published, so
// that neither an earlier report on the same digest nor clocks of other machines count):
// applied succeeds, failed or refused fails, and so does the wait running out. An empty digest
// returns at once. Between looks it sleeps for poll, or passes the time with pause when one is
// given.
Status waitForApplied(const Context& ctx, inventory::Inventory& inv, const std::string& node, const std::string& digest,
                      TimePoint since, Duration wait, std::ostream& out, Duration poll = std::chrono::milliseconds(500),
                      const Pause& pause = {});

// What a send of ready nodes did.
struct SendOutcome {
  std::map<std::string, std::string> Digests;  // node → the digest recorded as sent
  std::vector<std::string> Returned;           // nodes the broker had no queue for, as refusals
  std::vector<std::string> NoQueue;            // the names of those nodes, in the same order
  size_t Told = 0;                             // nodes the broker took a declaration for
};

// Signs and publishes the ready nodes' declarations, confirms pipelined, and records `sent` for
// each the broker confirmed, in order, printing `indent`"sent <node> <n> resource(s)". A node
// the broker had no queue for is not recorded and is listed in Returned. Any other error stops
// at that node; the nodes before it stay sent and recorded.
Result<SendOutcome> sendReady(const Context& ctx, Stores& stores, link::Amqp& bus, const std::vector<ReadyNode>& ready,
                              const std::map<std::string, std::string>& ids, std::ostream& out,
                              const std::string& indent = "");

// The generators of the private network, obtained once per command.
Result<planning::Generators> networkGenerators(const Context& ctx, Stores& stores);

// Makes the planner a command plans with.
using PlannerMaker = std::function<Result<std::unique_ptr<planning::Planner>>(const Context&, Stores&)>;

struct PushOptions {
  std::optional<std::string> Node;  // one node, and those it leaves behind
  bool Behind = false;              // only the machines that failed or would be sent something new
  Duration Wait{};                  // with Node: how long to wait for its report on what was sent
};

// The push command's act on open stores: results on out, warnings on err. plannerMaker makes
// the planners it composes with (the command's own by default).
Status push(const Context& ctx, Stores& stores, const PushOptions& options, std::ostream& out, std::ostream& err,
            const PlannerMaker& plannerMaker = plannerFor);

// Composes all the named nodes and sends them only if every one could be composed: otherwise
// "nothing was sent. …" and nothing is published. The first error while sending ends it.
Status sendTo(const Context& ctx, Stores& stores, const std::vector<std::string>& names, std::ostream& out);

}  // namespace vesk::controller
