// serve: the control plane's long-running listener on the current bus.
#include <memory>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/text.h"
#include "broker/management.h"
#include "broker/settings.h"
#include "controller/building.h"
#include "controller/bus.h"
#include "controller/commands.h"
#include "controller/enrolment.h"
#include "controller/stores.h"
#include "controller/upgrades.h"
#include "envfile/envfile.h"
#include "link/bus.h"
#include "link/serve.h"
#include "web/server.h"

namespace vesk::controller {

namespace {

// How long serve waits at start for a broker that is away, and how often it asks again.
constexpr auto kBrokerWait = std::chrono::seconds(60);
constexpr auto kBrokerAgain = std::chrono::seconds(2);

// Connects to the current bus; a broker that is away (restarting, or not up yet) is waited for
// up to kBrokerWait, said once in the log.
Result<std::unique_ptr<link::Amqp>> connectWaiting(const Context& ctx, std::ostream& err,
                                                   const std::function<void(const std::string&)>& log) {
  auto until = Context::Clock::now() + kBrokerWait;
  bool said = false;
  for (;;) {
    auto bus = link::Connect(ctx, said ? nullptr : &err);
    if (bus || !is(bus.error(), link::ErrBrokerAway) || ctx.done() || Context::Clock::now() >= until) return bus;
    if (!said) {
      log(fmt::format("waiting up to {} for the broker: {}", formatDuration(kBrokerWait), bus.error().text()));
      said = true;
    }
    if (!ctx.sleepFor(kBrokerAgain)) return bus;
  }
}

// VESK_REQUIRE_SENDER: 1 refuses reports, heartbeats and build results that name no broker
// account; unset, empty or 0 believes them as before.
Result<bool> senderRequired() {
  VESK_ASSIGN_OR_RETURN(std::string v, envfile::Value(link::kRequireSenderVariable));
  std::string_view s = trimSpace(v);
  if (s.empty() || s == "0") return false;
  if (s == "1") return true;
  return fail(errorf("{} is {}; it is 1 to refuse what names no sender, or 0 (or unset) to believe it",
                     link::kRequireSenderVariable, quote(s)));
}

}  // namespace

Status serveCommand(Call& call) {
  FlagSet flags("serve", &call.err);
  std::string* metricsAt =
      flags.text("metrics", "", "where to serve metrics in the Prometheus text format (off when empty)");
  Duration* wait = flags.duration(
      "wait", Duration::zero(),
      "in a one-at-a-time roll-out, how long to wait for each machine to report applying the new version before "
      "sending the next (0: do not wait)");
  VESK_TRY(flags.parse(call.args));
  if (!flags.rest().empty()) return fail("serve takes no arguments");
  std::ostream& out = call.out;
  auto log = [&out](const std::string& line) { link::LogLine(out, line); };
  // A store that does not answer within seconds is away: serve holds what it cannot record.
  store::LimitsScope limits(store::kServingLimits);

  // The metrics page listens before anything is consumed, so an address that is taken or
  // unreadable ends serve at once; it stops when serve does.
  link::ServeMetrics metrics;
  Context serving = call.ctx.withCancel();
  const Context& ctx = serving;
  std::unique_ptr<web::Server> metricsServer;
  std::thread metricsThread;
  if (!metricsAt->empty()) {
    web::Options options;
    options.Routes = {
        {"GET", "/metrics", [&metrics](const Context&, const web::Request&) {
           return web::Response{200, "text/plain; version=0.0.4; charset=utf-8", metrics.exposition(), {}};
         }}};
    auto listening = web::Server::Listen(*metricsAt, std::move(options));
    if (!listening) return fail(wrap(listening.error(), "serve cannot offer its metrics"));
    metricsServer = std::move(*listening);
  }
  struct Stopping {
    Context& serving;
    std::thread& thread;
    ~Stopping() {
      serving.cancel();
      if (thread.joinable()) thread.join();
    }
  } stopping{serving, metricsThread};
  if (metricsServer) {
    metricsThread = std::thread([&] {
      if (Status s = metricsServer->Serve(serving); !s)
        log(fmt::format("the metrics page stopped: {}", s.error().text()));
    });
    log(fmt::format("metrics on http://{}/metrics", metricsServer->address()));
  }

  VESK_ASSIGN_OR_RETURN(std::unique_ptr<Stores> stores, openStores(ctx));
  VESK_ASSIGN_OR_RETURN(identity::Identity * ids, stores->Identity(ctx));
  VESK_ASSIGN_OR_RETURN(identity::SigningKey key, ids->Establish(ctx));
  log(fmt::format("signing as {}", key.Fingerprint().substr(0, 16)));

  std::unique_ptr<broker::ManagementClient> management;
  if (auto m = broker::ManagementFromEnvironment(); m) {
    management = std::make_unique<broker::ManagementClient>(*m);
  } else if (!is(m.error(), broker::ErrNotConfigured)) {
    return fail(m.error());
  }

  broker::Broker handed;
  if (auto b = broker::FromEnvironment(); b) {
    handed = *b;
  } else if (is(b.error(), broker::ErrNotConfigured)) {
    log(fmt::format("no broker address configured, so enrolled nodes will not be told how to reconnect. Set {} and {}.",
                    broker::kAddressVariable, broker::kCertificateVariable));
  } else {
    return fail(b.error());
  }

  VESK_ASSIGN_OR_RETURN(bool requireSender, senderRequired());

  VESK_ASSIGN_OR_RETURN(std::string nats, envfile::Placed(broker::kNATSVariable, &call.err));
  // The current bus is read as every setting is: the variable, or the file its _FILE names.
  VESK_ASSIGN_OR_RETURN(std::string amqp, envfile::Value(broker::kAMQPVariable));
  VESK_TRY(broker::MustBeOneBus(amqp, nats));

  Enrolment enrolment;
  enrolment.Inventory = &stores->Inventory();
  enrolment.Identity = ids;
  enrolment.Management = management.get();
  enrolment.Broker = handed;
  enrolment.OnNATS = !nats.empty();
  enrolment.Log = log;

  VESK_ASSIGN_OR_RETURN(std::unique_ptr<link::Amqp> bus, connectWaiting(ctx, call.err, log));
  struct Closing {
    link::Amqp& bus;
    ~Closing() { bus.Close(); }
  } closing{*bus};

  if (!nats.empty()) VESK_TRY(raiseTheBus(ctx, stores->Inventory(), nats, out));

  BuildKeeping keeping(stores->Inventory());
  link::Server server(*bus, &enrolment, &enrolment, out);
  server.SetMetrics(&metrics);
  server.SetRecorder(&keeping);
  server.SetSenders(&keeping, requireSender);
  if (requireSender)
    log(fmt::format("{} is set: a report, heartbeat or build result that names no sender is refused",
                    link::kRequireSenderVariable));

  // A catalogue's upgrade announcements and requests to catch up. A roll-out that waits for each
  // machine's report goes on recording reports while it waits: serve handles them meanwhile.
  Following following(*stores, log);
  following.Wait = *wait;
  following.Pause = [&server](const Context& c, Duration d) { return server.Meanwhile(c, d); };
  VESK_TRY(server.Also(ctx, "module-moved"));
  server.SetUpgrader(&following);
  VESK_TRY(server.Also(ctx, "catch-up"));
  server.SetReplayer(&following);
  return server.Serve(ctx);
}

}  // namespace vesk::controller
