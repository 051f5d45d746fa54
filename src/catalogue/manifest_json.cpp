// Reading and writing a manifest's JSON. Reading is strict: a key that is not a field is
// refused, at every level but inside resources and the values a module serves or contributes.
#include <algorithm>
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/wire.h"
#include "catalogue/detail.h"
#include "catalogue/manifest.h"

namespace vesk::catalogue {

namespace {

using json = nlohmann::json;

// Keys the manifest once had under another name: old → new.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> supersededKeys{{
    {"needs", "own-secrets"},
}};

// Where in the document a value sits, built only when an error names it.
struct Path {
  // Borrowed pointer to the enclosing step, null at the root. A chain of these lives on the
  // readers' stacks, so going down the document allocates nothing.
  const Path* parent = nullptr;
  // A view into a key of the parsed document, so it is good only while that object still holds the
  // key.
  std::string_view key;
  std::size_t index = 0;
  // Tells a list step from a key step. It is needed because index 0 is a real position and an
  // empty key can mean the root.
  bool isIndex = false;

  // The child keeps the address of this Path, so the parent must outlive it. The readers keep to
  // this by passing children down the call stack and turning them into text before returning.
  Path child(std::string_view k) const { return Path{this, k, 0, false}; }
  Path at(std::size_t i) const { return Path{this, {}, i, true}; }

  // Builds the text from the root down by recursion. For provides, item 0, key scope, the steps
  // give "provides", then "provides[0]", then "provides[0].scope". The root gives an empty string.
  std::string text() const {
    std::string out = parent ? parent->text() : std::string();
    if (isIndex) {
      out += "[" + std::to_string(index) + "]";
    } else if (!key.empty()) {
      // A key directly under the root gets no leading dot, because the root has added nothing yet.
      if (!out.empty()) out += ".";
      out += key;
    }
    return out;
  }
};

// Puts the path in front of the message, or leaves the message bare at the root. DecodeManifest
// depends on the bare form to recognise a superseded top-level key.
Error at(const Path& p, std::string_view what) {
  std::string where = p.text();
  if (where.empty()) return Error::make(std::string(what));
  return errorf("{}: {}", where, what);
}

Error mismatch(const json& v, std::string_view want, const Path& p) {
  return at(p, fmt::format("wanted {}, found {}", want, detail::described(v)));
}

// Callers pass the path of the object that holds the key, not of the key itself, so the message
// reads as place first, then the offending key.
Error unknownKey(std::string_view key, const Path& p) { return at(p, fmt::format("unknown key {}", quote(key))); }

// Null is taken as "not given": the call succeeds and out keeps what it had. The other typed
// readers here follow the same rule.
Status readString(json& v, std::string& out, const Path& p) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(mismatch(v, "a string", p));
  // Moves the text out of the document instead of copying it, which is why the readers take a
  // non-const json. A value can be read this way once; afterwards its text in the document is
  // gone.
  out = std::move(v.get_ref<std::string&>());
  return {};
}

Status readBool(json& v, bool& out, const Path& p) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return fail(mismatch(v, "true or false", p));
  out = v.get<bool>();
  return {};
}

// Accepts whole numbers that fit int64_t. A number written with a fraction, such as 3.0, is held
// as floating point and refused, even though its value is whole.
Status readInt(json& v, int64_t& out, const Path& p) {
  if (v.is_null()) return {};
  // The library reports unsigned values as integers too, so they are excluded here and get the
  // range check below. The parser stores non-negative numbers as unsigned, which leaves mainly
  // negatives for this branch.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // 9223372036854775807 passes. One more would not fit the signed type, so it falls through to
    // the mismatch error instead of wrapping to a negative number.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return {};
    }
  }
  return fail(mismatch(v, "a whole number", p));
}

