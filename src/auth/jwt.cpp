#include "auth/jwt.h"

#include <cjose/cjose.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/wire.h"

namespace vesk::auth {

using json = nlohmann::json;

struct KeySet::Key {
  std::string Kid, Kty, Crv, Alg;
  // RSA and EC keys, for cjose.
  std::shared_ptr<cjose_jwk_t> Jwk;
  // Ed25519 keys: the raw public key.
  std::string Ed25519;
};

namespace {

// The most characters each part of a token may have: a header naming its algorithm and key, a
// payload of claims, a signature of at most an RSA key of 8192 bits.
constexpr std::size_t kMaxHeader = 2048;
constexpr std::size_t kMaxPayload = 16384;
constexpr std::size_t kMaxSignature = 1400;
// The most characters of a key's member (an RSA modulus of at most 16384 bits).
constexpr std::size_t kMaxKeyMember = 2800;

// Whether text is base64url as a JWT writes it: only the URL-safe alphabet, no padding, and a
// length some bytes can have. Nothing else ever reaches a decoder, whose checks may be asserts.
bool base64urlForm(std::string_view text) {
  if (text.size() % 4 == 1) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Result<std::string> unbase64url(std::string_view text, std::string_view what) {
  if (!base64urlForm(text)) return fail(errorf("the token's {} is not base64url", what));
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return fail(errorf("the token's {} is not base64url", what));
  out.resize(len);
  return out;
}

Result<json> jsonObject(std::string_view text, std::string_view what) {
  auto j = wire::parse(text);
  if (!j || !j->is_object()) return fail(errorf("the token's {} is not a JSON object", what));
  return std::move(*j);
}

std::string textOf(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

struct Parts {
  std::string_view header, payload, signature, signingInput;
};

// The three parts of a compact JWT, each checked for its form and size before anything decodes
// it. The signature may be empty here (an unsigned token), to be refused by its algorithm.
Result<Parts> split(std::string_view token) {
  auto first = token.find('.');
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return fail("the token is not a compact JWT (three parts joined by dots)");
  Parts p{token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1),
          token.substr(0, second)};
  struct Part {
    std::string_view text, what;
    std::size_t most;
  } parts[] = {
      {p.header, "header", kMaxHeader}, {p.payload, "payload", kMaxPayload}, {p.signature, "signature", kMaxSignature}};
  for (const Part& part : parts) {
    if (part.text.size() > part.most)
      return fail(errorf("the token's {} is longer than {} characters", part.what, part.most));
    if (!base64urlForm(part.text)) return fail(errorf("the token's {} is not base64url", part.what));
  }
  if (p.header.empty() || p.payload.empty()) return fail("the token is not a compact JWT (a part is empty)");
  return p;
}

// Whether the key may verify a signature made with alg.
bool fits(const KeySet::Key& k, std::string_view alg) {
  if (!k.Alg.empty() && k.Alg != alg) return false;
  if (alg == "RS256") return k.Kty == "RSA";
  if (alg == "ES256") return k.Kty == "EC" && k.Crv == "P-256";
  if (alg == "EdDSA") return k.Kty == "OKP" && k.Crv == "Ed25519";
  return false;
}

bool signedBy(std::string_view token, const Parts& parts, std::string_view alg, const KeySet::Key& key) {
  if (alg == "EdDSA") {
    static const bool ready = sodium_init() >= 0;
    if (!ready) return false;
    auto sig = unbase64url(parts.signature, "signature");
    if (!sig || sig->size() != crypto_sign_BYTES) return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                       reinterpret_cast<const unsigned char*>(parts.signingInput.data()),
                                       parts.signingInput.size(),
                                       reinterpret_cast<const unsigned char*>(key.Ed25519.data())) == 0;
  }
  cjose_err err{};
  std::unique_ptr<cjose_jws_t, void (*)(cjose_jws_t*)> jws(cjose_jws_import(token.data(), token.size(), &err),
                                                           cjose_jws_release);
  if (!jws) return false;
  return cjose_jws_verify(jws.get(), key.Jwk.get(), &err);
}

// The widest time in seconds either side of 1970 a token may name: well inside what a time
// point in nanoseconds holds (about the years 1678 to 2262), with room for the leeway.
constexpr double kMaxSeconds = 9e9;

TimePoint fromSeconds(double secs) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(secs)));
}

