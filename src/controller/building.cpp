/*
 * Asks build machines for a build over a JetStream bus, and passes the results they report to the
 * inventory. Submit publishes a request on one subject and reads outcomes from another until one
 * carries the request's ID or the wait runs out. BuildKeeping stands apart from that exchange and
 * goes straight to the inventory.
 */
#include "controller/building.h"

#include "broker/broker.h"
#include "broker/jetstream.h"
#include "inventory/builds.h"

namespace vesk::controller {

namespace {

constexpr const char* kBuiltSubject = "vesk.seat.vesk-build-machine.event.built";
constexpr const char* kBuildSubject = "vesk.seat.vesk-build-machine.accept.build";

class OverNATS : public link::Builders {
 public:
  explicit OverNATS(std::unique_ptr<broker::JetStream> js) : js_(std::move(js)) {}

  Result<link::BuildResult> Submit(const Context& ctx, Duration wait, const link::BuildRequest& request) override {
    // Listening starts before the request is published, so an outcome sent straight after it is
    // not missed.
    auto listening = js_->Listen(kBuiltSubject);
    if (!listening) return fail(wrap(listening.error(), "cannot listen for a build's outcome"));
    if (Status s = js_->Publish(kBuildSubject, link::Write(request), std::chrono::seconds(30)); !s)
      return fail(wrap(s.error(), "cannot submit a build"));
    // The wait starts once the publish has returned and is shared by the passes of the loop: with
    // a wait of 60 s and another request's result read at 45 s, the next read gets 15 s.
    const auto deadline = Context::Clock::now() + wait;
    while (true) {
      auto now = Context::Clock::now();
      if (now >= deadline) return fail(link::WaitingFor(wait));
      auto got = (*listening)->Next(ctx, deadline - now);
      if (!got) {
        if (ctx.done()) return fail(got.error());
        return fail(wrap(got.error(), "waiting for a build's outcome"));
      }
      if (!*got) return fail(link::WaitingFor(wait));
      auto r = link::ReadBuildResult(**got);
      if (!r) return fail(wrap(r.error(), "a build machine answered with something unreadable"));
      // The subject is shared between requests, so a result with another ID is passed over.
      if (r->ID != request.ID) continue;
      return *r;
    }
  }

  void Close() override { js_->Close(); }

 private:
  std::unique_ptr<broker::JetStream> js_;
};

}  // namespace

Result<std::unique_ptr<link::Builders>> BuildsOverNATS(const std::string& address) {
  auto js = broker::JetStream::Dial(address);
  if (!js) {
    // Names the Bare form, since the address itself can carry a user and password.
    return fail(wrap(js.error(), "cannot reach the bus at {} to ask for a build", broker::CredentialIn(address).Bare));
  }
  return std::unique_ptr<link::Builders>(std::make_unique<OverNATS>(std::move(*js)));
}

Status BuildKeeping::Built(const Context& ctx, const link::BuildResult& result) {
  return inventory::RecordAskedBuild(ctx, inv_, link::BuildFrom(result));
}

Result<bool> BuildKeeping::BuildMachine(const Context& ctx, const std::string& account) {
  return inventory::IsBuildMachine(ctx, inv_, account);
}

}  // namespace vesk::controller
