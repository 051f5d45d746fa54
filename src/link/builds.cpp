#include "link/builds.h"

#include <chrono>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "catalogue/manifest.h"
#include "catalogue/rendered.h"

namespace vesk::link {

namespace {

class OverCurrent : public Builders {
 public:
  explicit OverCurrent(Amqp& bus) : bus_(bus) {}

  Result<BuildResult> Submit(const Context& ctx, Duration wait, const BuildRequest& request) override {
    const std::string reply = "builds.reply." + request.ID;
    VESK_TRY(bus_.DeclareQueue(ctx, reply, false, true, true));
    VESK_TRY(bus_.Bind(ctx, reply, "vesk", "built"));
    VESK_ASSIGN_OR_RETURN(std::string tag, bus_.ConsumeAcked(ctx, reply));
    Outgoing m;
    m.RoutingKey = "builds";
    m.Body = Write(request);
    m.Properties.ContentType = "application/json";
    m.Properties.Persistent = true;
    m.Properties.CorrelationID = request.ID;
    m.Properties.ReplyTo = reply;
    // The request is kept by "builds" until a build machine takes it, however long that is.
    VESK_TRY(bus_.DeclareQueue(ctx, "builds", true, false, false));
    VESK_TRY(bus_.Publish(ctx, m));
    const auto deadline = Context::Clock::now() + wait;
    while (true) {
      auto now = Context::Clock::now();
      if (now >= deadline) return fail(WaitingFor(wait));
      auto got = bus_.Receive(ctx, deadline - now);
      if (!got) {
        if (ctx.done()) return fail(got.error());
        return fail("the connection closed while waiting for a build");
      }
      if (!*got) return fail(WaitingFor(wait));
      if ((*got)->Returned || (*got)->ConsumerTag != tag) continue;
      auto r = ReadBuildResult((*got)->Body);
      if (!r) return fail(wrap(r.error(), "a build machine answered with something unreadable"));
      if (r->ID != request.ID) continue;
      return *r;
    }
  }

  void Close() override {}

 private:
  Amqp& bus_;
};

}  // namespace

std::string BuildID() {
  return "build-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
}

Error WaitingFor(Duration wait) {
  return errorf(
      "no build machine answered within {}. Either nothing holds {} — in which case the work is queued and "
      "will be done when something does — or a build is taking longer than this",
      formatDuration(wait), kBuildSeat);
}

std::unique_ptr<Builders> CurrentBuilds(Amqp& bus) { return std::make_unique<OverCurrent>(bus); }

namespace {

// The manifest with each resource's "image" or "source" string replaced by what rewrite gives
// for it (nothing: left as it is); the text as it was when nothing changed or it cannot be read.
std::string rewrittenReferences(const std::string& manifest,
                                const std::function<std::optional<std::string>(const std::string&)>& rewrite) {
  using nlohmann::ordered_json;
  ordered_json doc = ordered_json::parse(manifest, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return manifest;
  auto resources = doc.find("resources");
  if (resources == doc.end() || !resources->is_array()) return manifest;
  bool changed = false;
  for (auto& r : *resources) {
    if (!r.is_object()) continue;
    for (const char* key : {"image", "source"}) {
      auto it = r.find(key);
      if (it == r.end() || !it->is_string()) continue;
      const std::string ref = it->get<std::string>();
      if (auto replaced = rewrite(ref); replaced && *replaced != ref) {
        *it = *replaced;
        changed = true;
      }
    }
  }
  if (!changed) return manifest;
  return doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

std::string RecordedManifest(const std::string& manifest, const std::vector<MadeArtifact>& made) {
  return rewrittenReferences(manifest, [&made](const std::string& ref) -> std::optional<std::string> {
    for (const auto& a : made) {
      if (!a.Reference.empty() && a.Reference == ref) return catalogue::Recorded(ref);
    }
    return std::nullopt;
  });
}

std::string RoutedManifest(const std::string& manifest, const std::vector<inventory::Artifact>& made,
                           const std::string& address) {
  if (address.empty()) return manifest;
  return rewrittenReferences(manifest, [&made, &address](const std::string& ref) -> std::optional<std::string> {
    const std::string recorded = catalogue::Recorded(ref);
    for (const auto& a : made) {
      if (!a.Reference.empty() && a.Reference == recorded) return catalogue::Rerouted(ref, address);
    }
    return std::nullopt;
  });
}

std::vector<MadeArtifact> RoutedArtifacts(const std::vector<inventory::Artifact>& made, const std::string& address) {
  std::vector<MadeArtifact> out;
  for (const auto& a : made)
    out.push_back({a.Name, a.Kind, address.empty() ? a.Reference : catalogue::Rerouted(a.Reference, address)});
  return out;
}

inventory::Build BuildFrom(const BuildResult& r) {
  inventory::Build b;
  b.ID = r.ID;
  b.Repository = r.Repository;
  b.Ref = r.Ref;
  b.Commit = r.Commit;
  b.On = r.On;
  b.Path = r.Path;
  b.Against = r.Against;
  b.Failed = r.Failed;
  for (const auto& a : r.Made) b.Made.push_back({a.Name, a.Kind, catalogue::Recorded(a.Reference)});
  if (!r.Manifest.empty()) {
    b.Manifest = RecordedManifest(r.Manifest, r.Made);
    if (auto m = catalogue::ParseManifest(b.Manifest)) b.Module = m->Module;
  }
  return b;
}

}  // namespace vesk::link
