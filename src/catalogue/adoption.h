// Adoption as composition and the converge preview see it: what an adopted machine reports it
// holds and what is reachable on it, the openings and the guard composed for it, and the preview
// of converging it with its digest. Everything here is pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "catalogue/firewall.h"
#include "catalogue/json.h"
#include "catalogue/rendering.h"
#include "catalogue/resolve.h"

namespace vesk::adoption {

// One thing an adopted machine found and holds until its module is taken.
struct Held {
  std::string ID;
  std::string Module;
  std::string Kind;    // "container", "file", …
  std::string Target;  // what it is: a path, a container name
  std::optional<TimePoint> Since;
  std::string Changed;  // set when something other than the vesk changed it
  std::string Kept;     // where the original was kept
  bool operator==(const Held&) const = default;
  // "<kind> <target> (<id>)".
  std::string text() const;
};

// One thing reachable on the machine.
struct Reach {
  std::string Protocol;
  std::string Address;  // the local address it listens on
  int64_t Port = 0;
  std::string By;          // the program that listens
  bool Published = false;  // a container runtime publishes it
  int64_t ContainerPort = 0;
  bool operator==(const Reach&) const = default;
  // "<protocol>/<port>", then " <by>", then " (published, container port <n>)".
  std::string description() const;
};

// Whether a reported address is the machine's own loopback ("127.…", "::1", "localhost",
// brackets ignored).
bool Loopback(std::string_view address);

// protocol → machine port → inner port, for what a container runtime publishes beyond loopback.
using PublishedPorts = std::map<std::string, std::map<int64_t, int64_t>>;

// What the containers among resources publish: every "ports" entry with a machine and an inner
// port, unless it is bound to a loopback address.
PublishedPorts Published(const std::vector<catalogue::Json>& resources);

// One "opening" resource per (protocol, port) the rules open to the vesk or anywhere and per
// foundation port (tcp, everywhere), sorted by port, then protocol; "forwarded" to the inner
// port when the container runtime publishes it, else "incoming".
std::vector<catalogue::Json> Openings(const catalogue::Rules& rules, const std::vector<int64_t>& foundation,
                                      const PublishedPorts& published);

// The machine ports the guard refuses from outside for the modules taken on the node, sorted.
std::vector<int64_t> guarded(const std::vector<catalogue::Json>& output,
                             const std::map<std::string, std::string>& owner, const catalogue::Rules& rules,
                             const catalogue::Resolution& r, const catalogue::Rendering& with);

// The guard's nftables text for the ports.
std::string AsGuard(const std::vector<int64_t>& ports);
// The systemd unit that loads the guard.
extern const std::string_view GuardUnit;

// Nothing for no ports; otherwise the package, the guard file, its unit and the running service.
std::vector<catalogue::Json> GuardResources(const std::vector<int64_t>& ports);

// Adoption as composition reaches it.
catalogue::AdoptionEnvelope Envelope();

// The firewall converging would give the node.
struct DerivedFilter {
  std::vector<catalogue::Rule> Rules;
  std::vector<int64_t> Foundation;
  std::vector<std::string> Vesk;  // the overlay addresses of the nodes on the private network
  bool Outward = false;           // the node has a public domain
};

// What becomes of a reachable entry under the derived filter.
std::string Fate(const Reach& reach, const DerivedFilter& filter);

// Everything the preview of converging one node is made of.
struct PreviewOf {
  std::string Node;
  std::string ReportedAt;  // the adoption report's time as the operator reads it
  std::vector<Reach> Reachable;
  std::vector<Held> HeldItems;
  std::string Firewall;             // the firewall the node found; empty or "none" when none
  std::vector<std::string> ToTake;  // sorted by name
  std::string FilterModule;
  bool FilterAssigned = false;
};

struct Preview {
  std::string Text;    // without a trailing newline
  std::string Digest;  // 12 lower-case hexadecimal characters
};

Preview MakePreview(const PreviewOf& of, const DerivedFilter& filter);

}  // namespace vesk::adoption