// A list whose items are read by item(json&, T&, const Path&).
template <class T, class F>
Status readList(json& v, std::vector<T>& out, const Path& p, F item) {
  // Null leaves the list as it was, while an empty list clears it.
  if (v.is_null()) return {};
  if (!v.is_array()) return fail(mismatch(v, "a list", p));
  auto& items = v.get_ref<json::array_t&>();
  out.clear();
  // Creates the items in their default state before reading, so a null item keeps its place. For
  // guards, [null, 22] gives 0 and 22, not a shorter list.
  out.resize(items.size());
  // Stops at the first bad item, leaving out partly filled. That does no harm because
  // DecodeManifest drops the whole manifest on an error.
  for (std::size_t i = 0; i < items.size(); ++i) VESK_TRY(item(items[i], out[i], p.at(i)));
  return {};
}

Status readStrings(json& v, std::vector<std::string>& out, const Path& p) { return readList(v, out, p, readString); }

// An object whose values are read by item(json&, T&, const Path&).
template <class T, class F>
Status readMap(json& v, std::map<std::string, T>& out, const Path& p, F item) {
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(mismatch(v, "an object", p));
  out.clear();
  for (auto& [k, x] : v.get_ref<json::object_t&>()) {
    // A fresh value for each key, so a null member still makes an entry holding the default: {"a":
    // null} read as a string map gives "a" with an empty string.
    T value{};
    VESK_TRY(item(x, value, p.child(k)));
    // The JSON object is itself a map sorted by key, so keys arrive in the order of out and the
    // end is the right hint. The value is moved in only after it has been read without error.
    out.emplace_hint(out.end(), k, std::move(value));
  }
  return {};
}

Status readStringMap(json& v, std::map<std::string, std::string>& out, const Path& p) {
  return readMap(v, out, p, readString);
}

// Any JSON object, its values kept as they are.
Status readValues(json& v, Values& out, const Path& p) {
  return readMap(v, out, p, [](json& x, Json& value, const Path&) -> Status {
    value = Json(std::move(x));
    return {};
  });
}

// A record: every key must be one the record knows; field(key, value, path) reads a known key
// and returns false for an unknown one.
template <class F>
Status readRecord(json& v, const Path& p, F field) {
  if (!v.is_object()) return fail(mismatch(v, "an object", p));
  for (auto& [k, x] : v.get_ref<json::object_t&>()) {
    Path here = p.child(k);
    // An error from field means the key was known but its value was bad, and it is passed up as it
    // is. False is kept apart from that, so the unknown-key message is made in one place.
    VESK_ASSIGN_OR_RETURN(bool known, field(std::string_view(k), x, here));
    if (!known) return fail(unknownKey(k, p));
  }
  return {};
}

// An offer may be a bare name: "x" reads the same as {"name": "x"}. manifestJson goes back to the
// bare form when the scope is empty.
Status readOffer(json& v, Offer& o, const Path& p) {
  if (v.is_null()) return {};
  if (v.is_string()) {
    o.Name = std::move(v.get_ref<std::string&>());
    return {};
  }
  // readRecord would refuse a non-object as well, but its message would mention just an object.
  // Testing first lets the error name both accepted forms.
  if (!v.is_object()) return fail(mismatch(v, "a name or an object", p));
  return readRecord(v, p, [&](std::string_view k, json& x, const Path& h) -> Result<bool> {
    if (k == "name") VESK_TRY(readString(x, o.Name, h));
    else if (k == "scope") VESK_TRY(readString(x, o.Scope, h));
    else return false;
    return true;
  });
}

// Unlike an offer, a claim has no bare-string form. A null item in the list gives a claim with its
// defaults.
Status readClaim(json& v, Claim& c, const Path& p) {
  if (v.is_null()) return {};
  return readRecord(v, p, [&](std::string_view k, json& x, const Path& h) -> Result<bool> {
    if (k == "name") VESK_TRY(readString(x, c.Name, h));
    else if (k == "scope") VESK_TRY(readString(x, c.Scope, h));
    else return false;
    return true;
  });
}

