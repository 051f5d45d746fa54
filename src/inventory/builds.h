// The build history: what each build machine made from which commit, or why it could not.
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

inline const Error ErrNotAsked = Error::fixed("this vesk asked for no build of that id");

// One thing a build made ("name", "kind", "reference").
struct Artifact {
  std::string Name, Kind, Reference;
  bool operator==(const Artifact&) const = default;
};

// One build, as recorded.
struct Build {
  std::string ID, Repository, Ref;
  std::string Module;  // empty when the build never got as far as a manifest
  std::string Commit;
  std::string On;        // the build machine
  std::string Path;      // the module's directory inside the repository
  std::string Manifest;  // raw JSON; empty when none
  std::vector<std::string> Against;
  std::string Failed;  // empty when it worked; the builder's own words otherwise
  std::vector<Artifact> Made;
  std::optional<TimePoint> At;  // set when read back
  bool Worked() const { return Failed.empty(); }
  bool operator==(const Build&) const = default;
};

// Records the build. A build whose id is already recorded is left as it is, so one result kept
// by both the waiting command and serve is kept once.
Status RecordBuild(const Context& ctx, Inventory& inv, const Build& b);

// Records that a build of the repository was asked for under the id, so that its result is
// kept whenever it arrives. Asking again under the same id changes nothing.
Status RecordBuildRequest(const Context& ctx, Inventory& inv, const std::string& id, const std::string& repository);

// RecordBuild for a result that arrived while nobody waited: it is kept only when its id was
// asked for (RecordBuildRequest); otherwise nothing is written and the error is ErrNotAsked.
Status RecordAskedBuild(const Context& ctx, Inventory& inv, const Build& b);

// Records the broker account of a build machine; recording it again changes nothing.
Status RecordBuildMachine(const Context& ctx, Inventory& inv, const std::string& account);
// Whether the broker account is one a build machine was given.
Result<bool> IsBuildMachine(const Context& ctx, Inventory& inv, const std::string& account);

// The newest builds first, at most limit, of the module when one is named.
Result<std::vector<Build>> Builds(const Context& ctx, Inventory& inv, const std::string& module, int limit);

// For each module, the artifacts of its latest build that worked, keyed by the module's name,
// "/" and the artifact's name, each to its reference as recorded.
Result<std::map<std::string, std::string>> HeldArtifacts(const Context& ctx, Inventory& inv);

// For each module and commit, the latest build of it that worked, oldest first: what a
// catalogue that asks to catch up is told again.
Result<std::vector<Build>> Announceable(const Context& ctx, Inventory& inv);

}  // namespace vesk::inventory
