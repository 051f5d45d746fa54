// Builds over the bus: asking a build machine (the holder of the vesk-build-machine seat) to
// build a repository and waiting for its result, and turning a result into the build record.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "inventory/builds.h"
#include "link/amqp.h"
#include "link/messages.h"

namespace vesk::link {

// The seat whose holder builds.
inline constexpr const char* kBuildSeat = "vesk-build-machine";

// A new request id: "build-" and the current Unix time in nanoseconds.
std::string BuildID();

// The error of a wait that ran out: the request stays queued for the seat's holder.
Error WaitingFor(Duration wait);

// Whoever takes build requests and answers with results.
class Builders {
 public:
  virtual ~Builders() = default;
  // Submits the request and waits up to wait for the result carrying its id.
  virtual Result<BuildResult> Submit(const Context& ctx, Duration wait, const BuildRequest& request) = 0;
  virtual void Close() = 0;
};

// Builders over the current bus, on a connection the caller owns: the request goes to the queue
// "builds", persistent, and the result comes back through "vesk"/"built" on a reply queue of its
// own.
std::unique_ptr<Builders> CurrentBuilds(Amqp& bus);

// The manifest with each resource's "image" and "source" that names one of the made references
// rewritten in its recorded form. Text that is not a JSON object is returned as it is.
std::string RecordedManifest(const std::string& manifest, const std::vector<MadeArtifact>& made);

// The recorded manifest with each resource's "image" and "source" whose recorded form is one of
// the build's artifacts routed to the artifact store at address. An empty address, or text that
// is not a JSON object, leaves it as it is.
std::string RoutedManifest(const std::string& manifest, const std::vector<inventory::Artifact>& made,
                           const std::string& address);
// The build's artifacts with every reference routed to the artifact store at address (none:
// as recorded).
std::vector<MadeArtifact> RoutedArtifacts(const std::vector<inventory::Artifact>& made, const std::string& address);

// The build record of a result: the fields copied, the artifacts' references and the manifest
// in their recorded forms, and the module named by the manifest when it parses.
inventory::Build BuildFrom(const BuildResult& result);

}  // namespace vesk::link