Status readSeatDeclaration(json& v, SeatDeclaration& s, const Path& p) {
  if (v.is_null()) return {};
  return readRecord(v, p, [&](std::string_view k, json& x, const Path& h) -> Result<bool> {
    if (k == "name") VESK_TRY(readString(x, s.Name, h));
    else if (k == "scope") VESK_TRY(readString(x, s.Scope, h));
    else if (k == "accepts") VESK_TRY(readStrings(x, s.Accepts, h));
    else if (k == "emits") VESK_TRY(readStrings(x, s.Emits, h));
    else if (k == "serves") VESK_TRY(readStrings(x, s.Serves, h));
    else if (k == "retain-seconds") VESK_TRY(readInt(x, s.RetainSeconds, h));
    else return false;
    return true;
  });
}

Status readAccess(json& v, Access& a, const Path& p) {
  if (v.is_null()) return {};
  return readRecord(v, p, [&](std::string_view k, json& x, const Path& h) -> Result<bool> {
    if (k == "path") VESK_TRY(readString(x, a.Path, h));
    else if (k == "mode") VESK_TRY(readString(x, a.Mode, h));
    else return false;
    return true;
  });
}

// Checks shape, not meaning: port may be any whole number that fits int64_t, and protocol and from
// any text.
Status readListening(json& v, Listening& l, const Path& p) {
  if (v.is_null()) return {};
  return readRecord(v, p, [&](std::string_view k, json& x, const Path& h) -> Result<bool> {
    if (k == "port") VESK_TRY(readInt(x, l.Port, h));
    else if (k == "protocol") VESK_TRY(readString(x, l.Protocol, h));
    else if (k == "from") VESK_TRY(readString(x, l.From, h));
    else if (k == "fixed") VESK_TRY(readBool(x, l.Fixed, h));
    else if (k == "why") VESK_TRY(readString(x, l.Why, h));
    else return false;
    return true;
  });
}

// The key "jail" fills the field Text; the other two keys match their fields by name.
Status readJail(json& v, Jail& j, const Path& p) {
  if (v.is_null()) return {};
  return readRecord(v, p, [&](std::string_view k, json& x, const Path& h) -> Result<bool> {
    if (k == "name") VESK_TRY(readString(x, j.Name, h));
    else if (k == "failregex") VESK_TRY(readString(x, j.Failregex, h));
    else if (k == "jail") VESK_TRY(readString(x, j.Text, h));
    else return false;
    return true;
  });
}

Status readRosterFile(json& v, RosterFile& r, const Path& p) {
  if (v.is_null()) return {};
  return readRecord(v, p, [&](std::string_view k, json& x, const Path& h) -> Result<bool> {
    if (k == "path") VESK_TRY(readString(x, r.Path, h));
    else if (k == "template") VESK_TRY(readString(x, r.Template, h));
    else if (k == "shared") VESK_TRY(readBool(x, r.Shared, h));
    else if (k == "home") VESK_TRY(readBool(x, r.Home, h));
    else return false;
    return true;
  });
}

// Reads one item of build.artifacts. The nested context is a strict record of its own, so a stray
// key in it is reported with its full path, such as build.artifacts[0].context.
Status readArtifact(json& v, Artifact& a, const Path& p) {
  if (v.is_null()) return {};
  return readRecord(v, p, [&](std::string_view k, json& x, const Path& h) -> Result<bool> {
    if (k == "name") VESK_TRY(readString(x, a.Name, h));
    else if (k == "kind") VESK_TRY(readString(x, a.Kind, h));
    else if (k == "from") VESK_TRY(readString(x, a.From, h));
    else if (k == "target") VESK_TRY(readString(x, a.Target, h));
    else if (k == "language") VESK_TRY(readString(x, a.Language, h));
    else if (k == "entrypoints") VESK_TRY(readStrings(x, a.Entrypoints, h));
    else if (k == "context") {
      // Null leaves Context unset, yet the key itself is a known one, so the answer is true.
      // Without this line readRecord would refuse the null.
      if (x.is_null()) return true;
      ArtifactContext c;
      VESK_TRY(readRecord(x, h, [&](std::string_view ck, json& cx, const Path& ch) -> Result<bool> {
        if (ck == "repository") VESK_TRY(readString(cx, c.Repository, ch));
        else if (ck == "ref") VESK_TRY(readString(cx, c.Ref, ch));
        else return false;
        return true;
      }));
      // Set even when the object was empty, so {} gives a present context with empty fields.
      // manifestJson keeps that difference by writing {} back.
      a.Context = std::move(c);
    } else {
      return false;
    }
    return true;
  });
}

