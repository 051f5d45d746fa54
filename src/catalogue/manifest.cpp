/*
 * Answers questions about a decoded manifest and turns it into one that can be deployed.
 * ParseManifest decodes and checks the text, the query methods gather names, secrets and ports
 * from its fields, and Resolve swaps artifact names in the resources for what the build produced.
 * The name lists leave here sorted and without repeats unless noted. The manifests that ship with
 * the program take the same path through ParseManifest.
 */
#include "catalogue/manifest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "catalogue/detail.h"

namespace vesk::catalogue {

namespace {

using json = nlohmann::json;

// Callers rely on the order as well as the uniqueness: CanHold runs a binary search over the
// result of OffersAt.
void sortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// A port number written alone, trimmed: digits only.
std::optional<int64_t> portNumber(std::string_view s) {
  s = trimSpace(s);
  // Ten digits at most keeps the sum below far inside int64_t, so it cannot overflow.
  if (s.empty() || s.size() > 10) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The parts are views into s, which must outlive them. There is always at least one part, and
// neighbouring colons give an empty one: "a::b" yields "a", "" and "b".
std::vector<std::string_view> splitColons(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto colon = s.find(':', start);
    if (colon == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, colon - start));
    start = colon + 1;
  }
}

std::string joinedProblems(const std::vector<std::string>& problems) {
  std::string text = "this manifest cannot be used:";
  for (const auto& p : problems) {
    text += "\n  - ";
    text += p;
  }
  return text;
}

}  // namespace

// Accepted, then emitted, then served; neither sorted nor stripped of repeats.
std::vector<std::string> SeatDeclaration::Verbs() const {
  std::vector<std::string> verbs;
  verbs.reserve(Accepts.size() + Emits.size() + Serves.size());
  verbs.insert(verbs.end(), Accepts.begin(), Accepts.end());
  verbs.insert(verbs.end(), Emits.begin(), Emits.end());
  verbs.insert(verbs.end(), Serves.begin(), Serves.end());
  return verbs;
}

// A module offers its own name besides what it lists in Provides.
std::vector<std::string> Manifest::Offers() const {
  std::vector<std::string> out;
  out.reserve(Provides.size() + 1);
  out.push_back(Module);
  for (const auto& o : Provides) out.push_back(o.Name);
  sortUnique(out);
  return out;
}

std::vector<std::string> Manifest::OffersAt(std::string_view scope) const {
  std::vector<std::string> out;
  // The module's own name counts as a node-scope offer only; at other scopes just the matching
  // Provides entries remain.
  if (scope == "node") out.push_back(Module);
  for (const auto& o : Provides) {
    if (o.At() == scope) out.push_back(o.Name);
  }
  sortUnique(out);
  return out;
}

// Contributing to a requirement implies wanting it, even when Requires leaves it out.
std::vector<std::string> Manifest::Wants() const {
  std::vector<std::string> out(Requires.begin(), Requires.end());
  for (const auto& [req, _] : Contributes) out.push_back(req);
  for (const auto& [req, _] : ContributesMany) out.push_back(req);
  sortUnique(out);
  return out;
}

// Compares the name as written, so a claim under a seat's former name is not recognised; resolving
// those takes the seat registry.
bool Manifest::ClaimsSeat(std::string_view name) const {
  return std::any_of(Claims.begin(), Claims.end(), [&](const Claim& c) { return c.Name == name; });
}

std::vector<std::string> Manifest::SecretRequirements() const {
  std::vector<std::string> out;
  for (const auto& [req, _] : Secrets) out.push_back(req);
  for (const auto& [req, _] : SecretsMany) out.push_back(req);
  sortUnique(out);
  return out;
}

std::vector<SecretFile> Manifest::SecretFiles(std::string_view requirement) const {
  const std::string req(requirement);
  // A single-file secret carries an empty local name and takes precedence over SecretsMany. A
  // requirement found in neither gives an empty list.
  if (auto it = Secrets.find(req); it != Secrets.end()) return {SecretFile{"", it->second}};
  std::vector<SecretFile> out;
  if (auto it = SecretsMany.find(req); it != SecretsMany.end()) {
    for (const auto& [local, path] : it->second) out.push_back(SecretFile{local, path});
  }
  return out;
}

std::pair<int64_t, bool> Manifest::MachineSide(int64_t port) const {
  for (const auto& res : Resources) {
    const json& r = res.get();
    if (!r.is_object()) continue;
    auto type = r.find("type");
    if (type == r.end() || !type->is_string() || type->get_ref<const std::string&>() != "container") continue;
    auto ports = r.find("ports");
    if (ports == r.end() || !ports->is_array()) continue;
    for (const auto& entry : *ports) {
      std::string text;
      if (entry.is_string()) text = entry.get_ref<const std::string&>();
      else if (entry.is_number_integer()) text = entry.dump();
      else continue;
      auto fields = splitColons(text);
      if (fields.size() == 1) {
        // An entry that is not a plain number gives an empty optional, which equals no port.
        if (portNumber(fields[0]) == port) return {port, true};
        continue;
      }
      // Counting from the end skips a leading address. At least two fields exist here, since the
      // single-field case has already continued.
      auto a = portNumber(fields[fields.size() - 2]);
      auto b = portNumber(fields[fields.size() - 1]);
      if (a && b && (*a == port || *b == port)) return {*a, false};
    }
  }
  return {port, false};
}