// A NumericDate claim as a time; an error when it is not a number of seconds, or lies beyond
// the years a time here can hold.
Result<TimePoint> numericDate(const json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end()) return fail(errorf("the token carries no {}", quote(key)));
  if (!it->is_number() || !std::isfinite(it->get<double>()))
    return fail(errorf("the token's {} is not a number of seconds", quote(key)));
  const double secs = it->get<double>();
  if (std::fabs(secs) > kMaxSeconds)
    return fail(errorf("the token's {} ({}) is not a time this can hold: it must lie between the years 1685 and 2255",
                       quote(key), it->dump()));
  return fromSeconds(secs);
}

// The members of a public RSA or P-256 key as cjose reads them, each checked for its form
// first; the key as a document holding only those members.
std::optional<std::string> publicKeyDocument(const json& k, const std::string& kty, const std::string& crv) {
  json doc = {{"kty", kty}};
  std::vector<const char*> members;
  if (kty == "RSA") {
    members = {"n", "e"};
  } else {
    doc["crv"] = crv;
    members = {"x", "y"};
  }
  for (const char* m : members) {
    auto it = k.find(m);
    if (it == k.end() || !it->is_string()) return std::nullopt;
    const auto& v = it->get_ref<const std::string&>();
    if (v.empty() || v.size() > kMaxKeyMember || !base64urlForm(v)) return std::nullopt;
    if (kty == "EC" && v.size() != 43) return std::nullopt;  // 32 bytes
    doc[m] = v;
  }
  return doc.dump();
}

}  // namespace

Result<KeySet> KeySet::Parse(std::string_view document) {
  auto parsed = wire::parse(document);
  if (!parsed || !parsed->is_object() || !parsed->contains("keys") || !(*parsed)["keys"].is_array())
    return fail("the issuer's keys are not a JWKS document (an object with a \"keys\" list)");
  const json& doc = *parsed;
  KeySet set;
  for (const json& k : doc["keys"]) {
    if (!k.is_object()) continue;
    auto key = std::make_shared<Key>();
    key->Kid = textOf(k, "kid");
    key->Kty = textOf(k, "kty");
    key->Crv = textOf(k, "crv");
    key->Alg = textOf(k, "alg");
    std::string use = textOf(k, "use");
    if (!use.empty() && use != "sig") continue;
    if (key->Kty == "OKP" && key->Crv == "Ed25519") {
      auto x = unbase64url(textOf(k, "x"), "key");
      if (!x || x->size() != crypto_sign_PUBLICKEYBYTES) continue;
      key->Ed25519 = *x;
    } else if (key->Kty == "RSA" || (key->Kty == "EC" && key->Crv == "P-256")) {
      // Only members whose form was checked reach the library.
      auto checked = publicKeyDocument(k, key->Kty, key->Crv);
      if (!checked) continue;
      const std::string& text = *checked;
      cjose_err err{};
      cjose_jwk_t* jwk = cjose_jwk_import(text.data(), text.size(), &err);
      if (jwk == nullptr) continue;
      key->Jwk = std::shared_ptr<cjose_jwk_t>(jwk, [](cjose_jwk_t* p) { cjose_jwk_release(p); });
    } else {
      continue;
    }
    set.keys_.push_back(std::move(key));
  }
  if (set.keys_.empty()) return fail("the issuer publishes no key that can verify an RS256, ES256 or EdDSA token");
  return set;
}

bool Claims::says(std::string_view name, std::string_view value) const {
  auto it = Said.find(std::string(name));
  return it != Said.end() && std::find(it->second.begin(), it->second.end(), value) != it->second.end();
}

bool KeySet::has(std::string_view kid) const {
  return std::any_of(keys_.begin(), keys_.end(), [&](const auto& k) { return k->Kid == kid; });
}