Status readBuildsOn(json& v, BuildsOn& b, const Path& p) {
  if (v.is_null()) return {};
  return readRecord(v, p, [&](std::string_view k, json& x, const Path& h) -> Result<bool> {
    if (k == "arg") VESK_TRY(readString(x, b.Arg, h));
    else if (k == "module") VESK_TRY(readString(x, b.Module, h));
    else if (k == "artifact") VESK_TRY(readString(x, b.Artifact, h));
    else if (k == "image") VESK_TRY(readString(x, b.Image, h));
    else return false;
    return true;
  });
}

// Takes the object over unread, so its keys are not checked at any depth.
Status readResource(json& v, Json& out, const Path& p) {
  if (v.is_null()) {
    // A null resource becomes an empty object, so what readManifest stores in Resources is an
    // object in every case.
    out = Json(json::object());
    return {};
  }
  if (!v.is_object()) return fail(mismatch(v, "an object", p));
  out = Json(std::move(v));
  return {};
}

// "secrets": requirement → path, or requirement → {local name → path}.
Status readSecrets(json& v, Manifest& m) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    // The doubled braces print as single ones, since this is a format string.
    return fail(errorf("secrets: an object of requirement to path, or to {{local name: path}}: {}",
                       mismatch(v, "an object", Path{}).text()));
  }
  for (auto& [req, x] : v.get_ref<json::object_t&>()) {
    if (x.is_string()) {
      m.Secrets.emplace(req, std::move(x.get_ref<std::string&>()));
    } else if (x.is_object()) {
      std::map<std::string, std::string> files;
      // The inner path starts empty because the message already carries secrets and the
      // requirement. A number under local name "cert" of "db" is reported as secrets.db, then the
      // expected shape, then cert and the type mismatch.
      if (auto read = readStringMap(x, files, Path{}); !read) {
        return fail(errorf("secrets.{}: an object of local name to path: {}", req, read.error().text()));
      }
      m.SecretsMany.emplace(req, std::move(files));
    } else {
      // A null entry ends up here too. Within secrets, null is accepted for the whole member or
      // for a local name's path, but not for a requirement.
      return fail(errorf("secrets.{}: a path, or an object of local name to path, not {}", req, detail::compact(x)));
    }
  }
  return {};
}

// Whether a contributes entry is the local-name shape: at least one entry, every one an object.
bool severalLocalNames(const json& entry) {
  // Without this test the loop would accept an empty object as local names. Answering false sends
  // {} to Contributes as an empty set of values.
  if (entry.empty()) return false;
  for (const auto& [k, x] : entry.items()) {
    if (!x.is_object()) return false;
  }
  return true;
}

// "contributes": requirement → values, or requirement → {local name → values}.
Status readContributes(json& v, Manifest& m) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return fail(errorf("contributes: an object of requirement to values, or to {{local name: values}}: {}",
                       mismatch(v, "an object", Path{}).text()));
  }
  for (auto& [req, x] : v.get_ref<json::object_t&>()) {
    if (x.is_null()) {
      // Null is recorded as a contribution with no values, so the requirement stays listed and is
      // written back as {}.
      m.Contributes.emplace(req, Values{});
      continue;
    }
    if (!x.is_object()) {
      return fail(errorf("contributes.{}: an object of values, or of local name to values: {}", req,
                         mismatch(x, "an object", Path{}).text()));
    }
    // The test must come before any reading, because both branches move the values out of x.
    if (severalLocalNames(x)) {
      std::map<std::string, Values> many;
      // severalLocalNames has already shown that each member is an object, so readValues meets no
      // null or scalar at this level.
      if (auto read = readMap(x, many, Path{}, readValues); !read) {
        return fail(errorf("contributes.{}: an object of local name to values: {}", req, read.error().text()));
      }
      m.ContributesMany.emplace(req, std::move(many));
    } else {
      Values values;
      if (auto read = readValues(x, values, Path{}); !read) {
        return fail(errorf("contributes.{}: an object of values: {}", req, read.error().text()));
      }
      m.Contributes.emplace(req, std::move(values));
    }
  }
  return {};
}