Result<Manifest> Manifest::Resolve(const std::vector<Built>& built) const {
  // With no build section and nothing built there is nothing to substitute, so the manifest is
  // returned as it stands.
  if (!Build && built.empty()) return *this;
  std::map<std::string_view, const catalogue::Built*> made;
  // The keys are views into built, which outlives the map. When two results share a name, the
  // first is kept.
  for (const auto& b : built) made.try_emplace(b.Name, &b);

  if (Build) {
    std::vector<std::string> missing;
    for (const auto& a : Build->Artifacts) {
      if (!made.contains(a.Name)) missing.push_back(a.Name);
    }
    // Sorting makes the message independent of declaration order, and an artifact declared twice
    // is named once.
    sortUnique(missing);
    if (!missing.empty()) {
      std::string names;
      for (const auto& n : missing) {
        if (!names.empty()) names += " and ";
        names += n;
      }
      return fail(errorf(
          "{} says it builds {} and the build did not produce {} — the build did not do what the manifest asked, "
          "which is a different fault from a resource asking for the wrong thing",
          Module, names, missing.size() == 1 ? "it" : "them"));
    }
  }

  Manifest out = *this;
  // The result no longer asks for a build, so resolving it again with an empty list returns it
  // unchanged.
  out.Build.reset();
  for (auto& res : out.Resources) {
    const json& r = res.get();
    if (!r.is_object()) continue;
    auto ref = r.find("artifact");
    if (ref == r.end() || !ref->is_string() || ref->get_ref<const std::string&>().empty()) continue;
    const std::string name = ref->get_ref<const std::string&>();
    std::string id = detail::natural(r.contains("id") ? r.at("id") : json());
    auto it = made.find(name);
    if (it == made.end()) {
      return fail(errorf("{}: {} uses the artifact {}, and this module builds no such thing", Module, id, quote(name)));
    }
    const catalogue::Built& b = *it->second;
    // Json values are immutable and shared with the original manifest, so the change is made on a
    // copy that then replaces the entry.
    json completed = r;
    completed.erase("artifact");
    // Images are identified by reference alone; bundles and archives also carry their digest into
    // the resource.
    if (b.Kind == "image" || b.Kind == "upstream") {
      completed["image"] = b.Reference;
    } else if (b.Kind == "bundle" || b.Kind == "archive") {
      completed["source"] = b.Reference;
      completed["digest"] = b.Digest;
    } else if (b.Kind == "package") {
      return fail(errorf("{}: {} uses {}, which is a package — a build input, not a resource a machine runs", Module,
                         id, quote(name)));
    } else {
      return fail(errorf("{}: {} is a {}, and an artifact is {}, {}, {} or {}", Module, quote(name), quote(b.Kind),
                         quote("image"), quote("archive"), quote("upstream"), quote("bundle")));
    }
    res = Json(std::move(completed));
  }
  return out;
}

Result<Manifest> ParseManifest(std::string_view raw) {
  VESK_ASSIGN_OR_RETURN(Manifest m, DecodeManifest(raw));
  // Runs only once decoding has succeeded, and reports all the problems found in one error instead
  // of stopping at the first.
  auto problems = ManifestProblems(m);
  if (!problems.empty()) return fail(joinedProblems(problems));
  return m;
}

const std::vector<Manifest>& providedManifests() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<Manifest> manifests = [] {
    const json wireguard = {
        {"module", "vesk-wireguard"},
        {"version", "1"},
        {"computed", "vesk-wireguard"},
        {"provides", json::array({"private-network", "vesk-addressing"})},
        {"claims", json::array({json{{"name", "the-private-network"}, {"scope", "node"}}})},
        {"facts",
         {{"node-names",
           {{"path", "/etc/hosts"},
            {"shared", true},
            {"template",
             "# The vesk's names. This region is replaced whenever a machine joins or leaves.\n"
             "{{range .Names}}{{.Address}}\t{{.FQDN}}\t{{.Name}}{{if eq .Name $.Node}}\t# this "
             "machine{{end}}\n{{end}}"}}}}},
    };
    // Requires private-network, which the manifest above provides.
    const json networking = {
        {"module", "networking"},
        {"version", "1"},
        {"requires", json::array({"private-network"})},
    };
    std::vector<Manifest> out;
    for (const json* doc : {&wireguard, &networking}) {
      auto parsed = ParseManifest(doc->dump());
      if (!parsed) {
        // The data above is fixed: a refusal is a fault in this program, not in its input.
        std::fprintf(stderr, "vesk-controller: a provided module does not parse: %s\n", parsed.error().text().c_str());
        std::abort();
      }
      out.push_back(std::move(*parsed));
    }
    return out;
  }();
  return manifests;
}

}  // namespace vesk::catalogue
