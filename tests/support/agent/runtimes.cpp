#include "agent/runtimes.h"

#include "broker/jetstream.h"

namespace vesk::testsupport {

Result<std::unique_ptr<StandInRuntime>> StandInRuntime::Start(const std::string& url, const std::string& module,
                                                              const std::string& tool, Answering answer, bool decoy) {
  std::unique_ptr<StandInRuntime> r(new StandInRuntime());
  VESK_ASSIGN_OR_RETURN(r->bus_, link::Amqp::Dial(r->ctx_, url));
  link::Amqp& bus = *r->bus_;
  VESK_TRY(bus.DeclareExchange(r->ctx_, "vesk.rpc", "topic", true));
  VESK_ASSIGN_OR_RETURN(std::string queue, bus.DeclareQueue(r->ctx_, "", false, true, true));
  // The binding must exist before Start returns, because a topic exchange drops what matches no
  // queue and a call made straight afterwards would be lost. Module "mail" and tool "send" give
  // the key "mail.send".
  VESK_TRY(bus.Bind(r->ctx_, queue, "vesk.rpc", module + "." + tool));
  VESK_TRY(bus.Consume(r->ctx_, queue));
  // The thread keeps a plain pointer to the heap object, which stays valid when the unique_ptr is
  // moved to the caller; the destructor joins the thread before the object goes.
  StandInRuntime* self = r.get();
  r->thread_ = std::thread([self, answer = std::move(answer), decoy] {
    while (!self->ctx_.done()) {
      auto got = self->bus_->Receive(self->ctx_, std::chrono::milliseconds(100));
      if (!got || !*got) continue;
      const link::Delivery& d = **got;
      (void)self->bus_->Ack(d.Tag);
      {
        std::lock_guard l(self->mu_);
        self->last_ = d.Body;
      }
      ++self->calls_;  // counted before answering, so a caller that has its answer sees the call
      link::Outgoing reply;
      reply.Exchange = "vesk.rpc";
      reply.RoutingKey = d.Properties.ReplyTo;
      reply.Properties.ContentType = "application/json";
      // For a call with correlation id "c1" the decoy goes out first as "c1-other" to the same
      // reply queue, so a caller that takes the first reply without comparing ids gets the wrong
      // body.
      if (decoy) {
        reply.Body = R"({"result":"not yours"})";
        reply.Properties.CorrelationID = d.Properties.CorrelationID + "-other";
        (void)self->bus_->Publish(self->ctx_, reply);
      }
      reply.Body = answer(d.Body);
      reply.Properties.CorrelationID = d.Properties.CorrelationID;
      (void)self->bus_->Publish(self->ctx_, reply);
    }
  });
  return r;
}

// This also runs when Start fails half way, with no thread or no connection yet, hence the two
// checks.
StandInRuntime::~StandInRuntime() {
  ctx_.cancel();
  if (thread_.joinable()) thread_.join();
  if (bus_) bus_->Close();
}

Result<std::unique_ptr<StandInBuilder>> StandInBuilder::Start(const std::string& url, Building build, Duration delay,
                                                              std::string account) {
  std::unique_ptr<StandInBuilder> b(new StandInBuilder());
  VESK_ASSIGN_OR_RETURN(b->bus_, link::Amqp::Dial(b->ctx_, url));
  link::Amqp& bus = *b->bus_;
  VESK_TRY(bus.DeclareExchange(b->ctx_, "vesk", "direct", true));
  VESK_TRY(bus.DeclareQueue(b->ctx_, "builds", true, false, false));
  VESK_TRY(bus.Consume(b->ctx_, "builds", 1));
  StandInBuilder* self = b.get();
  b->thread_ = std::thread([self, build = std::move(build), delay, account = std::move(account)] {
    while (!self->ctx_.done()) {
      auto got = self->bus_->Receive(self->ctx_, std::chrono::milliseconds(100));
      if (!got || !*got) continue;
      const link::Delivery d = **got;
      auto request = link::ReadBuildRequest(d.Body);
      if (!request) {
        (void)self->bus_->Reject(d.Tag);
        continue;
      }
      {
        // The request is stored before the counter goes up, so a test that has seen Requests()
        // rise finds it in Last(). Both happen before the delay, so a test can act while the
        // request is still unanswered. Unreadable requests are rejected without being counted.
        std::lock_guard l(self->mu_);
        self->last_ = *request;
      }
      ++self->requests_;
      auto until = Context::Clock::now() + delay;
      // Sleeping in slices of 20 ms keeps destruction quick even when the delay is long.
      while (!self->ctx_.done() && Context::Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (self->ctx_.done()) return;  // the request stays unacknowledged, as a machine that went away
      std::optional<link::BuildResult> result = build(*request);
      link::Outgoing m;
      m.Exchange = "vesk";
      m.RoutingKey = "built";
      m.Properties.ContentType = "application/json";
      m.Properties.CorrelationID = request->ID;
      m.Properties.UserID = account;
      if (result) {
        // Whatever id the callback set is replaced, so the body and the correlation id name the
        // same request.
        result->ID = request->ID;
        auto body = link::Write(*result);
        m.Body = body ? *body : std::string("{}");
      } else {
        m.Body = "this is not a build result";
      }
      (void)self->bus_->Publish(self->ctx_, m);
      (void)self->bus_->Ack(d.Tag);
    }
  });
  return b;
}

StandInBuilder::~StandInBuilder() {
  ctx_.cancel();
  if (thread_.joinable()) thread_.join();
  if (bus_) bus_->Close();
}

link::BuildRequest StandInBuilder::Last() const {
  std::lock_guard l(mu_);
  return last_;
}

// Defined here so that the header needs no JetStream types; the destructor has to be in this file
// too, where Impl is complete.
struct StandInNATSBuilder::Impl {
  std::unique_ptr<broker::JetStream> js;
  std::unique_ptr<broker::Listening> requests;
};

Result<std::unique_ptr<StandInNATSBuilder>> StandInNATSBuilder::Start(const std::string& url,
                                                                      StandInBuilder::Building build) {
  std::unique_ptr<StandInNATSBuilder> b(new StandInNATSBuilder());
  b->impl_ = std::make_unique<Impl>();
  VESK_ASSIGN_OR_RETURN(b->impl_->js, broker::JetStream::Dial(url));
  VESK_ASSIGN_OR_RETURN(b->impl_->requests, b->impl_->js->Listen("vesk.seat.vesk-build-machine.accept.build"));
  StandInNATSBuilder* self = b.get();
  b->thread_ = std::thread([self, build = std::move(build)] {
    while (!self->ctx_.done()) {
      auto got = self->impl_->requests->Next(self->ctx_, std::chrono::milliseconds(100));
      if (!got || !*got) continue;
      auto request = link::ReadBuildRequest(**got);
      // A request that cannot be read is skipped without an answer and without being counted.
      if (!request) continue;
      ++self->requests_;
      std::optional<link::BuildResult> result = build(*request);
      std::string body = "this is not a build result";
      if (result) {
        result->ID = request->ID;
        if (auto w = link::Write(*result)) body = *w;
      }
      (void)self->impl_->js->Publish("vesk.seat.vesk-build-machine.event.built", body, std::chrono::seconds(5));
    }
  });
  return b;
}

StandInNATSBuilder::~StandInNATSBuilder() {
  ctx_.cancel();
  if (thread_.joinable()) thread_.join();
  if (impl_) {
    // The subscription is dropped before the connection it was opened on is closed.
    impl_->requests.reset();
    if (impl_->js) impl_->js->Close();
  }
}

}  // namespace vesk::testsupport