Result<Header> readHeader(std::string_view token) {
  VESK_ASSIGN_OR_RETURN(Parts parts, split(token));
  VESK_ASSIGN_OR_RETURN(std::string text, unbase64url(parts.header, "header"));
  VESK_ASSIGN_OR_RETURN(json header, jsonObject(text, "header"));
  Header h{textOf(header, "alg"), textOf(header, "kid")};
  if (h.Alg.empty()) return fail("the token's header names no algorithm");
  if (std::find(std::begin(kAccepted), std::end(kAccepted), h.Alg) == std::end(kAccepted))
    return fail(errorf("the token is signed with {}, and only RS256, ES256 and EdDSA are accepted", quote(h.Alg)));
  // A critical extension this does not know must not be ignored, and it knows none.
  if (header.contains("crit")) return fail("the token's header has critical extensions, which this does not accept");
  return h;
}

// Friend of KeySet: the one place that reads its keys.
class Verifying {
 public:
  static const std::vector<std::shared_ptr<const KeySet::Key>>& keys(const KeySet& s) { return s.keys_; }
};

Result<Claims> verifyToken(std::string_view token, const KeySet& keys, const Expected& expected) {
  VESK_ASSIGN_OR_RETURN(Header header, readHeader(token));
  VESK_ASSIGN_OR_RETURN(Parts parts, split(token));
  bool any = false, verified = false;
  for (const auto& key : Verifying::keys(keys)) {
    if (!header.Kid.empty() && key->Kid != header.Kid) continue;
    if (!fits(*key, header.Alg)) continue;
    any = true;
    if (signedBy(token, parts, header.Alg, *key)) {
      verified = true;
      break;
    }
  }
  if (!any) {
    if (!header.Kid.empty())
      return fail(errorf("the issuer has no {} key with the id {}", header.Alg, quote(header.Kid)));
    return fail(errorf("the issuer has no {} key", header.Alg));
  }
  if (!verified) return fail("the token's signature does not verify with the issuer's key");

  VESK_ASSIGN_OR_RETURN(std::string text, unbase64url(parts.payload, "payload"));
  VESK_ASSIGN_OR_RETURN(json payload, jsonObject(text, "payload"));
  const std::string iss = textOf(payload, "iss");
  if (iss != expected.Issuer) return fail(errorf("the token was issued by {}, not by {}", quote(iss), expected.Issuer));
  bool forUs = false;
  if (auto aud = payload.find("aud"); aud != payload.end()) {
    if (aud->is_string()) forUs = aud->get<std::string>() == expected.Audience;
    if (aud->is_array())
      forUs = std::any_of(aud->begin(), aud->end(),
                          [&](const json& a) { return a.is_string() && a.get<std::string>() == expected.Audience; });
  }
  if (!forUs) return fail(errorf("the token is not meant for {}", quote(expected.Audience)));
  VESK_ASSIGN_OR_RETURN(const TimePoint expires, numericDate(payload, "exp"));
  if (expected.Now >= expires + expected.Leeway) return fail(errorf("the token expired at {}", formatTime(expires)));
  if (payload.contains("nbf")) {
    VESK_ASSIGN_OR_RETURN(const TimePoint notBefore, numericDate(payload, "nbf"));
    if (expected.Now + expected.Leeway < notBefore)
      return fail(errorf("the token is not good before {}", formatTime(notBefore)));
  }
  if (payload.contains("iat")) VESK_TRY(numericDate(payload, "iat"));
  const std::string sub = textOf(payload, "sub");
  if (sub.empty()) return fail("the token names no subject");
  Claims claims{sub, iss, expires, {}};
  for (const auto& [name, value] : payload.items()) {
    std::vector<std::string>& said = claims.Said[name];
    auto add = [&said](const json& v) {
      if (v.is_string()) {
        said.push_back(v.get<std::string>());
      } else if (v.is_boolean() || v.is_number()) {
        said.push_back(v.dump());
      }
    };
    if (value.is_array()) {
      for (const json& v : value) add(v);
    } else {
      add(value);
    }
  }
  return claims;
}

}  // namespace vesk::auth