template <class T, class F>
Status readOptional(json& v, std::optional<T>& out, const Path& p, F read) {
  if (v.is_null()) return {};
  T value{};
  // Reads into a local value first, so a failure leaves out untouched.
  VESK_TRY(read(v, value, p));
  out = std::move(value);
  return {};
}

// Maps one top-level key to its field. A false known is not an error in itself: the status stays
// good and readManifest makes the message. Check the status first, since known is also true when a
// known key has a bad value. A new field needs a line here and one in manifestJson.
Status readField(std::string_view k, json& x, Manifest& m, const Path& h, bool& known) {
  known = true;
  if (k == "module") return readString(x, m.Module, h);
  if (k == "version") return readString(x, m.Version, h);
  if (k == "slug") return readString(x, m.Slug, h);
  if (k == "provides") return readList(x, m.Provides, h, readOffer);
  if (k == "requires") return readStrings(x, m.Requires, h);
  if (k == "emits") return readStrings(x, m.Emits, h);
  if (k == "consumes") return readStrings(x, m.Consumes, h);
  if (k == "claims") return readList(x, m.Claims, h, readClaim);
  if (k == "seats") return readList(x, m.DefinesSeats, h, readSeatDeclaration);
  if (k == "uses") return readStrings(x, m.Uses, h);
  if (k == "tools") return readStrings(x, m.Tools, h);
  if (k == "capabilities") return readStrings(x, m.Capabilities, h);
  if (k == "resources") return readList(x, m.Resources, h, readResource);
  if (k == "accesses") return readList(x, m.Accesses, h, readAccess);
  if (k == "computed") return readString(x, m.Computed, h);
  if (k == "receives") return readStringMap(x, m.Receives, h);
  if (k == "serves") return readMap(x, m.Serves, h, readValues);
  if (k == "build") {
    // The null case is handled by readOptional, so this reader can go straight to readRecord.
    return readOptional(x, m.Build, h, [](json& v, catalogue::Build& b, const Path& p) {
      return readRecord(v, p, [&](std::string_view bk, json& bx, const Path& bh) -> Result<bool> {
        if (bk == "artifacts") VESK_TRY(readList(bx, b.Artifacts, bh, readArtifact));
        else if (bk == "on") VESK_TRY(readList(bx, b.On, bh, readBuildsOn));
        else return false;
        return true;
      });
    });
  }
  if (k == "binds") return readStringMap(x, m.Binds, h);
  if (k == "own-secrets") return readStringMap(x, m.OwnSecrets, h);
  if (k == "secrets-owner") return readString(x, m.SecretsOwner, h);
  if (k == "keeps") return readString(x, m.Keeps, h);
  if (k == "listens") return readList(x, m.Listens, h, readListening);
  if (k == "filtering") {
    return readOptional(x, m.Filtering, h, [](json& v, catalogue::Filtering& f, const Path& p) {
      return readRecord(v, p, [&](std::string_view fk, json& fx, const Path& fh) -> Result<bool> {
        if (fk == "into") VESK_TRY(readString(fx, f.Into, fh));
        else return false;
        return true;
      });
    });
  }
  if (k == "jails") return readList(x, m.Jails, h, readJail);
  if (k == "jailing") {
    return readOptional(x, m.Jailing, h, [](json& v, catalogue::Jailing& j, const Path& p) {
      return readRecord(v, p, [&](std::string_view jk, json& jx, const Path& jh) -> Result<bool> {
        if (jk == "into") VESK_TRY(readString(jx, j.Into, jh));
        else if (jk == "filter-into") VESK_TRY(readString(jx, j.FilterInto, jh));
        else return false;
        return true;
      });
    });
  }
  // The items are plain numbers, so readInt serves directly as the item reader.
  if (k == "guards") return readList(x, m.Guards, h, readInt);
  if (k == "facts") return readMap(x, m.Facts, h, readRosterFile);
  if (k == "certificate") {
    return readOptional(x, m.Certificate, h, [](json& v, catalogue::Certificate& c, const Path& p) {
      return readRecord(v, p, [&](std::string_view ck, json& cx, const Path& ch) -> Result<bool> {
        if (ck == "into") VESK_TRY(readString(cx, c.Into, ch));
        else if (ck == "authority") VESK_TRY(readString(cx, c.Authority, ch));
        else return false;
        return true;
      });
    });
  }
  if (k == "grants") return readStringMap(x, m.Grants, h);
  if (k == "bus-users") return readString(x, m.BusUsers, h);
  // secrets and contributes also end here if they reach this function. readManifest therefore
  // reads and removes them beforehand.
  known = false;
  return {};
}

