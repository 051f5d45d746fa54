#include "link/bus.h"

#include <fmt/format.h>

#include "envfile/envfile.h"
#include "link/messages.h"

namespace vesk::link {

Result<std::unique_ptr<Amqp>> Connect(const Context& ctx, std::ostream* warn) {
  VESK_ASSIGN_OR_RETURN(std::string url, envfile::Placed(kBrokerAMQP, warn));
  return ConnectTo(ctx, url, kBrokerAMQP);
}

Result<std::unique_ptr<Amqp>> ConnectTo(const Context& ctx, const std::string& url, const std::string& setting) {
  if (trimSpace(url).empty()) {
    return fail(
        errorf("this control plane has no {}, so it cannot reach its broker. Nodes talk to it over the "
               "broker and nowhere else, so without this it can hold records and answer nothing",
               setting));
  }
  auto dialled = Amqp::Dial(ctx, std::string(trimSpace(url)), kPublishWait);
  if (!dialled) return fail(wrap(dialled.error(), "cannot reach the broker named in {}", setting));
  std::unique_ptr<Amqp> bus = std::move(*dialled);
  auto failed = [&](Error e) {
    bus->Close();
    return fail(std::move(e));
  };
  for (const auto& [name, kind] : {std::pair{"vesk", "direct"}, std::pair{"vesk.events", "topic"}}) {
    if (auto s = bus->DeclareExchange(ctx, name, kind, true); !s)
      return failed(wrap(s.error(), "cannot declare the {} exchange", name));
  }
  if (auto q = bus->DeclareQueue(ctx, "control", true, false, false); !q)
    return failed(wrap(q.error(), "cannot declare the {} queue", "control"));
  for (const char* key : {"enrol", "report", "alive", "built"}) {
    if (auto s = bus->Bind(ctx, "control", "vesk", key); !s)
      return failed(wrap(s.error(), "cannot bind {} to {}/{}", "control", "vesk", key));
  }
  return bus;
}

Status CheckQueueName(std::string_view node) {
  bool ok = !node.empty() && node.size() <= 200;
  for (char c : node) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) ok = false;
  }
  if (ok) return {};
  return fail(
      errorf("{} cannot name a queue on the broker: a node's name there is letters, digits, dots, dashes "
             "and underscores, at most 200 of them",
             quote(node)));
}

Error NoQueue(const std::string& node) {
  return errorf("{} has no queue on the broker yet — it has not joined, so nothing was delivered", node);
}

Result<std::string> SignedFor(const Context& ctx, const Signer& signer, const std::string& node,
                              std::string_view declaration) {
  if (!IsJSON(declaration)) return fail(errorf("refusing to send {} something that is not a declaration", node));
  auto signature = signer(ctx, declaration);
  if (!signature) return fail(wrap(signature.error(), "cannot sign a declaration for {}", node));
  return Write(Signed{std::string(declaration), std::move(*signature)});
}

Outgoing DeclarationMessage(const std::string& node, std::string body) {
  Outgoing m;
  m.RoutingKey = QueueFor(node);
  m.Body = std::move(body);
  m.Properties.ContentType = "application/json";
  m.Properties.Persistent = true;
  m.Mandatory = true;
  return m;
}

Status PublishDeclaration(const Context& ctx, Amqp& bus, const std::string& node, std::string body,
                          Context::Clock::time_point deadline) {
  VESK_TRY(CheckQueueName(node));
  std::vector<Outgoing> one{DeclarationMessage(node, std::move(body))};
  auto fates = bus.PublishConfirmed(ctx, one, deadline);
  if (!fates) return fail(wrap(fates.error(), "cannot publish the declaration for {}", node));
  switch (fates->front()) {
    case Fate::Confirmed: return {};
    case Fate::Returned: return fail(NoQueue(node));
    case Fate::Refused: return fail(errorf("the broker refused the declaration for {}", node));
  }
  return {};
}

Status Declare(const Context& ctx, Amqp& bus, const Signer& signer, const std::string& node, Duration timeout,
               std::string_view declaration) {
  VESK_TRY(CheckQueueName(node));
  VESK_ASSIGN_OR_RETURN(std::string body, SignedFor(ctx, signer, node, declaration));
  return PublishDeclaration(ctx, bus, node, std::move(body), Context::Clock::now() + timeout);
}

}  // namespace vesk::link
