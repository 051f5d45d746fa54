// The example node agent: what a machine does with its enrolment token, and with every
// declaration the vesk sends it afterwards. It is the other end of the wire protocol, written
// to be read: `enrol` joins with a token, `run` takes declarations, checks their signature,
// applies them under a root directory that stands for "/", and reports.
//
// It speaks through the control plane's own wire code (the messages, the AMQP connection, the
// signing and sealing primitives); the control plane never links it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "link/amqp.h"
#include "link/messages.h"

namespace vesk::agent {

// What a machine keeps between runs in its state directory (0700): its three private keys,
// each in a file of its own (0600), and once it has joined, what the vesk answered
// ("joined.json", 0600: it holds the broker password).
struct State {
  std::string Dir;
  std::string IdentityPublic, IdentityPrivate;  // Ed25519, raw: 32 and 64 bytes
  std::string SealingPublic, SealingPrivate;    // X25519, base64 key texts
  std::string OverlayPublic, OverlayPrivate;    // the WireGuard key pair, base64 key texts
  // From the enrolment reply; empty until the machine joined.
  std::string Node, Queue, Account, Password, Broker, Fingerprint;
  std::string Signer;  // the control plane's 32-byte Ed25519 key, from the token
  bool joined() const { return !Node.empty(); }
};

// Writes the file whole, under a temporary name beside it, then renames it into place, so that a
// reader never sees half of it; mode is set before anything is written, and a link at the
// temporary name is never followed.
Status WriteWhole(const std::string& path, std::string_view bytes, mode_t mode);
// Reads the state directory, making it (0700) and whichever key pair is missing (0600) first.
Result<State> Open(const std::string& dir);
// Writes what the enrolment reply said into the state directory.
Status Keep(const State& s);

// The message id and timestamp of each publication: a fresh random id, and the machine's clock
// in whole seconds, strictly increasing across everything this machine publishes (the last one
// is kept in the state directory, so a restart never goes back).
struct Stamp {
  std::string MessageID;
  int64_t Timestamp = 0;
};
Result<Stamp> NextStamp(const std::string& dir);

// The AMQP URL of the broker for an account. The address is "host:port" or
// "amqp://host:port/vhost". The example agent speaks plain AMQP only, and so only to a broker
// on this machine: it refuses to carry a password in the clear anywhere else.
Result<std::string> BrokerURL(std::string_view address, std::string_view account, std::string_view password);

// Joins the vesk with a token text: makes the keys, sends the enrolment request with its proof
// to "vesk"/"enrol" over the broker the token names, and keeps the reply. Asks again when told
// to (try_again), when no answer comes, or while the broker cannot be reached, until wait ends.
Status Enrol(const Context& ctx, std::string_view token, const std::string& dir, Duration wait, std::ostream& log);

// What applying one declaration came to: the ids applied and those that failed with why.
struct Outcome {
  std::vector<std::string> Applied;
  std::map<std::string, std::string> Failed;
};

// Applies a declaration document (already verified) under root: files with their modes and
// their secrets opened with the sealing key, directories, and for every other kind a record of
// what it would do. What the last declaration held and this one does not is removed. Refuses
// (an error) a document it cannot read as a whole.
Result<Outcome> Apply(std::string_view document, const State& s, const std::string& root);

// One envelope as it came off the queue, read and checked against the signer (32 bytes): the
// document and its digest, or why it is refused (the digest is filled whenever the document
// could be read out).
struct Checked {
  std::string Document, Digest, Refused;
};
Checked Check(std::string_view envelope, std::string_view signer);

// The report about one envelope exactly as it came off the queue: refused when it is not a
// signed declaration, or not signed by the key this machine trusts; otherwise applied under
// root. The digest it names is filled in whenever the document could be read out.
link::Report Handle(std::string_view envelope, const State& s, const std::string& root);

// Consumes the machine's declarations and reports on each, sending a heartbeat every beat,
// until ctx is cancelled (a clean stop) or the machine has not joined. A lost connection is
// dialled again.
Status Run(const Context& ctx, const std::string& dir, const std::string& root, Duration beat, std::ostream& log);

// One dated log line.
void Log(std::ostream& log, const std::string& text);

}  // namespace vesk::agent