// Reads the document into m; the error is the reader's own, without the heading.
Status readManifest(std::string_view raw, Manifest& m) {
  // One JSON value is read, no deeper than any JSON from outside; whatever follows it is not
  // looked at.
  VESK_ASSIGN_OR_RETURN(json doc, wire::parseFront(raw));
  if (!doc.is_object()) return fail(errorf("a manifest is a JSON object, not {}", detail::described(doc)));
  auto& members = doc.get_ref<json::object_t&>();

  // These two members have two shapes each, which the typed readers in readField do not cover, so
  // they are taken out of the object first.
  if (auto it = members.find("secrets"); it != members.end()) {
    VESK_TRY(readSecrets(it->second, m));
    // Removed once read; otherwise the loop below would refuse it as an unknown key.
    members.erase(it);
  }
  if (auto it = members.find("contributes"); it != members.end()) {
    VESK_TRY(readContributes(it->second, m));
    members.erase(it);
  }
  // A renamed key is named before any other problem, so the message says what it is now called.
  for (const auto& [old, _] : supersededKeys) {
    // Looks at the top level alone. The empty path keeps the message free of a prefix, which is
    // the form DecodeManifest compares against. Without this check, another unknown key that sorts
    // earlier would be reported instead.
    if (members.contains(old)) return fail(unknownKey(old, Path{}));
  }
  for (auto& [k, x] : members) {
    bool known = false;
    // The temporary root lives until the end of the full expression, so the child's parent pointer
    // stays good for the whole call, including any error text built in it.
    VESK_TRY(readField(k, x, m, Path{}.child(k), known));
    if (!known) return fail(unknownKey(k, Path{}));
  }
  return {};
}

// The manifest's JSON, written by hand field by field.
void putString(json& o, const char* key, const std::string& s) {
  if (!s.empty()) o[key] = s;
}

void putStrings(json& o, const char* key, const std::vector<std::string>& list) {
  if (!list.empty()) o[key] = list;
}

void putStringMap(json& o, const char* key, const std::map<std::string, std::string>& m) {
  if (!m.empty()) o[key] = m;
}

// Starts from an explicit object so that an empty set of values is written as {} and not as null.
json valuesJson(const Values& values) {
  json o = json::object();
  for (const auto& [k, v] : values) o[k] = v.get();
  return o;
}

