/*
 * Keeps the identity database: it reads and writes the rows for the signing key, the node keys
 * with their serving keys and certificates, and the certificate authority, and it signs or
 * certifies with the private halves it reads. A key is live while its `retired` or `revoked`
 * column is null. A node's serving key and certificate sit on its live row, so RecordNodeKey comes
 * first, then RecordServingKey, then Certify, which calls on EstablishAuthority only when no kept
 * certificate will do. Establish and EstablishAuthority insert without overwriting and then read
 * back, so what they return is what is stored.
 */
#include "identity/identity.h"

#include <charconv>

#include "secrets/codec.h"
#include "secrets/signing.h"

// Stays outside the namespace: moved inside, this declaration would name a different function.
std::vector<vesk::store::EmbeddedFile> identityMigrationFiles();

namespace vesk::identity {

namespace {

constexpr std::size_t kKeyBytes = 32;

// A time selected as extract(epoch from column)::text.
TimePoint epochAt(const store::Rows& r, int row, int col) {
  if (r.isNull(row, col)) return {};
  const std::string t = r.text(row, col);
  std::string_view s = t;
  std::string_view whole = s.substr(0, s.find('.'));
  // Without a point in the text, whole is all of it and the fraction stays empty; taking substr
  // one past the end would throw.
  std::string_view frac = whole.size() < s.size() ? s.substr(whole.size() + 1) : std::string_view{};
  int64_t seconds = 0;
  std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  int64_t micros = 0;
  // Takes exactly six fraction digits, padding a short fraction with zeros and dropping what
  // follows the sixth. For "1700000000.25" the digits are 2, 5, 0, 0, 0, 0, so micros is 250000;
  // without the padding it would be 25.
  for (std::size_t i = 0; i < 6; ++i) {
    char c = i < frac.size() ? frac[i] : '0';
    micros = micros * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
  }
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(seconds) +
                                                                   std::chrono::microseconds(micros)));
}

// Relies on the column order id, node, public, issued, which the queries in RecordNodeKey and
// LiveKey both keep.
NodeKey nodeKeyAt(const store::Rows& r, int i) {
  return NodeKey{r.text(i, 0), r.text(i, 1), r.bytes(i, 2), epochAt(r, i, 3)};
}

}  // namespace

Result<std::vector<store::Migration>> Migrations() {
  return store::LoadMigrations(identityMigrationFiles(), "migrations");
}

Result<std::unique_ptr<Identity>> Identity::Open(const Context& ctx, std::ostream* warn) {
  VESK_ASSIGN_OR_RETURN(auto s, store::Store::Open(ctx, kContext, warn));
  return std::make_unique<Identity>(std::move(s));
}

std::string SigningKey::Fingerprint() const { return secrets::sha256Hex(Public); }

Result<SigningKey> Identity::Active(const Context& ctx) {
  VESK_ASSIGN_OR_RETURN(auto r, s_->q(ctx,
                                      "select id, public, extract(epoch from created)::text "
                                      "from signing_key where retired is null"));
  if (r.empty()) return fail(ErrNoSigningKey);
  return SigningKey{r.text(0, 0), r.bytes(0, 1), epochAt(r, 0, 2)};
}

Result<SigningKey> Identity::Establish(const Context& ctx) {
  auto active = Active(ctx);
  // Only ErrNoSigningKey leads on to making a key. Another failure is returned as it is, so a
  // database that could not be read is not taken for one without a key.
  if (active || !is(active.error(), ErrNoSigningKey)) return active;
  auto pair = secrets::MakeSigningPair();
  if (!pair) return fail(wrap(pair.error(), "cannot generate a signing key"));
  secrets::Wiped forget(pair->Private);
  // The partial unique index refuses a second active key: whoever stores first wins, and
  // everyone reads the key that was stored.
  VESK_TRY(s_->q(ctx, "insert into signing_key (public, private) values ($1, $2) on conflict do nothing",
                 store::Bytes{pair->Public}, store::Bytes{pair->Private}));
  return Active(ctx);
}

