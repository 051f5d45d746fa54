#include "agent/agent.h"

#include <fmt/format.h>
#include <unistd.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "secrets/signing.h"

namespace vesk::testsupport {

Result<std::unique_ptr<StandInAgent>> StandInAgent::Start(const Context& ctx, const std::string& url,
                                                          const std::string& node, const std::string& signer) {
  VESK_ASSIGN_OR_RETURN(auto bus, link::Amqp::Dial(ctx, url));
  VESK_TRY(bus->DeclareQueue(ctx, link::QueueFor(node), true, false, false));
  return std::unique_ptr<StandInAgent>(new StandInAgent(std::move(bus), node, signer, AccountOf(url)));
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

void Stamps::Put(link::Properties& p, const std::string& node) {
  static std::atomic<uint64_t> sent{0};
  static const uint64_t run = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  p.MessageID = fmt::format("standin-{:x}-{}", run, ++sent);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  int64_t& last = last_[node];
  last = std::max<int64_t>(now.count(), last + 1);
  p.Timestamp = last;
}

Status StandInAgent::Report(const Context& ctx, const link::Report& report) {
  VESK_ASSIGN_OR_RETURN(std::string body, link::Write(report));
  link::Outgoing m;
  m.Exchange = "vesk";
  m.RoutingKey = "report";
  m.Body = std::move(body);
  m.Properties.ContentType = "application/json";
  stamps_.Put(m.Properties, report.Node);
  m.Properties.UserID = as_.value_or(node_);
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

void Stamp(link::Properties& p, const std::string& account, int64_t& last) {
  static std::atomic<uint64_t> sent{0};
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  last = std::max(now, last + 1);
  p.UserID = account;
  p.MessageID = fmt::format("standin-{}-{}", ::getpid(), ++sent);
  p.Timestamp = last;
}

std::string AccountOf(const std::string& url) {
  auto scheme = url.find("://");
  auto from = scheme == std::string::npos ? 0 : scheme + 3;
  auto at = url.find('@', from);
  if (at == std::string::npos) return "guest";
  std::string user = url.substr(from, at - from);
  return user.substr(0, user.find(':'));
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

namespace vesk::testsupport {

Result<std::unique_ptr<StandInMachine>> StandInMachine::Start(const Context& ctx, const std::string& url) {
  VESK_ASSIGN_OR_RETURN(auto bus, link::Amqp::Dial(ctx, url));
  VESK_ASSIGN_OR_RETURN(std::string replies, bus->DeclareQueue(ctx, "", false, true, true));
  VESK_ASSIGN_OR_RETURN(secrets::SigningPair keys, secrets::MakeSigningPair());
  return std::unique_ptr<StandInMachine>(
      new StandInMachine(std::move(bus), std::move(keys), std::move(replies), AccountOf(url)));
}

Result<link::EnrolRequest> StandInMachine::Request(const std::string& node, const std::string& secret,
                                                   const std::string& overlayKey, bool sign) const {
  link::EnrolRequest r;
  r.Node = node;
  r.Secret = secret;
  r.PublicKey = keys_.Public;
  r.OverlayKey = overlayKey;
  if (sign) {
    VESK_ASSIGN_OR_RETURN(r.Proof, secrets::SignMessage(keys_.Private, link::EnrolProof(r)));
  }
  return r;
}

Status StandInMachine::Send(const Context& ctx, const link::EnrolRequest& request) {
  VESK_ASSIGN_OR_RETURN(std::string body, link::Write(request));
  static int counter = 0;
  correlation_ = "enrol-" + std::to_string(++counter) + "-" + replies_;
  link::Outgoing m;
  m.Exchange = "vesk";
  m.RoutingKey = "enrol";
  m.Body = std::move(body);
  m.Properties.ContentType = "application/json";
  m.Properties.ReplyTo = replies_;
  m.Properties.CorrelationID = correlation_;
  Stamp(m.Properties, account_, stamped_);
  m.Properties.UserID = as_.value_or(request.Node);
  return bus_->Publish(ctx, m);
}

Result<link::EnrolReply> StandInMachine::Answer(const Context& ctx, Duration wait) {
  if (!consuming_) {
    VESK_TRY(bus_->Consume(ctx, replies_, 16));
    consuming_ = true;
  }
  auto until = Context::Clock::now() + wait;
  while (Context::Clock::now() < until) {
    VESK_ASSIGN_OR_RETURN(auto d, bus_->Receive(ctx, until - Context::Clock::now()));
    if (!d) break;
    VESK_TRY(bus_->Ack(d->Tag));
    if (d->Properties.CorrelationID != correlation_) continue;
    return link::ReadEnrolReply(d->Body);
  }
  return fail("no answer to the enrolment arrived in time");
}

Result<link::EnrolReply> StandInMachine::Enrol(const Context& ctx, const link::EnrolRequest& request, Duration wait) {
  if (!consuming_) {
    VESK_TRY(bus_->Consume(ctx, replies_, 16));
    consuming_ = true;
  }
  VESK_TRY(Send(ctx, request));
  return Answer(ctx, wait);
}

Status StandInMachine::Raw(const Context& ctx, const std::string& key, const std::string& body,
                           const std::string& exchange) {
  link::Outgoing m;
  m.Exchange = exchange;
  m.RoutingKey = key;
  m.Body = body;
  m.Properties.ContentType = "application/json";
  Stamp(m.Properties, account_, stamped_);
  m.Properties.UserID = as_.value_or("");
  return bus_->Publish(ctx, m);
}

Status StandInMachine::Report(const Context& ctx, const link::Report& report) {
  link::Properties p;
  stamps_.Put(p, report.Node);
  return ReportAs(ctx, report, p.MessageID, *p.Timestamp);
}

Status StandInMachine::ReportAs(const Context& ctx, const link::Report& report, const std::string& messageID,
                                int64_t timestamp) {
  VESK_ASSIGN_OR_RETURN(std::string body, link::Write(report));
  link::Outgoing m;
  m.Exchange = "vesk";
  m.RoutingKey = "report";
  m.Body = std::move(body);
  m.Properties.ContentType = "application/json";
  m.Properties.UserID = as_.value_or(report.Node);
  m.Properties.MessageID = messageID;
  m.Properties.Timestamp = timestamp;
  return bus_->Publish(ctx, m);
}

Status StandInMachine::Alive(const Context& ctx, const std::string& node) {
  std::optional<std::string> was = as_;
  if (!as_) as_ = node;
  Status s = Raw(ctx, "alive", link::Write(link::Alive{node}));
  as_ = was;
  return s;
}

Result<link::Rekey> StandInMachine::Rekey(const std::string& node, const std::string& previous, const std::string& key,
                                          const link::Tunnel& tunnel, const std::string* otherPrivate) const {
  link::Rekey rk;
  rk.Previous = previous;
  rk.OverlayKey = key;
  rk.Tunnel = tunnel;
  VESK_ASSIGN_OR_RETURN(rk.Proof, secrets::SignMessage(otherPrivate ? *otherPrivate : keys_.Private,
                                                       link::RekeyProof(node, previous, key, &tunnel)));
  return rk;
}

namespace {

std::string envOr(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

// One request to the test broker's management interface; the names passed are the tests' own.
Status manage(const std::string& verb, const std::string& path, const std::string& body) {
  std::string cmd = "curl -sf -o /dev/null -u '" + envOr("VESK_TEST_RABBITMQ_USER", "guest") + ":" +
                    envOr("VESK_TEST_RABBITMQ_PASSWORD", "guest") + "' -X " + verb +
                    " -H 'content-type: application/json' '" + envOr("VESK_TEST_RABBITMQ_MANAGEMENT", "") + path + "'" +
                    (body.empty() ? "" : " -d '" + body + "'");
  if (std::system(cmd.c_str()) != 0) return fail(errorf("the test broker refused {} {}", verb, path));
  return {};
}

}  // namespace

// The test broker's administrator may publish under any account's user_id (the impersonator
// tag), as the stand-in machines it logs in as do.
Status impersonating() {
  static std::once_flag once;
  static Status done;
  std::call_once(once, [] {
    const std::string user = envOr("VESK_TEST_RABBITMQ_USER", "guest");
    done = manage("PUT", "/api/users/" + user,
                  R"({"password":")" + envOr("VESK_TEST_RABBITMQ_PASSWORD", "guest") +
                      R"(","tags":"administrator,impersonator"})");
  });
  return done;
}

Result<std::unique_ptr<TestVhost>> TestVhost::Make(const std::string& name) {
  if (envOr("VESK_TEST_RABBITMQ_MANAGEMENT", "").empty()) return fail("VESK_TEST_RABBITMQ_MANAGEMENT is not set");
  VESK_TRY(impersonating());
  VESK_TRY(manage("PUT", "/api/vhosts/" + name, ""));
  VESK_TRY(manage("PUT", "/api/permissions/" + name + "/" + envOr("VESK_TEST_RABBITMQ_USER", "guest"),
                  R"({"configure":".*","write":".*","read":".*"})"));
  std::string url = envOr("VESK_TEST_AMQP", "");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return std::unique_ptr<TestVhost>(new TestVhost(name, url + "/" + name));
}

Result<std::string> TestVhost::Account(const std::string& name) {
  const std::string password = "pw-" + name;
  VESK_TRY(manage("PUT", "/api/users/" + name, R"({"password":")" + password + R"(","tags":""})"));
  accounts_.push_back(name);
  VESK_TRY(manage("PUT", "/api/permissions/" + name_ + "/" + name, R"({"configure":".*","write":".*","read":".*"})"));
  std::string at = envOr("VESK_TEST_AMQP", "");
  at = at.substr(at.rfind('@') + 1);
  while (!at.empty() && at.back() == '/') at.pop_back();
  return "amqp://" + name + ":" + password + "@" + at + "/" + name_;
}

TestVhost::~TestVhost() {
  (void)manage("DELETE", "/api/vhosts/" + name_, "");
  for (const auto& a : accounts_) (void)manage("DELETE", "/api/users/" + a, "");
}

}  // namespace vesk::testsupport
