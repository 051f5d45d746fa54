#include "agent/agent.h"

#include <nlohmann/json.hpp>

#include "secrets/signing.h"

namespace vesk::testsupport {

Result<std::unique_ptr<StandInAgent>> StandInAgent::Start(const Context& ctx, const std::string& url,
                                                          const std::string& node, const std::string& signer) {
  VESK_ASSIGN_OR_RETURN(auto bus, link::Amqp::Dial(ctx, url));
  VESK_TRY(bus->DeclareQueue(ctx, link::QueueFor(node), true, false, false));
  return std::unique_ptr<StandInAgent>(new StandInAgent(std::move(bus), node, signer));
}

Result<std::optional<Received>> StandInAgent::Next(const Context& ctx, Duration wait) {
  if (!consuming_) {
    VESK_TRY(bus_->Consume(ctx, link::QueueFor(node_), 16));
    consuming_ = true;
  }
  VESK_ASSIGN_OR_RETURN(auto d, bus_->Receive(ctx, wait));
  if (!d) return std::optional<Received>();
  VESK_TRY(bus_->Ack(d->Tag));
  VESK_ASSIGN_OR_RETURN(link::Signed s, link::ReadSigned(d->Body));
  if (!secrets::VerifySignature(signer_, s.Declaration, s.Signature))
    return fail(errorf("the declaration for {} does not carry a signature of the key it trusts", node_));
  Received r;
  r.Body = d->Body;
  r.Document = s.Declaration;
  r.Digest = link::DigestOf(s.Declaration);
  r.Properties = d->Properties;
  auto j = nlohmann::json::parse(s.Declaration, nullptr, false);
  if (!j.is_object()) return fail("the declaration is not an object");
  r.Version = j.value("declaration", 0);
  r.OwnsNothing = j.value("owns_nothing", false);
  if (j.contains("resources") && j["resources"].is_array()) r.Resources = j["resources"].size();
  return std::optional<Received>(std::move(r));
}

Status StandInAgent::Report(const Context& ctx, const link::Report& report) {
  VESK_ASSIGN_OR_RETURN(std::string body, link::Write(report));
  link::Outgoing m;
  m.Exchange = "vesk";
  m.RoutingKey = "report";
  m.Body = std::move(body);
  m.Properties.ContentType = "application/json";
  return bus_->Publish(ctx, m);
}

Status StandInAgent::Leave(const Context& ctx) { return bus_->DeleteQueue(ctx, link::QueueFor(node_)); }

Result<std::unique_ptr<StandInInbox>> StandInInbox::Start(const Context& ctx, const std::string& url) {
  VESK_ASSIGN_OR_RETURN(auto bus, link::Amqp::Dial(ctx, url));
  VESK_TRY(bus->DeclareExchange(ctx, "vesk", "direct", true));
  VESK_TRY(bus->DeclareQueue(ctx, "control", true, false, false));
  VESK_TRY(bus->Bind(ctx, "control", "vesk", "report"));
  VESK_TRY(bus->Consume(ctx, "control", 64));
  return std::unique_ptr<StandInInbox>(new StandInInbox(std::move(bus)));
}

Result<std::optional<link::Report>> StandInInbox::NextReport(const Context& ctx, const std::string& node,
                                                             Duration wait) {
  auto until = Context::Clock::now() + wait;
  while (Context::Clock::now() < until) {
    VESK_ASSIGN_OR_RETURN(auto d, bus_->Receive(ctx, until - Context::Clock::now()));
    if (!d) break;
    VESK_TRY(bus_->Ack(d->Tag));
    if (d->RoutingKey != "report") continue;
    auto r = link::ReadReport(d->Body);
    if (r && r->Node == node) return std::optional<link::Report>(std::move(*r));
  }
  return std::optional<link::Report>();
}

inventory::Doing DoingFrom(const link::Report& r, const std::string& nodeID) {
  inventory::Doing d;
  d.Node = nodeID;
  d.Declared = r.Declared;
  d.Applied = static_cast<int64_t>(r.Applied.size());
  d.At = std::chrono::system_clock::now();
  if (!r.Refused.empty()) {
    d.Outcome = "refused";
    d.Refused = r.Refused;
  } else if (!r.Failed.empty()) {
    d.Outcome = "failed";
    for (const auto& [id, why] : r.Failed) d.Failed.push_back({id, why});
  } else {
    d.Outcome = "applied";
  }
  return d;
}

}  // namespace vesk::testsupport
