/*
 * Turns a token into the text an operator carries and back, and makes and hashes the secret inside
 * it. Encode and Decode deal with form only: a token with empty fields still encodes, and a text
 * lacking members still decodes. A caller that needs a usable token therefore asks Complete or
 * Missing afterwards. Each failure of Decode passes through notAToken, so its errors share one
 * wording.
 */
#include "token/token.h"

#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/text.h"
#include "base/wire.h"
#include "secrets/codec.h"

namespace vesk::token {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

bool blank(std::string_view s) { return trimSpace(s).empty(); }

using wire::member;
using wire::text;

Error notAToken(const Error& cause) { return wrap(cause, "this is not an enrolment token"); }

}  // namespace

std::vector<std::string> Token::Missing() const {
  std::vector<std::string> missing;
  if (blank(Node)) missing.emplace_back("the node's name — the broker account is named after it");
  if (blank(Broker)) missing.emplace_back("the broker's address — there is nowhere to connect to");
  if (blank(Fingerprint)) {
    missing.emplace_back("the broker certificate's fingerprint — nothing to check the connection against");
  }
  // Counts decoded key bytes, so an absent key and one of the wrong length are reported alike.
  if (Signer.size() != 32) {
    missing.emplace_back("the control plane's signing key — declarations could not be told from forgeries");
  }
  if (blank(Secret)) missing.emplace_back("the one-time secret — nothing to present");
  return missing;
}

bool Token::Complete() const { return Missing().empty(); }

std::string Token::Encode() const {
  ordered_json j = ordered_json::object();
  j["v"] = 1;
  if (!Node.empty()) j["node"] = Node;
  if (!Broker.empty()) j["broker"] = Broker;
  if (!Fingerprint.empty()) j["fingerprint"] = Fingerprint;
  if (!Signer.empty()) j["signer"] = secrets::base64(Signer);
  j["secret"] = Secret;
  if (Adopted) j["adopted"] = true;
  // With the replace handler, invalid UTF-8 in a field becomes U+FFFD; the default handler would
  // throw.
  std::string doc = j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  secrets::Wiped wipeDoc(doc);
  return secrets::base64URL(doc);
}

Result<Token> Decode(std::string_view input) {
  auto raw = secrets::fromBase64URL(trimSpace(input));
  if (!raw) return fail(notAToken(raw.error()));
  secrets::Wiped wipeRaw(*raw);
  json j = json::parse(raw->begin(), raw->end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return fail(notAToken(Error::make("it does not hold a JSON object")));
  }
  Token t;
  // Overrides the default of 1, so a text without "v", or with a null one, decodes as version 0.
  t.Version = 0;
  if (const json* v = member(j, "v"); v != nullptr && !v->is_null()) {
    if (!v->is_number_integer()) return fail(notAToken(Error::make("\"v\" is not a whole number")));
    t.Version = v->get<int>();
  }
  // Gathers the member reads so that a failure in any of them reaches the one cleanup below. For
  // {"secret":"x","adopted":1} the secret is already in t when "adopted" fails, and it is wiped
  // before the error returns.
  auto read = [&]() -> Status {
    VESK_TRY(text(j, "node", t.Node));
    VESK_TRY(text(j, "broker", t.Broker));
    VESK_TRY(text(j, "fingerprint", t.Fingerprint));
    std::string signer;
    VESK_TRY(text(j, "signer", signer));
    // The decoded key's length is not checked here; Missing reports one that is not 32 bytes.
    if (!signer.empty()) {
      auto key = secrets::fromBase64(signer);
      if (!key) return fail(wrap(key.error(), "\"signer\" is not a key"));
      t.Signer = std::move(*key);
    }
    VESK_TRY(text(j, "secret", t.Secret));
    if (const json* v = member(j, "adopted"); v != nullptr && !v->is_null()) {
      if (!v->is_boolean()) return fail("\"adopted\" is not true or false");
      t.Adopted = v->get<bool>();
    }
    return {};
  };
  if (auto ok = read(); !ok) {
    secrets::wipe(t.Secret);
    return fail(notAToken(ok.error()));
  }
  return t;
}

Result<std::string> NewSecret() {
  auto raw = secrets::randomBytes(32);
  if (!raw) return fail(wrap(raw.error(), "cannot generate a token secret"));
  secrets::Wiped wipeRaw(*raw);
  return secrets::base64URL(*raw);
}

std::string SecretHash(std::string_view secret) { return sha256Hex(secret); }

}  // namespace vesk::token