// The inverse of readManifest: each key written here must be one the reader knows, or the output
// could not be read back. The order of the statements does not show in the output, because the
// JSON object sorts its keys.
json manifestJson(const Manifest& m) {
  json o = json::object();
  // Written even when empty, unlike the other strings at this level.
  o["module"] = m.Module;
  putString(o, "version", m.Version);
  putString(o, "slug", m.Slug);
  if (!m.Provides.empty()) {
    json list = json::array();
    for (const auto& offer : m.Provides) {
      if (offer.Scope.empty()) list.push_back(offer.Name);
      else list.push_back(json{{"name", offer.Name}, {"scope", offer.Scope}});
    }
    o["provides"] = std::move(list);
  }
  putStrings(o, "requires", m.Requires);
  putStrings(o, "emits", m.Emits);
  putStrings(o, "consumes", m.Consumes);
  if (!m.Claims.empty()) {
    json list = json::array();
    for (const auto& c : m.Claims) {
      json e = json::object();
      putString(e, "name", c.Name);
      putString(e, "scope", c.Scope);
      list.push_back(std::move(e));
    }
    o["claims"] = std::move(list);
  }
  if (!m.DefinesSeats.empty()) {
    json list = json::array();
    for (const auto& s : m.DefinesSeats) {
      json e = json::object();
      putString(e, "name", s.Name);
      putString(e, "scope", s.Scope);
      putStrings(e, "accepts", s.Accepts);
      putStrings(e, "emits", s.Emits);
      putStrings(e, "serves", s.Serves);
      // Zero stands for "not set" and is left out; a negative number would still be written.
      if (s.RetainSeconds != 0) e["retain-seconds"] = s.RetainSeconds;
      list.push_back(std::move(e));
    }
    o["seats"] = std::move(list);
  }
  putStrings(o, "uses", m.Uses);
  putStrings(o, "tools", m.Tools);
  putStrings(o, "capabilities", m.Capabilities);
  if (!m.Resources.empty()) {
    json list = json::array();
    for (const auto& r : m.Resources) list.push_back(r.get());
    o["resources"] = std::move(list);
  }
  if (!m.Accesses.empty()) {
    json list = json::array();
    for (const auto& a : m.Accesses) {
      json e = json::object();
      putString(e, "path", a.Path);
      putString(e, "mode", a.Mode);
      list.push_back(std::move(e));
    }
    o["accesses"] = std::move(list);
  }
  putString(o, "computed", m.Computed);
  // Both maps share one key, so either of them being filled is enough to write it.
  if (!m.Contributes.empty() || !m.ContributesMany.empty()) {
    json c = json::object();
    for (const auto& [req, values] : m.Contributes) c[req] = valuesJson(values);
    for (const auto& [req, many] : m.ContributesMany) {
      json e = json::object();
      for (const auto& [local, values] : many) e[local] = valuesJson(values);
      // The reader puts a requirement in one map or the other. If a manifest built in code has it
      // in both, this later assignment replaces the flat values.
      c[req] = std::move(e);
    }
    o["contributes"] = std::move(c);
  }
  putStringMap(o, "receives", m.Receives);
  if (!m.Serves.empty()) {
    json s = json::object();
    for (const auto& [provision, values] : m.Serves) s[provision] = valuesJson(values);
    o["serves"] = std::move(s);
  }
  // Tests for presence, not content, so an empty build is written as {} and reads back as present.
  if (m.Build) {
    json b = json::object();
    if (!m.Build->Artifacts.empty()) {
      json list = json::array();
      for (const auto& a : m.Build->Artifacts) {
        json e = json::object();
        putString(e, "name", a.Name);
        putString(e, "kind", a.Kind);
        putString(e, "from", a.From);
        putString(e, "target", a.Target);
        if (a.Context) {
          json c = json::object();
          putString(c, "repository", a.Context->Repository);
          putString(c, "ref", a.Context->Ref);
          e["context"] = std::move(c);
        }
        putString(e, "language", a.Language);
        putStrings(e, "entrypoints", a.Entrypoints);
        list.push_back(std::move(e));
      }
      b["artifacts"] = std::move(list);
    }
    if (!m.Build->On.empty()) {
      json list = json::array();
      for (const auto& on : m.Build->On) {
        json e = json::object();
        putString(e, "arg", on.Arg);
        putString(e, "module", on.Module);
        putString(e, "artifact", on.Artifact);
        putString(e, "image", on.Image);
        list.push_back(std::move(e));
      }
      b["on"] = std::move(list);
    }
    o["build"] = std::move(b);
  }
  putStringMap(o, "binds", m.Binds);
  if (!m.Secrets.empty() || !m.SecretsMany.empty()) {
    json s = json::object();
    for (const auto& [req, path] : m.Secrets) s[req] = path;
    // The inner map becomes an object even when empty, so {} under a requirement returns to
    // SecretsMany on the next read.
    for (const auto& [req, files] : m.SecretsMany) s[req] = files;
    o["secrets"] = std::move(s);
  }
  putStringMap(o, "own-secrets", m.OwnSecrets);
  putString(o, "secrets-owner", m.SecretsOwner);
  putString(o, "keeps", m.Keeps);
  if (!m.Listens.empty()) {
    json list = json::array();
    for (const auto& l : m.Listens) {
      json e = json::object();
      // As with retain-seconds, zero means the port was not given. A false fixed is dropped in the
      // same way just below.
      if (l.Port != 0) e["port"] = l.Port;
      putString(e, "protocol", l.Protocol);
      putString(e, "from", l.From);
      if (l.Fixed) e["fixed"] = true;
      putString(e, "why", l.Why);
      list.push_back(std::move(e));
    }
    o["listens"] = std::move(list);
  }
  if (m.Filtering) {
    json f = json::object();
    putString(f, "into", m.Filtering->Into);
    o["filtering"] = std::move(f);
  }
  if (!m.Jails.empty()) {
    json list = json::array();
    for (const auto& j : m.Jails) {
      json e = json::object();
      putString(e, "name", j.Name);
      putString(e, "failregex", j.Failregex);
      putString(e, "jail", j.Text);
      list.push_back(std::move(e));
    }
    o["jails"] = std::move(list);
  }
  if (m.Jailing) {
    json j = json::object();
    putString(j, "into", m.Jailing->Into);
    putString(j, "filter-into", m.Jailing->FilterInto);
    o["jailing"] = std::move(j);
  }
  if (!m.Guards.empty()) o["guards"] = m.Guards;
  if (!m.Facts.empty()) {
    json facts = json::object();
    // Each entry is written even when its fields are all empty, because the name itself is
    // information.
    for (const auto& [name, f] : m.Facts) {
      json e = json::object();
      putString(e, "path", f.Path);
      putString(e, "template", f.Template);
      if (f.Shared) e["shared"] = true;
      if (f.Home) e["home"] = true;
      facts[name] = std::move(e);
    }
    o["facts"] = std::move(facts);
  }
  if (m.Certificate) {
    json c = json::object();
    putString(c, "into", m.Certificate->Into);
    putString(c, "authority", m.Certificate->Authority);
    o["certificate"] = std::move(c);
  }
  putStringMap(o, "grants", m.Grants);
  putString(o, "bus-users", m.BusUsers);
  return o;
}

}  // namespace