Result<std::string> Identity::Sign(const Context& ctx, std::string_view message) {
  VESK_ASSIGN_OR_RETURN(auto r, s_->q(ctx, "select private from signing_key where retired is null"));
  if (r.empty()) return fail(ErrNoSigningKey);
  std::string priv = r.bytes(0, 0);
  secrets::Wiped forget(priv);
  return secrets::SignMessage(priv, message);
}

Result<std::vector<std::string>> Identity::SignEach(const Context& ctx, const std::vector<std::string>& messages) {
  // An empty batch succeeds without a query, even when there is no signing key.
  if (messages.empty()) return std::vector<std::string>();
  VESK_ASSIGN_OR_RETURN(auto r, s_->q(ctx, "select private from signing_key where retired is null"));
  if (r.empty()) return fail(ErrNoSigningKey);
  std::string priv = r.bytes(0, 0);
  secrets::Wiped forget(priv);
  std::vector<std::string> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    // One failed signature ends the call with its error, so the caller gets either a signature for
    // each message, out[i] for messages[i], or none.
    VESK_ASSIGN_OR_RETURN(std::string sig, secrets::SignMessage(priv, m));
    out.push_back(std::move(sig));
  }
  return out;
}

Result<NodeKey> Identity::RecordNodeKey(const Context& ctx, const std::string& node, std::string_view publicKey) {
  // Checked before the transaction, so a key of the wrong length leaves the live one unrevoked.
  if (publicKey.size() != kKeyBytes) {
    return fail(errorf("a node key is {} bytes and this is {}: a node presents an Ed25519 public key", kKeyBytes,
                       publicKey.size()));
  }
  return s_->inTx<NodeKey>(ctx, [&](store::Conn& c) -> Result<NodeKey> {
    // Revoking has to come before the insert: run afterwards, this update would match the new row
    // too and revoke it. The insert names only node and public, so the serving key and certificate
    // on the old row are not carried over to the new one.
    VESK_TRY(c.q(ctx, "update node_key set revoked = now() where node = $1 and revoked is null", node));
    VESK_ASSIGN_OR_RETURN(auto r, c.q(ctx,
                                      "insert into node_key (node, public) values ($1, $2) "
                                      "returning id, node, public, extract(epoch from issued)::text",
                                      node, store::Bytes{std::string(publicKey)}));
    return nodeKeyAt(r, 0);
  });
}

Result<int64_t> Identity::ForgetNode(const Context& ctx, const std::string& node) {
  VESK_ASSIGN_OR_RETURN(auto r, s_->q(ctx, "delete from node_key where node = $1", node));
  return r.affected();
}

Result<NodeKey> Identity::LiveKey(const Context& ctx, const std::string& node) {
  VESK_ASSIGN_OR_RETURN(auto r, s_->q(ctx,
                                      "select id, node, public, extract(epoch from issued)::text "
                                      "from node_key where node = $1 and revoked is null",
                                      node));
  if (r.empty()) return fail(ErrNotThisNode);
  return nodeKeyAt(r, 0);
}

Status Identity::VerifyNode(const Context& ctx, const std::string& node, std::string_view challenge,
                            std::string_view signature) {
  VESK_ASSIGN_OR_RETURN(NodeKey key, LiveKey(ctx, node));
  // A wrong signature gives the same error as a node with no live key, so the two look alike to
  // the caller; a failed query comes through LiveKey as its own error.
  if (!secrets::VerifySignature(key.Public, challenge, signature)) return fail(ErrNotThisNode);
  return {};
}

Status Identity::RecordServingKey(const Context& ctx, const std::string& node, const std::string& key) {
  if (key.empty()) return {};
  // Success does not mean that a row changed: with no live key the update matches nothing. The
  // certificate column is left alone, so it can still hold one made for the previous serving key.
  VESK_TRY(s_->q(ctx, "update node_key set serving_key = $2 where node = $1 and revoked is null", node, key));
  return {};
}

