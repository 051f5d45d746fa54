#include "link/messages.h"

#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/wire.h"
#include "secrets/codec.h"

namespace vesk::link {

using nlohmann::json;

namespace {

// A JSON string, written as the JSON library writes it (invalid UTF-8 replaced, never thrown).
std::string jsonText(std::string_view s) {
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Writes one object with its keys in the order they are added.
class Obj {
 public:
  Obj& text(std::string_view key, std::string_view v) { return put(key, jsonText(v)); }
  Obj& textOmit(std::string_view key, std::string_view v) { return v.empty() ? *this : text(key, v); }
  Obj& number(std::string_view key, int64_t v) { return put(key, std::to_string(v)); }
  Obj& numberOmit(std::string_view key, int64_t v) { return v == 0 ? *this : number(key, v); }
  Obj& boolean(std::string_view key, bool v) { return put(key, v ? "true" : "false"); }
  Obj& booleanOmit(std::string_view key, bool v) { return v ? boolean(key, v) : *this; }
  Obj& bytes(std::string_view key, std::string_view v) { return text(key, secrets::base64(v)); }
  Obj& bytesOmit(std::string_view key, std::string_view v) { return v.empty() ? *this : bytes(key, v); }
  Obj& time(std::string_view key, TimePoint t) { return text(key, formatTimeUTC(t)); }
  Obj& textsOmit(std::string_view key, const std::vector<std::string>& v) {
    if (v.empty()) return *this;
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + jsonText(v[i]);
    return put(key, out + "]");
  }
  Obj& numbersOmit(std::string_view key, const std::vector<int64_t>& v) {
    if (v.empty()) return *this;
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
    return put(key, out + "]");
  }
  Obj& mapOmit(std::string_view key, const std::map<std::string, std::string>& v) {
    if (v.empty()) return *this;
    std::string out = "{";
    bool first = true;
    for (const auto& [k, x] : v) {
      out += (first ? "" : ",") + jsonText(k) + ":" + jsonText(x);
      first = false;
    }
    return put(key, out + "}");
  }
  template <class T, class F>
  Obj& listOmit(std::string_view key, const std::vector<T>& v, F write) {
    if (v.empty()) return *this;
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + write(v[i]);
    return put(key, out + "]");
  }
  // Raw JSON, embedded as given (white space around it trimmed); empty leaves the key out.
  Obj& rawOmit(std::string_view key, std::string_view v) {
    std::string_view t = trimSpace(v);
    if (t.empty()) return *this;
    if (!IsJSON(t)) {
      if (!bad_) bad_ = errorf("the {} field is not JSON", quote(key));
      return *this;
    }
    return put(key, t);
  }
  Obj& put(std::string_view key, std::string_view value) {
    out_ += first_ ? "" : ",";
    first_ = false;
    out_ += jsonText(key);
    out_ += ':';
    out_ += value;
    return *this;
  }
  std::string done() { return out_ + "}"; }
  Result<std::string> checked() {
    if (bad_) return fail(*bad_);
    return done();
  }

 private:
  std::string out_ = "{";
  bool first_ = true;
  std::optional<Error> bad_;
};

std::string writeTunnelPeer(const TunnelPeer& p) {
  return Obj().text("public_key", p.PublicKey).text("address", p.Address).done();
}

std::string writeTunnel(const Tunnel& t) {
  return Obj()
      .text("interface", t.Interface)
      .text("unit", t.Unit)
      .text("config", t.Config)
      .number("port", t.Port)
      .numberOmit("mtu", t.MTU)
      .text("address", t.Address)
      .text("range", t.Range)
      .text("public_key", t.PublicKey)
      .listOmit("peers", t.Peers, writeTunnelPeer)
      .done();
}

std::string writeMade(const MadeArtifact& m) {
  return Obj().text("name", m.Name).text("kind", m.Kind).text("reference", m.Reference).done();
}

// Reading: each helper leaves out alone when the key is missing or null.
Status wrongType(std::string_view key, std::string_view what) { return fail(errorf("{} is not {}", quote(key), what)); }

const json* present(const json& j, std::string_view key) {
  const json* v = wire::member(j, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

Status readText(const json& j, std::string_view key, std::string& out) { return wire::text(j, key, out); }

Status readNumber(const json& j, std::string_view key, int64_t& out) {
  const json* v = present(j, key);
  if (v == nullptr) return {};
  if (!v->is_number_integer()) return wrongType(key, "a whole number");
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return wrongType(key, "a whole number");
  out = v->get<int64_t>();
  return {};
}

Status readBool(const json& j, std::string_view key, bool& out) {
  const json* v = present(j, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return wrongType(key, "true or false");
  out = v->get<bool>();
  return {};
}

Status readBytes(const json& j, std::string_view key, std::string& out) {
  std::string text;
  VESK_TRY(readText(j, key, text));
  if (text.empty()) return {};
  auto b = secrets::fromBase64(text);
  if (!b) return wrongType(key, "standard Base64");
  out = std::move(*b);
  return {};
}

Status readTime(const json& j, std::string_view key, TimePoint& out) {
  std::string text;
  VESK_TRY(readText(j, key, text));
  if (text.empty()) return {};
  auto t = parseTime(text);
  if (!t) return wrongType(key, "an RFC 3339 time");
  out = *t;
  return {};
}

// A raw JSON member, kept as the bytes the message carried (body is the message it was parsed
// from). A member the scan cannot find as written (a name spelt with escapes) is written out
// again from the value, which the parser's depth bound keeps shallow.
Status readRaw(std::string_view body, const json& j, std::string_view key, std::string& out) {
  const json* v = present(j, key);
  if (v == nullptr) return {};
  std::string_view raw = wire::rawMember(body, key);
  // Where a name is spelt in several ways (letter case, escapes), the scan and the parsed
  // object may pick different members: the bytes are kept only when they are the value read.
  if (!raw.empty()) {
    auto again = wire::parse(raw);
    if (!again || *again != *v) raw = {};
  }
  if (!raw.empty()) {
    out = std::string(raw);
  } else {
    out = v->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return {};
}

Status readTexts(const json& j, std::string_view key, std::vector<std::string>& out) {
  const json* v = present(j, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return wrongType(key, "a list of text");
  out.clear();
  for (const auto& x : *v) {
    if (!x.is_string()) return wrongType(key, "a list of text");
    out.push_back(x.get<std::string>());
  }
  return {};
}

Status readNumbers(const json& j, std::string_view key, std::vector<int64_t>& out) {
  const json* v = present(j, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return wrongType(key, "a list of whole numbers");
  out.clear();
  for (const auto& x : *v) {
    if (!x.is_number_integer()) return wrongType(key, "a list of whole numbers");
    out.push_back(x.get<int64_t>());
  }
  return {};
}

Status readMap(const json& j, std::string_view key, std::map<std::string, std::string>& out) {
  const json* v = present(j, key);
  if (v == nullptr) return {};
  if (!v->is_object()) return wrongType(key, "a map of text");
  out.clear();
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) return wrongType(key, "a map of text");
    out[it.key()] = it.value().get<std::string>();
  }
  return {};
}

// An object member read by fn, or a list of them.
template <class T, class F>
Status readObject(const json& j, std::string_view key, std::optional<T>& out, F fn) {
  const json* v = present(j, key);
  if (v == nullptr) return {};
  if (!v->is_object()) return wrongType(key, "an object");
  T t;
  VESK_TRY(fn(*v, t));
  out = std::move(t);
  return {};
}
template <class T, class F>
Status readList(const json& j, std::string_view key, std::vector<T>& out, F fn) {
  const json* v = present(j, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return wrongType(key, "a list of objects");
  out.clear();
  for (const auto& x : *v) {
    if (!x.is_object()) return wrongType(key, "a list of objects");
    T t;
    VESK_TRY(fn(x, t));
    out.push_back(std::move(t));
  }
  return {};
}

Status tunnelPeerFrom(const json& j, TunnelPeer& p) {
  VESK_TRY(readText(j, "public_key", p.PublicKey));
  return readText(j, "address", p.Address);
}

Status tunnelFrom(const json& j, Tunnel& t) {
  VESK_TRY(readText(j, "interface", t.Interface));
  VESK_TRY(readText(j, "unit", t.Unit));
  VESK_TRY(readText(j, "config", t.Config));
  VESK_TRY(readNumber(j, "port", t.Port));
  VESK_TRY(readNumber(j, "mtu", t.MTU));
  VESK_TRY(readText(j, "address", t.Address));
  VESK_TRY(readText(j, "range", t.Range));
  VESK_TRY(readText(j, "public_key", t.PublicKey));
  return readList(j, "peers", t.Peers, tunnelPeerFrom);
}

Status madeFrom(const json& j, MadeArtifact& m) {
  VESK_TRY(readText(j, "name", m.Name));
  VESK_TRY(readText(j, "kind", m.Kind));
  return readText(j, "reference", m.Reference);
}

// Parses body as one JSON object (nested no deeper than the wire allows) and reads it with fn;
// failures say which message it was.
template <class T, class F>
Result<T> readMessage(std::string_view body, std::string_view what, F fn) {
  auto parsed = wire::parse(body);
  if (!parsed) return fail(wrap(parsed.error(), "cannot read {}", what));
  const json& j = *parsed;
  if (!j.is_object()) return fail(errorf("cannot read {}: it is not a JSON object", what));
  T t;
  Status s = fn(j, t);
  if (!s) return fail(wrap(s.error(), "cannot read {}", what));
  return t;
}

}  // namespace

bool SetAside(const Report& r) {
  return !r.Superseded.empty() && r.Applied.empty() && r.Failed.empty() && r.Refused.empty();
}

bool IsJSON(std::string_view bytes) { return json::accept(bytes.begin(), bytes.end()); }

std::string DigestOf(std::string_view document) { return sha256Hex(document); }

std::string QueueFor(std::string_view node) { return "node." + std::string(node); }
std::string ReplyQueue(std::string_view id) { return "builds.reply." + std::string(id); }

std::string Write(const Signed& m) {
  return Obj().bytes("declaration", m.Declaration).bytes("signature", m.Signature).done();
}

Result<std::string> Write(const Report& m) {
  Obj o;
  o.text("node", m.Node)
      .textsOmit("applied", m.Applied)
      .mapOmit("failed", m.Failed)
      .textOmit("refused", m.Refused)
      .textOmit("superseded", m.Superseded)
      .numbersOmit("carried", m.Carried)
      .textOmit("declared", m.Declared)
      .listOmit("held", m.Held,
                [](const Held& h) {
                  return Obj()
                      .text("id", h.ID)
                      .text("module", h.Module)
                      .text("kind", h.Kind)
                      .text("target", h.Target)
                      .time("since", h.Since)
                      .textOmit("changed", h.Changed)
                      .textOmit("kept", h.Kept)
                      .done();
                })
      .textOmit("firewall", m.Firewall)
      .listOmit("reachable", m.Reachable, [](const Reach& r) {
        return Obj()
            .text("protocol", r.Protocol)
            .text("address", r.Address)
            .number("port", r.Port)
            .textOmit("by", r.By)
            .booleanOmit("published", r.Published)
            .numberOmit("container-port", r.ContainerPort)
            .done();
      });
  if (m.Tunnel) {
    const CarriedTunnel& t = *m.Tunnel;
    o.put("tunnel", Obj()
                        .text("interface", t.Interface)
                        .number("port", t.Port)
                        .text("range", t.Range)
                        .number("peers", t.Peers)
                        .text("state", t.State)
                        .textOmit("note", t.Note)
                        .textOmit("kept", t.Kept)
                        .done());
  }
  if (m.Rekey) {
    const Rekey& r = *m.Rekey;
    o.put("rekey", Obj()
                       .text("previous", r.Previous)
                       .text("overlay_key", r.OverlayKey)
                       .put("tunnel", writeTunnel(r.Tunnel))
                       .bytes("proof", r.Proof)
                       .done());
  }
  return o.checked();
}

std::string Write(const Alive& m) { return Obj().text("node", m.Node).done(); }

Result<std::string> Write(const EnrolRequest& m) {
  Obj o;
  o.text("node", m.Node)
      .text("secret", m.Secret)
      .bytes("public_key", m.PublicKey)
      .textOmit("overlay_key", m.OverlayKey)
      .textOmit("sealing_key", m.SealingKey)
      .textOmit("serving_key", m.ServingKey);
  if (m.Profile) o.rawOmit("profile", *m.Profile);
  o.bytesOmit("proof", m.Proof);
  if (m.Tunnel) o.put("tunnel", writeTunnel(*m.Tunnel));
  o.textOmit("reply_to", m.ReplyTo);
  return o.checked();
}

std::string Write(const EnrolReply& m) {
  return Obj()
      .boolean("accepted", m.Accepted)
      .booleanOmit("try_again", m.TryAgain)
      .textOmit("node", m.Node)
      .textOmit("queue", m.Queue)
      .textOmit("password", m.Password)
      .textOmit("fingerprint", m.Fingerprint)
      .bytesOmit("signer", m.Signer)
      .textOmit("broker", m.Broker)
      .textOmit("refusal", m.Refusal)
      .done();
}

std::string Write(const BuildRequest& m) {
  return Obj()
      .text("id", m.ID)
      .text("repository", m.Repository)
      .textOmit("ref", m.Ref)
      .textOmit("path", m.Path)
      .mapOmit("held", m.Held)
      .done();
}

Result<std::string> Write(const BuildResult& m) {
  return Obj()
      .text("id", m.ID)
      .text("repository", m.Repository)
      .textOmit("path", m.Path)
      .textOmit("ref", m.Ref)
      .text("on", m.On)
      .textOmit("module", m.Module)
      .textOmit("commit", m.Commit)
      .rawOmit("manifest", m.Manifest)
      .listOmit("made", m.Made, writeMade)
      .textsOmit("against", m.Against)
      .textOmit("failed", m.Failed)
      .checked();
}

Result<std::string> Write(const Announcement& m) {
  return Obj()
      .text("module", m.Module)
      .text("commit", m.Commit)
      .text("repository", m.Repository)
      .text("path", m.Path)
      .text("ref", m.Ref)
      .rawOmit("manifest", m.Manifest)
      .textsOmit("against", m.Against)
      .listOmit("made", m.Made, writeMade)
      .booleanOmit("replay", m.Replay)
      .checked();
}

std::string Write(const Upgraded& m) {
  return Obj().text("module", m.Module).text("commit", m.Commit).text("previous", m.Previous).done();
}

Result<std::string> Write(const Answer& m) {
  return Obj().rawOmit("result", m.Result).textOmit("error", m.Error).checked();
}

Result<Signed> ReadSigned(std::string_view body) {
  return readMessage<Signed>(body, "a signed declaration", [](const json& j, Signed& m) -> Status {
    VESK_TRY(readBytes(j, "declaration", m.Declaration));
    return readBytes(j, "signature", m.Signature);
  });
}

Result<Report> ReadReport(std::string_view body) {
  return readMessage<Report>(body, "a report", [](const json& j, Report& m) -> Status {
    VESK_TRY(readText(j, "node", m.Node));
    VESK_TRY(readTexts(j, "applied", m.Applied));
    VESK_TRY(readMap(j, "failed", m.Failed));
    VESK_TRY(readText(j, "refused", m.Refused));
    VESK_TRY(readText(j, "superseded", m.Superseded));
    VESK_TRY(readNumbers(j, "carried", m.Carried));
    VESK_TRY(readText(j, "declared", m.Declared));
    VESK_TRY(readList(j, "held", m.Held, [](const json& x, Held& h) -> Status {
      VESK_TRY(readText(x, "id", h.ID));
      VESK_TRY(readText(x, "module", h.Module));
      VESK_TRY(readText(x, "kind", h.Kind));
      VESK_TRY(readText(x, "target", h.Target));
      VESK_TRY(readTime(x, "since", h.Since));
      VESK_TRY(readText(x, "changed", h.Changed));
      return readText(x, "kept", h.Kept);
    }));
    VESK_TRY(readText(j, "firewall", m.Firewall));
    VESK_TRY(readList(j, "reachable", m.Reachable, [](const json& x, Reach& r) -> Status {
      VESK_TRY(readText(x, "protocol", r.Protocol));
      VESK_TRY(readText(x, "address", r.Address));
      VESK_TRY(readNumber(x, "port", r.Port));
      VESK_TRY(readText(x, "by", r.By));
      VESK_TRY(readBool(x, "published", r.Published));
      return readNumber(x, "container-port", r.ContainerPort);
    }));
    VESK_TRY(readObject(j, "tunnel", m.Tunnel, [](const json& x, CarriedTunnel& t) -> Status {
      VESK_TRY(readText(x, "interface", t.Interface));
      VESK_TRY(readNumber(x, "port", t.Port));
      VESK_TRY(readText(x, "range", t.Range));
      VESK_TRY(readNumber(x, "peers", t.Peers));
      VESK_TRY(readText(x, "state", t.State));
      VESK_TRY(readText(x, "note", t.Note));
      return readText(x, "kept", t.Kept);
    }));
    VESK_TRY(readObject(j, "rekey", m.Rekey, [](const json& x, Rekey& r) -> Status {
      VESK_TRY(readText(x, "previous", r.Previous));
      VESK_TRY(readText(x, "overlay_key", r.OverlayKey));
      std::optional<Tunnel> t;
      VESK_TRY(readObject(x, "tunnel", t, tunnelFrom));
      if (t) r.Tunnel = std::move(*t);
      return readBytes(x, "proof", r.Proof);
    }));
    if (m.Node.empty()) return fail("it names no node");
    return {};
  });
}

Result<Alive> ReadAlive(std::string_view body) {
  return readMessage<Alive>(body, "a heartbeat", [](const json& j, Alive& m) { return readText(j, "node", m.Node); });
}

Result<EnrolRequest> ReadEnrolRequest(std::string_view body) {
  return readMessage<EnrolRequest>(body, "an enrolment request", [body](const json& j, EnrolRequest& m) -> Status {
    VESK_TRY(readText(j, "node", m.Node));
    VESK_TRY(readText(j, "secret", m.Secret));
    VESK_TRY(readBytes(j, "public_key", m.PublicKey));
    VESK_TRY(readText(j, "overlay_key", m.OverlayKey));
    VESK_TRY(readText(j, "sealing_key", m.SealingKey));
    VESK_TRY(readText(j, "serving_key", m.ServingKey));
    if (const json* p = present(j, "profile")) {
      if (!p->is_object()) return wrongType("profile", "an object");
      std::string raw;
      VESK_TRY(readRaw(body, j, "profile", raw));
      m.Profile = std::move(raw);
    }
    VESK_TRY(readBytes(j, "proof", m.Proof));
    VESK_TRY(readObject(j, "tunnel", m.Tunnel, tunnelFrom));
    return readText(j, "reply_to", m.ReplyTo);
  });
}

Result<EnrolReply> ReadEnrolReply(std::string_view body) {
  return readMessage<EnrolReply>(body, "an enrolment reply", [](const json& j, EnrolReply& m) -> Status {
    VESK_TRY(readBool(j, "accepted", m.Accepted));
    VESK_TRY(readBool(j, "try_again", m.TryAgain));
    VESK_TRY(readText(j, "node", m.Node));
    VESK_TRY(readText(j, "queue", m.Queue));
    VESK_TRY(readText(j, "password", m.Password));
    VESK_TRY(readText(j, "fingerprint", m.Fingerprint));
    VESK_TRY(readBytes(j, "signer", m.Signer));
    VESK_TRY(readText(j, "broker", m.Broker));
    return readText(j, "refusal", m.Refusal);
  });
}

Result<BuildRequest> ReadBuildRequest(std::string_view body) {
  return readMessage<BuildRequest>(body, "a build request", [](const json& j, BuildRequest& m) -> Status {
    VESK_TRY(readText(j, "id", m.ID));
    VESK_TRY(readText(j, "repository", m.Repository));
    VESK_TRY(readText(j, "ref", m.Ref));
    VESK_TRY(readText(j, "path", m.Path));
    return readMap(j, "held", m.Held);
  });
}

Result<BuildResult> ReadBuildResult(std::string_view body) {
  return readMessage<BuildResult>(body, "a build result", [body](const json& j, BuildResult& m) -> Status {
    VESK_TRY(readText(j, "id", m.ID));
    VESK_TRY(readText(j, "repository", m.Repository));
    VESK_TRY(readText(j, "path", m.Path));
    VESK_TRY(readText(j, "ref", m.Ref));
    VESK_TRY(readText(j, "on", m.On));
    VESK_TRY(readText(j, "module", m.Module));
    VESK_TRY(readText(j, "commit", m.Commit));
    VESK_TRY(readRaw(body, j, "manifest", m.Manifest));
    VESK_TRY(readList(j, "made", m.Made, madeFrom));
    VESK_TRY(readTexts(j, "against", m.Against));
    return readText(j, "failed", m.Failed);
  });
}

Result<Announcement> ReadAnnouncement(std::string_view body) {
  return readMessage<Announcement>(body, "an announcement", [body](const json& j, Announcement& m) -> Status {
    VESK_TRY(readText(j, "module", m.Module));
    VESK_TRY(readText(j, "commit", m.Commit));
    VESK_TRY(readText(j, "repository", m.Repository));
    VESK_TRY(readText(j, "path", m.Path));
    VESK_TRY(readText(j, "ref", m.Ref));
    VESK_TRY(readRaw(body, j, "manifest", m.Manifest));
    VESK_TRY(readTexts(j, "against", m.Against));
    VESK_TRY(readList(j, "made", m.Made, madeFrom));
    return readBool(j, "replay", m.Replay);
  });
}

Result<Upgraded> ReadUpgraded(std::string_view body) {
  return readMessage<Upgraded>(body, "an upgrade notice", [](const json& j, Upgraded& m) -> Status {
    VESK_TRY(readText(j, "module", m.Module));
    VESK_TRY(readText(j, "commit", m.Commit));
    return readText(j, "previous", m.Previous);
  });
}

Result<Answer> ReadAnswer(std::string_view body) {
  return readMessage<Answer>(body, "a tool's answer", [body](const json& j, Answer& m) -> Status {
    VESK_TRY(readRaw(body, j, "result", m.Result));
    return readText(j, "error", m.Error);
  });
}

std::string EnrolProof(const EnrolRequest& r) {
  std::string out = "ulvert-vesk-enrol";
  out += '\0';
  out += r.Secret;
  out += '\0';
  out += secrets::base64(r.PublicKey);
  out += '\0';
  out += r.OverlayKey;
  out += '\0';
  out += r.SealingKey;
  out += '\0';
  out += r.ServingKey;
  return out;
}

std::string RekeyProof(std::string_view node, std::string_view previous, std::string_view key, const Tunnel* tunnel) {
  Tunnel none;
  const Tunnel& t = tunnel ? *tunnel : none;
  std::string peers;
  for (size_t i = 0; i < t.Peers.size(); ++i) {
    if (i) peers += ',';
    peers += t.Peers[i].PublicKey + "@" + t.Peers[i].Address;
  }
  std::string out = "ulvert-vesk-rekey";
  for (std::string_view field :
       {node, previous, key, std::string_view(t.Interface), std::string_view(t.Unit), std::string_view(t.Config)}) {
    out += '\0';
    out += field;
  }
  std::string port = std::to_string(t.Port);
  for (std::string_view field : {std::string_view(port), std::string_view(t.Address), std::string_view(t.Range),
                                 std::string_view(t.PublicKey), std::string_view(peers)}) {
    out += '\0';
    out += field;
  }
  return out;
}

std::string Claimant(std::string_view publicKey) { return sha256Hex(publicKey); }

}  // namespace vesk::link
