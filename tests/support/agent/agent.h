// A stand-in node agent on the real bus: it declares its queue as an agent does, takes the
// declarations sent to it, checks their signatures with the key it was told to trust, and
// reports back on "vesk" with the routing key "report". And a stand-in for the control plane's
// inbox, to take those reports off "control".
//
// Everything a stand-in machine publishes carries the user_id of the broker account it speaks
// as, as an agent logged in under its node's account does: the node it speaks for, unless told
// otherwise (As). The tests log in as the test broker's administrator, which TestVhost makes an
// impersonator so that the broker lets it name any account; a machine logged in under an
// account of its own (TestVhost::Account) can name only that one.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "inventory/reports.h"
#include "link/amqp.h"
#include "link/messages.h"
#include "secrets/signing.h"

namespace vesk::testsupport {

// What a node agent puts on each report it publishes: a message id of its own, and a timestamp
// (seconds of its clock) later than that of the last report it made of the node.
class Stamps {
 public:
  void Put(link::Properties& p, const std::string& node);

 private:
  std::map<std::string, int64_t> last_;
};

// A declaration as the agent received it.
struct Received {
  std::string Body;      // the Signed envelope, as it came
  std::string Document;  // the declaration document, exactly the signed bytes
  std::string Digest;    // the digest of the document
  size_t Resources = 0;
  bool OwnsNothing = false;
  int Version = 0;
  link::Properties Properties;
};

class StandInAgent {
 public:
  // Connects to the broker at url and declares the node's queue ("node." and the name,
  // durable), to believe declarations signed by signer (32 bytes).
  static Result<std::unique_ptr<StandInAgent>> Start(const Context& ctx, const std::string& url,
                                                     const std::string& node, const std::string& signer);
  // The next declaration within wait, or nothing. One whose signature does not verify fails.
  Result<std::optional<Received>> Next(const Context& ctx, Duration wait);
  // Publishes a report about the digest: applied, or with the resources that failed, or refused;
  // stamped as an agent stamps it (Stamps).
  Status Report(const Context& ctx, const link::Report& report);
  // Removes the queue, as if the machine had never joined.
  Status Leave(const Context& ctx);
  // Publishes as this broker account from now on; empty publishes no user_id at all.
  void As(std::string account) { as_ = std::move(account); }

 private:
  StandInAgent(std::unique_ptr<link::Amqp> bus, std::string node, std::string signer, std::string account)
      : bus_(std::move(bus)), node_(std::move(node)), signer_(std::move(signer)), account_(std::move(account)) {}
  std::unique_ptr<link::Amqp> bus_;
  std::string node_, signer_;
  std::string account_;  // the user the connection logged in as
  int64_t stamped_ = 0;  // the last timestamp it published
  std::optional<std::string> as_;
  bool consuming_ = false;
  Stamps stamps_;
};

// The control plane's inbox as serve would read it: the "control" queue.
class StandInInbox {
 public:
  static Result<std::unique_ptr<StandInInbox>> Start(const Context& ctx, const std::string& url);
  // The next report about the node within wait (reports about other nodes are dropped).
  Result<std::optional<link::Report>> NextReport(const Context& ctx, const std::string& node, Duration wait);

 private:
  explicit StandInInbox(std::unique_ptr<link::Amqp> bus) : bus_(std::move(bus)) {}
  std::unique_ptr<link::Amqp> bus_;
};

// A machine on the bus as a node agent is before and after it joins: its own Ed25519 identity
// key, an enrolment request sent to "vesk"/"enrol" with a reply queue of its own, reports,
// heartbeats and rekeys.
class StandInMachine {
 public:
  // Connects to the broker at url with a new identity key.
  static Result<std::unique_ptr<StandInMachine>> Start(const Context& ctx, const std::string& url);
  const std::string& PublicKey() const { return keys_.Public; }
  // The request this machine sends for the token's secret: its key, a proof over it signed with
  // its identity key (unless unsigned), and the other keys given.
  Result<link::EnrolRequest> Request(const std::string& node, const std::string& secret,
                                     const std::string& overlayKey = "", bool sign = true) const;
  // Publishes the request and waits for the answer with its correlation id within wait.
  Result<link::EnrolReply> Enrol(const Context& ctx, const link::EnrolRequest& request, Duration wait);
  // Publishes the request without waiting for an answer.
  Status Send(const Context& ctx, const link::EnrolRequest& request);
  // The answer to a request sent before, within wait.
  Result<link::EnrolReply> Answer(const Context& ctx, Duration wait);
  Status Report(const Context& ctx, const link::Report& report);
  // A report with the message id and timestamp given: one handed over again, or one arriving
  // after a newer one.
  Status ReportAs(const Context& ctx, const link::Report& report, const std::string& messageID, int64_t timestamp);
  Status Alive(const Context& ctx, const std::string& node);
  // A raw message to the exchange ("vesk" unless given) with the routing key.
  Status Raw(const Context& ctx, const std::string& key, const std::string& body, const std::string& exchange = "vesk");
  // Publishes as this broker account from now on; empty publishes no user_id at all. Until
  // then a report or heartbeat names the node it is about, and an enrolment the node asked for.
  void As(std::string account) { as_ = std::move(account); }
  // A rekey signed with this machine's identity key (or the key given).
  Result<link::Rekey> Rekey(const std::string& node, const std::string& previous, const std::string& key,
                            const link::Tunnel& tunnel, const std::string* otherPrivate = nullptr) const;

 private:
  StandInMachine(std::unique_ptr<link::Amqp> bus, secrets::SigningPair keys, std::string replies, std::string account)
      : bus_(std::move(bus)), keys_(std::move(keys)), replies_(std::move(replies)), account_(std::move(account)) {}
  std::unique_ptr<link::Amqp> bus_;
  secrets::SigningPair keys_;
  std::string replies_;
  std::string account_;  // the user the connection logged in as
  int64_t stamped_ = 0;  // the last timestamp it published
  std::string correlation_;
  std::optional<std::string> as_;
  bool consuming_ = false;
  Stamps stamps_;
};

// A virtual host of its own on the test broker (through its management interface at
// VESK_TEST_RABBITMQ_MANAGEMENT), open to the test user, removed when the value goes, so that
// tests consuming "control" never take each other's messages.
class TestVhost {
 public:
  static Result<std::unique_ptr<TestVhost>> Make(const std::string& name);
  ~TestVhost();
  // The AMQP URL of the test broker on this virtual host.
  const std::string& URL() const { return url_; }
  // A broker account of its own (no tags, so it can publish under its own user_id only), free
  // to do anything on this virtual host and removed with it; returns its AMQP URL here.
  Result<std::string> Account(const std::string& name);

 private:
  TestVhost(std::string name, std::string url) : name_(std::move(name)), url_(std::move(url)) {}
  std::string name_, url_;
  std::vector<std::string> accounts_;
};

// Stamps a publication as a machine does: user id = the account (the broker checks it), a
// fresh message id, and a timestamp in seconds strictly after the last one (kept in last).
void Stamp(link::Properties& p, const std::string& account, int64_t& last);
// The user an AMQP URL logs in as ("guest" when it names none).
std::string AccountOf(const std::string& url);

// What serve records of a report: its outcome and failures, for the node with that id.
inventory::Doing DoingFrom(const link::Report& r, const std::string& nodeID);

}  // namespace vesk::testsupport