// Returns a whole manifest or an error, never a half-read one: m is handed over only after
// readManifest succeeds.
Result<Manifest> DecodeManifest(std::string_view raw) {
  Manifest m;
  Status read;
  try {
    read = readManifest(raw, m);
  } catch (const std::exception& e) {
    // The JSON library reports some failures by throwing. They are turned into an ordinary error
    // here and get the same heading as the reader's own.
    read = fail(e.what());
  }
  if (read) return m;
  const Error& cause = read.error();
  for (const auto& [old, now] : supersededKeys) {
    // Matches on the exact text, so this must stay the same as what unknownKey writes. "needs" at
    // the top level matches and is answered with "own-secrets"; "needs" inside a record has its
    // path in front, does not match, and gets the general heading.
    if (cause.text() == fmt::format("unknown key {}", quote(old))) {
      return fail(wrap(cause, "this manifest says {}, which is now called {}", quote(old), quote(now)));
    }
  }
  return fail(wrap(cause, "this is not a module manifest"));
}

// The indented form uses two spaces and ends with a newline; the other is whatever detail::compact
// gives.
std::string ManifestJSON(const Manifest& m, bool indented) {
  json o = manifestJson(m);
  if (!indented) return detail::compact(o);
  // Non-ASCII text is written as it is, not escaped. Bytes that are not valid UTF-8 become the
  // replacement character, where the library's default would throw.
  return o.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace vesk::catalogue
