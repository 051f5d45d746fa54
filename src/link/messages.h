// The messages the control plane exchanges with node agents, module runtimes and build machines
// over the bus, and the bytes their signatures cover. Pure: no socket, no store, no clock.
//
// Writers put keys in the order each message lists them and leave out the fields marked as
// omitted when empty; bytes travel as standard Base64 with padding; raw JSON is embedded as it
// was given; times are RFC 3339 in UTC with fractional seconds only when not zero. Readers
// match keys in any letter case and ignore keys they do not know.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace vesk::link {

// The envelope of one declaration: the document, exactly the bytes that were signed, and the
// 64-byte Ed25519 signature of them.
struct Signed {
  std::string Declaration;
  std::string Signature;
  bool operator==(const Signed&) const = default;
};

// What an adopted machine already runs.
struct Held {
  std::string ID, Module, Kind, Target;
  TimePoint Since{};
  std::string Changed, Kept;
  bool operator==(const Held&) const = default;
};

// How an adopted machine is reached today.
struct Reach {
  std::string Protocol, Address;
  int64_t Port = 0;
  std::string By;
  bool Published = false;
  int64_t ContainerPort = 0;
  bool operator==(const Reach&) const = default;
};

// The state of a tunnel a node carries.
struct CarriedTunnel {
  std::string Interface;
  int64_t Port = 0;
  std::string Range;
  int64_t Peers = 0;
  std::string State, Note, Kept;
  bool operator==(const CarriedTunnel&) const = default;
};

struct TunnelPeer {
  std::string PublicKey, Address;
  bool operator==(const TunnelPeer&) const = default;
};

// A WireGuard tunnel found on a machine.
struct Tunnel {
  std::string Interface, Unit, Config;
  int64_t Port = 0;
  int64_t MTU = 0;
  std::string Address, Range, PublicKey;
  std::vector<TunnelPeer> Peers;
  bool operator==(const Tunnel&) const = default;
};

// A node's proof that it took over a tunnel under a new key.
struct Rekey {
  std::string Previous, OverlayKey;
  link::Tunnel Tunnel;
  std::string Proof;  // bytes
  bool operator==(const Rekey&) const = default;
};

// A node's word after applying (or refusing) a declaration, or about adoption, tunnels, rekeys.
struct Report {
  std::string Node;
  std::vector<std::string> Applied;
  std::map<std::string, std::string> Failed;
  std::string Refused, Superseded;
  std::vector<int64_t> Carried;
  std::string Declared;
  std::vector<link::Held> Held;
  std::string Firewall;
  std::vector<Reach> Reachable;
  std::optional<CarriedTunnel> Tunnel;
  std::optional<link::Rekey> Rekey;
  // Never on the wire: set by serve from the message that carried the report. The publisher's
  // message id (empty when it set none), and when the report was made (ReportedAt).
  std::string MessageID;
  std::optional<TimePoint> At;
  bool operator==(const Report&) const = default;
};

// A heartbeat.
struct Alive {
  std::string Node;
  bool operator==(const Alive&) const = default;
};

// A machine asking to join.
struct EnrolRequest {
  std::string Node, Secret;
  std::string PublicKey;  // bytes; exactly 32 to be considered
  std::string OverlayKey, SealingKey, ServingKey;
  std::optional<std::string> Profile;  // raw JSON (an object)
  std::string Proof;                   // bytes
  std::optional<link::Tunnel> Tunnel;
  std::string ReplyTo;
  bool Redelivered = false;  // from the bus's redelivery mark, never on the wire
  bool operator==(const EnrolRequest&) const = default;
};

// The answer to an enrolment.
struct EnrolReply {
  bool Accepted = false;
  bool TryAgain = false;
  std::string Node, Queue, Password, Fingerprint;
  std::string Signer;  // bytes
  std::string Broker, Refusal;
  bool operator==(const EnrolReply&) const = default;
};

struct BuildRequest {
  std::string ID, Repository, Ref, Path;
  std::map<std::string, std::string> Held;
  bool operator==(const BuildRequest&) const = default;
};

struct MadeArtifact {
  std::string Name, Kind, Reference;
  bool operator==(const MadeArtifact&) const = default;
};

struct BuildResult {
  std::string ID, Repository, Path, Ref, On, Module, Commit;
  std::string Manifest;  // raw JSON, empty when none
  std::vector<MadeArtifact> Made;
  std::vector<std::string> Against;
  std::string Failed;
  bool operator==(const BuildResult&) const = default;
};

struct Announcement {
  std::string Module, Commit, Repository, Path, Ref;
  std::string Manifest;  // raw JSON, empty when none
  std::vector<std::string> Against;
  std::vector<MadeArtifact> Made;
  bool Replay = false;
  bool operator==(const Announcement&) const = default;
};

struct Upgraded {
  std::string Module, Commit, Previous;
  bool operator==(const Upgraded&) const = default;
};

// A module runtime's answer to a tool call.
struct Answer {
  std::string Result;  // raw JSON, empty when none
  std::string Error;
  bool operator==(const Answer&) const = default;
};

// Writers. A raw JSON field that is not one JSON value fails.
std::string Write(const Signed& m);
Result<std::string> Write(const Report& m);
std::string Write(const Alive& m);
Result<std::string> Write(const EnrolRequest& m);
std::string Write(const EnrolReply& m);
std::string Write(const BuildRequest& m);
Result<std::string> Write(const BuildResult& m);
Result<std::string> Write(const Announcement& m);
std::string Write(const Upgraded& m);
Result<std::string> Write(const Answer& m);

// Readers: the message in body, or why it cannot be read.
Result<Signed> ReadSigned(std::string_view body);
Result<Report> ReadReport(std::string_view body);
Result<Alive> ReadAlive(std::string_view body);
Result<EnrolRequest> ReadEnrolRequest(std::string_view body);
Result<EnrolReply> ReadEnrolReply(std::string_view body);
Result<BuildRequest> ReadBuildRequest(std::string_view body);
Result<BuildResult> ReadBuildResult(std::string_view body);
Result<Announcement> ReadAnnouncement(std::string_view body);
Result<Upgraded> ReadUpgraded(std::string_view body);
Result<Answer> ReadAnswer(std::string_view body);

// Whether the report only says that the node set the declaration it names aside for a newer one:
// superseded is set, and nothing was applied, failed or refused.
bool SetAside(const Report& r);

// Whether the bytes are exactly one well-formed JSON value (white space around it allowed).
bool IsJSON(std::string_view bytes);

// The digest of a declaration: the lower-case hexadecimal SHA-256 of the document's bytes.
std::string DigestOf(std::string_view document);

// The queue a node takes its declarations from: "node." and the node's name.
std::string QueueFor(std::string_view node);
// The queue a build's results are copied to: "builds.reply." and the request id.
std::string ReplyQueue(std::string_view id);

// The bytes a machine signs to enrol, with the private half of its identity key.
std::string EnrolProof(const EnrolRequest& r);
// The bytes a node signs, with its recorded identity key, to take a tunnel over under a new key.
// No tunnel contributes empty fields and port "0".
std::string RekeyProof(std::string_view node, std::string_view previous, std::string_view key, const Tunnel* tunnel);
// The claimant of a token: the lower-case hexadecimal SHA-256 of the presented public key bytes.
std::string Claimant(std::string_view publicKey);

}  // namespace vesk::link
