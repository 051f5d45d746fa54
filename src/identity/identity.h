// The identity store: the control plane's signing key, the identity key each node presented,
// the key each node serves TLS with and its certificate, and the vesk's certificate authority.
// Node ids here are inventory ids; nothing joins across the two databases.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "identity/certs.h"
#include "store/store.h"

namespace vesk::identity {

inline constexpr const char* kContext = "identity";

inline const Error ErrNoSigningKey = Error::fixed("this control plane has no signing key");
inline const Error ErrNotThisNode = Error::fixed("that key does not identify that node");

// The embedded migrations of the identity schema, ordered by number.
Result<std::vector<store::Migration>> Migrations();

// The control plane's signing key, public half only.
struct SigningKey {
  std::string ID;
  std::string Public;  // 32 bytes
  TimePoint Created{};

  // The SHA-256 of the 32 public-key bytes, as 64 lower-case hex digits.
  std::string Fingerprint() const;
};

// A node's identity key.
struct NodeKey {
  std::string ID;
  std::string Node;    // the inventory node id
  std::string Public;  // 32 bytes
  TimePoint Issued{};
};

class Identity {
 public:
  explicit Identity(std::unique_ptr<store::Store> s) : s_(std::move(s)) {}
  // Opens the identity store from its settings in the environment; does not wait for the server.
  static Result<std::unique_ptr<Identity>> Open(const Context& ctx, std::ostream* warn = nullptr);
  Status Ready(const Context& ctx, std::chrono::nanoseconds within) { return s_->Ready(ctx, within); }
  void Close() { s_->Close(); }
  store::Store& store() { return *s_; }

  // The active signing key, or ErrNoSigningKey.
  Result<SigningKey> Active(const Context& ctx);
  // The active signing key, made first when there is none. Processes racing to make the first
  // one all end with the one that was stored.
  Result<SigningKey> Establish(const Context& ctx);
  // The Ed25519 signature of exactly these bytes by the active key; ErrNoSigningKey without one.
  // The private half is read for each signature and leaves this class only as the signature.
  Result<std::string> Sign(const Context& ctx, std::string_view message);
  // The signatures of each message, in order, by the active key, read once for all of them.
  Result<std::vector<std::string>> SignEach(const Context& ctx, const std::vector<std::string>& messages);

  // Makes public (32 bytes) the node's one live identity key, revoking the ones before it.
  Result<NodeKey> RecordNodeKey(const Context& ctx, const std::string& node, std::string_view publicKey);
  // Forgets every identity key the node ever presented, live or revoked, and the serving keys
  // and certificates kept on them (the node is being removed); returns how many keys went.
  Result<int64_t> ForgetNode(const Context& ctx, const std::string& node);
  // The node's live identity key, or ErrNotThisNode.
  Result<NodeKey> LiveKey(const Context& ctx, const std::string& node);
  // Checks signature over challenge against the node's live key; ErrNotThisNode when it does
  // not verify or the node has no live key.
  Status VerifyNode(const Context& ctx, const std::string& node, std::string_view challenge,
                    std::string_view signature);

  // Records the key the node serves TLS with on its live key; an empty key changes nothing.
  Status RecordServingKey(const Context& ctx, const std::string& node, const std::string& key);
  // The serving key on the node's live key; empty when there is none.
  Result<std::string> ServingKeyOf(const Context& ctx, const std::string& node);

  // The vesk's authority, made on first use; processes racing to make it end with one.
  Result<Authority> EstablishAuthority(const Context& ctx);
  // A certificate (PEM) for name over the node's (its id's) serving key (standard base64 of 32
  // bytes): the one kept on the node's live key that still stands (the same single name and key,
  // over a year of validity left) unchanged, or else a new one kept there. Certificates are the
  // node's own: another node presenting the same serving key neither reads nor replaces them.
  Result<std::string> Certify(const Context& ctx, const std::string& node, const std::string& name,
                              const std::string& servingKey);

 private:
  std::unique_ptr<store::Store> s_;
};

}  // namespace vesk::identity
