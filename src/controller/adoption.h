// Adoption's acts: taking a module over on an adopted node, converging it (a preview and its
// digest, then the flip), and returning a converged node to adopted; and the recording of
// what an adopted node reports. The commands and the command API call the same acts.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "controller/planned.h"
#include "controller/stores.h"
#include "inventory/inventory.h"
#include "inventory/nodes.h"
#include "link/messages.h"

namespace vesk::controller {

// How long an adoption report is good for the flip.
inline constexpr std::chrono::minutes reportFreshFor{15};

// A time as the operator reads it in the preview and `node show`: local, "2024-03-09 17:05:00".
std::string localSeconds(TimePoint t);

// take <node> <module>: records the module as taken, holding the node meanwhile.
Said takeAct(const Context& ctx, Stores& stores, const std::string& node, const std::string& module);

// converge <node>: without yes, only the preview and its digest; with yes, the flip, refused
// unless digest names the preview as it is now. An empty filter means "nftables".
Said convergeAct(const Context& ctx, Stores& stores, const std::string& node, bool yes, const std::string& digest,
                 const std::string& filter);

// adopt <node>: returns a converged node to adopted and sends it its declaration.
Said adoptAct(const Context& ctx, Stores& stores, const std::string& node);

// What serve records of a report from an adopted node: when it carries anything held, a
// firewall or anything reachable, all three are stored together for the node with that id; when
// it carries the state of the tunnel it found, that account is stored too.
Status RecordAdoptionReport(const Context& ctx, inventory::Inventory& inv, const std::string& nodeID,
                            const link::Report& report);

// Text a machine reported, for `node show`: as it is when it is plain printable ASCII, quoted
// (%q) otherwise, so that a line break or control character in it never reaches the terminal.
std::string reportedText(std::string_view text);

// The adoption lines of `node show`: the mode, and for an adopted node what is taken, what it
// found and holds, and its found tunnel.
Result<std::string> adoptionLines(const Context& ctx, inventory::Inventory& inv, const inventory::Node& node);

}  // namespace vesk::controller