Result<std::string> Identity::ServingKeyOf(const Context& ctx, const std::string& node) {
  VESK_ASSIGN_OR_RETURN(auto r, s_->q(ctx,
                                      "select coalesce(serving_key, '') from node_key "
                                      "where node = $1 and revoked is null",
                                      node));
  return r.empty() ? std::string() : r.text(0, 0);
}

Result<Authority> Identity::EstablishAuthority(const Context& ctx) {
  // Keeps three outcomes apart: no row is an empty optional, a usable row is the authority, and a
  // key that does not decode is an error. That error ends the call, so a damaged authority is not
  // silently replaced by a new one.
  auto read = [&]() -> Result<std::optional<Authority>> {
    VESK_ASSIGN_OR_RETURN(auto r, s_->q(ctx, "select certificate, private from authority"));
    if (r.empty()) return std::optional<Authority>();
    std::string text = r.text(0, 1);
    secrets::Wiped forget(text);
    VESK_ASSIGN_OR_RETURN(std::string priv, DecodeAuthorityKey(text));
    return std::optional<Authority>(Authority{r.text(0, 0), std::move(priv)});
  };
  VESK_ASSIGN_OR_RETURN(auto found, read());
  if (found) return std::move(*found);
  VESK_ASSIGN_OR_RETURN(Authority made, NewAuthority(std::chrono::system_clock::now()));
  secrets::Wiped forgetMade(made.Private);
  // The key is stored as text, its 64 bytes becoming 88 base64 characters, which
  // DecodeAuthorityKey turns back in read().
  std::string text = secrets::base64(made.Private);
  secrets::Wiped forgetText(text);
  VESK_TRY(s_->q(ctx,
                 "insert into authority (singleton, certificate, private) values (true, $1, $2) "
                 "on conflict (singleton) do nothing",
                 made.Certificate, text));
  // The insert may have lost to another process. Returning `made` would then issue certificates
  // under an authority that is not on record.
  VESK_ASSIGN_OR_RETURN(found, read());
  if (!found) return fail("the vesk's authority was made and then could not be read back");
  return std::move(*found);
}

Result<std::string> Identity::Certify(const Context& ctx, const std::string& node, const std::string& name,
                                      const std::string& servingKey) {
  // The raw bytes are for comparing with the key inside a certificate, while the queries match the
  // text as given. Decoding first refuses a bad key before any query runs.
  VESK_ASSIGN_OR_RETURN(std::string raw, DecodeServingKey(name, servingKey));
  const TimePoint now = std::chrono::system_clock::now();
  VESK_ASSIGN_OR_RETURN(auto kept, s_->q(ctx,
                                         "select certificate from node_key "
                                         "where node = $1 and revoked is null and serving_key = $2 "
                                         "and certificate is not null",
                                         node, servingKey));
  if (!kept.empty()) {
    // The query matched the recorded serving key, but the certificate beside it can be for an
    // earlier one, so StillStands compares the key inside it. With 87600 hours given and more than
    // 8760 required, a certificate is reused until 78840 hours after it was made and then
    // replaced.
    VESK_ASSIGN_OR_RETURN(bool stands, StillStands(kept.text(0, 0), name, raw, now));
    if (stands) return kept.text(0, 0);
  }
  VESK_ASSIGN_OR_RETURN(Authority authority, EstablishAuthority(ctx));
  secrets::Wiped forget(authority.Private);
  VESK_ASSIGN_OR_RETURN(std::string pem, CertifyServingKey(authority, name, name, servingKey, now));
  // Matches only while this serving key is on the live row. If it was not recorded, or changed
  // meanwhile, nothing is stored, yet the certificate is still returned and the next call makes
  // another.
  VESK_TRY(s_->q(ctx,
                 "update node_key set certificate = $3, certified_at = now() "
                 "where node = $1 and revoked is null and serving_key = $2",
                 node, servingKey, pem));
  return pem;
}

}  // namespace vesk::identity
