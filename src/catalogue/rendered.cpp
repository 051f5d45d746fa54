#include "catalogue/rendered.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "catalogue/compose.h"
#include "catalogue/detail.h"
#include "catalogue/template.h"
#include "catalogue/words.h"

namespace vesk::catalogue {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The placeholders, compiled once.
const RE2& dirPattern() {
  static const RE2 re(R"(\$\{dir:([a-z0-9][a-z0-9-]*)\})");
  return re;
}
const RE2& secretPattern() {
  static const RE2 re(R"(\$\{secret:([a-z0-9][a-z0-9-]*)\})");
  return re;
}
const RE2& boundPattern() {
  static const RE2 re(R"(\$\{bound:([a-z0-9][a-z0-9.-]*[a-z0-9]):([a-z0-9][a-z0-9_-]*)\})");
  return re;
}
const RE2& machinePattern() {
  static const RE2 re(R"(\$\{machine:([a-z0-9][a-z0-9_-]*)\})");
  return re;
}
const RE2& portPattern() {
  static const RE2 re(R"(\$\{port:([0-9]+)\})");
  return re;
}
const RE2& seatPattern() {
  static const RE2 re(R"(\$\{seat:([a-z0-9][a-z0-9-]*):([0-9]+)\})");
  return re;
}

// Replaces every match of re in text by what fill gives for its groups (one or two); the first
// failure is returned. Text without a match is returned as it is, without copying.
template <class Fill>
Result<std::string> replaced(std::string_view text, const RE2& re, Fill&& fill) {
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[3];
  std::size_t at = 0;
  int n = re.NumberOfCapturingGroups() + 1;
  while (at <= text.size() && re.Match(input, at, text.size(), RE2::UNANCHORED, groups, n)) {
    std::size_t start = groups[0].data() - text.data();
    out.append(text.substr(at, start - at));
    std::string_view a(groups[1].data(), groups[1].size());
    std::string_view b = n > 2 ? std::string_view(groups[2].data(), groups[2].size()) : std::string_view();
    VESK_ASSIGN_OR_RETURN(std::string value, fill(a, b));
    out += value;
    at = start + groups[0].size();
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

bool mentions(std::string_view text, std::string_view prefix) { return text.find(prefix) != std::string_view::npos; }

std::string withoutTrailingSlash(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

std::string stringAt(const Resource& r, std::string_view key) {
  auto it = r.find(key);
  if (it == r.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string typeOf(const Resource& r) { return stringAt(r, "type"); }

std::string idOf(const Resource& r) {
  auto it = r.find("id");
  return it == r.end() ? std::string("null") : detail::natural(*it);
}

// Fills a string member in place with fill; members that are absent or not text are left.
template <class Fill>
Status fillMember(Resource& r, std::string_view key, Fill&& fill) {
  auto it = r.find(key);
  if (it == r.end() || !it->is_string()) return {};
  VESK_ASSIGN_OR_RETURN(std::string out, fill(it->template get_ref<const std::string&>()));
  *it = std::move(out);
  return {};
}

// Fills every string item of a list member.
template <class Fill>
Status fillItems(Resource& r, std::string_view key, Fill&& fill) {
  auto it = r.find(key);
  if (it == r.end() || !it->is_array()) return {};
  for (auto& item : *it) {
    if (!item.is_string()) continue;
    VESK_ASSIGN_OR_RETURN(std::string out, fill(item.template get_ref<const std::string&>()));
    item = std::move(out);
  }
  return {};
}

// Fills every string value of an object member (keys in sorted order); fill gets the key too.
template <class Fill>
Status fillValues(Resource& r, std::string_view key, Fill&& fill) {
  auto it = r.find(key);
  if (it == r.end() || !it->is_object()) return {};
  for (auto& [k, v] : it->items()) {
    if (!v.is_string()) continue;
    VESK_ASSIGN_OR_RETURN(std::string out, fill(k, v.template get_ref<const std::string&>()));
    v = std::move(out);
  }
  return {};
}

std::optional<int64_t> decimal(std::string_view s) {
  int64_t n = 0;
  if (s.empty() || s.size() > 12) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// A value written plainly: text as it is, true/false, whole numbers in decimal, other numbers
// without trailing zeros, anything else as compact JSON.
std::string plainly(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      return fmt::format("{}", static_cast<int64_t>(d));
    }
    return fmt::format("{}", d);
  }
  return detail::compact(v);
}

json valuesObject(const Values& values) {
  json out = json::object();
  for (const auto& [k, v] : values) out[k] = v.get();
  return out;
}

std::string indented(const json& v) { return v.dump(2, ' ', false, json::error_handler_t::replace) + "\n"; }
std::string indented(const ordered_json& v) {
  return v.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

int64_t machinePort(std::string_view module, int64_t port, const Rendering& with, bool assigned) {
  if (auto g = with.Given.find(std::string(module)); g != with.Given.end()) {
    if (auto it = g->second.find(port); it != g->second.end()) return it->second;
  }
  if (assigned) {
    if (auto p = with.Ports.find(std::string(module)); p != with.Ports.end()) {
      if (auto it = p->second.find(port); it != p->second.end()) return it->second;
    }
  }
  return port;
}

}  // namespace

// ---------------------------------------------------------------- directories

std::string dataRoot(const Rendering& with) {
  std::string_view root = trimSpace(with.DataRoot);
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return root.empty() ? "/var/lib" : std::string(root);
}

Dirs dirsFor(const Manifest& m, const Rendering& with) {
  Dirs out;
  std::string root;
  for (const auto& res : m.Resources) {
    const json& r = res.get();
    if (!r.is_object() || typeOf(r) != "directory") continue;
    std::string id = stringAt(r, "id");
    std::string path = stringAt(r, "path");
    if (root.empty()) root = dataRoot(with);
    if (!path.empty()) {
      out[id] = withoutTrailingSlash(path);
    } else if (stringAt(r, "place") == ".") {
      out[id] = root + "/" + m.Module;
    } else {
      out[id] = root + "/" + m.Module + "/" + id;
    }
  }
  return out;
}

Result<std::string> dirFill(std::string_view text, const Dirs& dirs, std::string_view module) {
  if (!mentions(text, "${dir:")) return std::string(text);
  return replaced(text, dirPattern(), [&](std::string_view id, std::string_view) -> Result<std::string> {
    auto it = dirs.find(std::string(id));
    if (it != dirs.end()) return it->second;
    std::vector<std::string> ids;
    for (const auto& [k, _] : dirs) ids.push_back(k);
    return fail(errorf("{} says ${{dir:{}}}, and {} declares no directory {}. It declares {}", module, id, module,
                       quote(id), listed(ids, true)));
  });
}

Result<SharedManifest> placedManifest(const SharedManifest& shared, const Rendering& with) {
  const Manifest& m = *shared;
  auto needs = [](const std::map<std::string, std::string>& paths) {
    return std::any_of(paths.begin(), paths.end(), [](const auto& e) { return mentions(e.second, "${dir:"); });
  };
  bool any = needs(m.Receives) || needs(m.Binds) || needs(m.Secrets) || needs(m.OwnSecrets) || needs(m.Grants) ||
             std::any_of(m.SecretsMany.begin(), m.SecretsMany.end(), [&](const auto& e) { return needs(e.second); });
  if (!any) return shared;
  Manifest out = m;
  Dirs dirs = dirsFor(m, with);
  auto place = [&](std::map<std::string, std::string>& paths) -> Status {
    for (auto& [_, path] : paths) {
      VESK_ASSIGN_OR_RETURN(path, dirFill(path, dirs, m.Module));
    }
    return {};
  };
  VESK_TRY(place(out.Receives));
  VESK_TRY(place(out.Binds));
  VESK_TRY(place(out.Secrets));
  for (auto& [_, files] : out.SecretsMany) VESK_TRY(place(files));
  VESK_TRY(place(out.OwnSecrets));
  VESK_TRY(place(out.Grants));
  return SharedManifest(std::move(out));
}

Status dirInto(Resource& r, const Dirs& dirs, std::string_view module) {
  if (typeOf(r) == "directory" && stringAt(r, "path").empty()) {
    if (auto it = dirs.find(stringAt(r, "id")); it != dirs.end()) r["path"] = it->second;
    r.erase("place");
  }
  auto fill = [&](const std::string& text) { return dirFill(text, dirs, module); };
  VESK_TRY(fillMember(r, "path", fill));
  VESK_TRY(fillMember(r, "content", fill));
  VESK_TRY(fillItems(r, "volumes", fill));
  VESK_TRY(fillValues(r, "env", [&](const std::string&, const std::string& text) { return fill(text); }));
  VESK_TRY(fillItems(r, "env-file", fill));
  return {};
}

// ---------------------------------------------------------------- secrets

std::vector<std::string> secretsUsed(std::string_view text) {
  std::vector<std::string> out;
  if (!mentions(text, "${secret:")) return out;
  re2::StringPiece input(text.data(), text.size());
  std::string name;
  while (RE2::FindAndConsume(&input, secretPattern(), &name)) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

Result<std::map<std::string, std::string>> sealedFor(const Manifest& m, const std::vector<Needed>& needs,
                                                     const Rendering& with) {
  std::map<std::string, std::string> out;
  std::set<std::string> taken;
  const std::map<std::string, std::string>* made = nullptr;
  if (auto it = with.Needed.find(m.Module); it != with.Needed.end()) made = &it->second;
  for (const auto& [name, _] : m.OwnSecrets) {
    taken.insert(name);
    if (made == nullptr) continue;
    if (auto it = made->find(name); it != made->end() && !it->second.empty()) out[name] = it->second;
  }
  for (const auto& requirement : m.SecretRequirements()) {
    for (const auto& file : m.SecretFiles(requirement)) {
      const std::string key = file.Local.empty() ? requirement : file.Local;
      if (!taken.insert(key).second) {
        return fail(errorf(
            "{} has a secret of its own called {} and also requires {}, so a file saying ${{secret:{}}} could mean "
            "either — rename one of them",
            m.Module, quote(key), quote(key), key));
      }
      std::string value;
      for (const auto& n : needs) {
        if (n.Name == requirement && n.For == m.Module && n.Local == file.Local) value = n.Sealed;
      }
      if (!value.empty()) out[key] = value;
    }
  }
  return out;
}

std::set<std::string> secretFilesOf(const std::vector<Resource>& resources) {
  std::set<std::string> out;
  for (const auto& r : resources) {
    if (!r.is_object() || typeOf(r) != "file") continue;
    if (mentions(stringAt(r, "content"), "${secret:") && !secretsUsed(stringAt(r, "content")).empty()) {
      out.insert(stringAt(r, "path"));
    }
  }
  return out;
}

Status refuseSecretsInEnvironment(const Resource& r, const std::set<std::string>& secretFiles,
                                  std::string_view module) {
  if (typeOf(r) != "container") return {};
  const std::string name = stringAt(r, "name");
  if (auto env = r.find("env"); env != r.end() && env->is_object()) {
    for (const auto& [variable, value] : env->items()) {
      if (value.is_string() && mentions(value.get_ref<const std::string&>(), "${secret:")) {
        return fail(errorf(
            "{}'s container {} puts ${{secret:…}} in its env ({}). A secret is never filled into an environment "
            "variable: put it in a file the module declares and mount that, or name the file in env-file and say {} "
            "why",
            module, name, variable, quote("secrets-in-environment")));
      }
    }
  }
  auto reason = r.find("secrets-in-environment");
  if (reason != r.end() && reason->is_string() && !trimSpace(reason->get_ref<const std::string&>()).empty()) return {};
  if (auto files = r.find("env-file"); files != r.end() && files->is_array()) {
    for (const auto& item : *files) {
      if (!item.is_string() || !secretFiles.contains(item.get_ref<const std::string&>())) continue;
      return fail(errorf(
          "{}'s container {} reads {} as an env-file, and that file carries a secret, so the secret reaches the "
          "process environment — readable in `docker inspect` and /proc (ulvert/hq 04-ISSUES/041). Mount the "
          "secret's file and point the program at it, or, if the program reads only its environment, say so on the "
          "container: {}: \"<why>\"",
          module, name, item.get_ref<const std::string&>(), quote("secrets-in-environment")));
    }
  }
  return {};
}

Status intoFile(Resource& r, const std::map<std::string, std::string>& sealed, std::string_view module) {
  if (typeOf(r) != "file") return {};
  auto names = secretsUsed(stringAt(r, "content"));
  if (names.empty()) return {};
  json secrets = json::object();
  for (const auto& name : names) {
    auto it = sealed.find(name);
    if (it == sealed.end()) {
      std::vector<std::string> known;
      for (const auto& [k, _] : sealed) known.push_back(k);
      return fail(errorf(
          "{} has a file that says ${{secret:{}}}, and {} has no secret of its own by that name and requires nothing "
          "called that either. A file may name {}",
          module, name, module,
          known.empty() ? "nothing — it has no secrets of its own and requires nothing that grants one"
                        : listed(known, true)));
    }
    secrets[name] = it->second;
  }
  r["secrets"] = std::move(secrets);
  return {};
}

// ---------------------------------------------------------------- bindings

Known knownFor(const Manifest& m, const std::vector<Needed>& needs, std::string_view node) {
  Known out;
  const std::string as = ConsumerIdentity(node, m.Slug.empty() ? m.Module : m.Slug);
  for (const auto& provision : m.Wants()) {
    for (const auto& n : needs) {
      if (n.Name != provision || n.For != m.Module) continue;
      auto& keys = out[provision];
      keys.clear();
      keys["at"] = n.At;
      keys["from"] = n.From;
      keys["as"] = as;
      for (const auto& [k, v] : n.Serves) keys[k] = plainly(v.get());
    }
  }
  return out;
}

Resource boundFile(std::string_view path, std::string_view as, const Needed& need) {
  json content = {
      {"as", as},
      {"at", need.ByRecord ? std::string("a record in this vesk, not a machine") : need.At},
      {"binding", 1},
      {"from", need.From},
      {"generated",
       "by the vesk — do not edit; replaced whenever this changes. The credential is not here: it is sealed, in the "
       "file this module's manifest names under `secrets`"},
      {"provision", need.Name},
      {"serves", valuesObject(need.Serves)},
  };
  return json{
      {"id", "bound-" + need.Name}, {"type", "file"}, {"path", path}, {"mode", "0644"}, {"content", indented(content)}};
}

Status boundInto(Resource& r, const Known& known, std::string_view module) {
  if (typeOf(r) != "file") return {};
  return fillMember(r, "content", [&](const std::string& text) -> Result<std::string> {
    if (!mentions(text, "${bound:")) return text;
    return replaced(text, boundPattern(), [&](std::string_view provision, std::string_view key) -> Result<std::string> {
      auto p = known.find(std::string(provision));
      if (p == known.end()) {
        std::vector<std::string> names;
        for (const auto& [k, _] : known) names.push_back(k);
        return fail(errorf("{} has a file that says ${{bound:{}:{}}}, and {} does not require {}. It may name {}",
                           module, provision, key, module, quote(provision), listed(names, true)));
      }
      auto k = p->second.find(std::string(key));
      if (k == p->second.end()) {
        std::vector<std::string> keys;
        for (const auto& [name, _] : p->second) keys.push_back(name);
        return fail(errorf("{} asks its {} binding for {}, and what answers it says {}", module, provision, quote(key),
                           listed(keys, true)));
      }
      return k->second;
    });
  });
}

// ---------------------------------------------------------------- received, kept

Resource receivedFile(std::string_view requirement, std::string_view path, const std::vector<Contribution>& given) {
  ordered_json list = ordered_json::array();
  for (const auto& c : given) {
    ordered_json entry = ordered_json::object();
    entry["from"] = c.From;
    if (!c.Node.empty()) entry["node"] = c.Node;
    if (!c.At.empty()) entry["at"] = c.At;
    if (!c.As.empty()) entry["as"] = c.As;
    if (!c.Secret.empty()) entry["secret"] = c.Secret;
    ordered_json values = ordered_json::object();
    for (const auto& [k, v] : c.Values) values[k] = ordered_json::parse(v.dump());
    entry["values"] = std::move(values);
    list.push_back(std::move(entry));
  }
  ordered_json content = ordered_json::object();
  content["contributions"] = 1;
  content["generated"] = "by the vesk — do not edit; replaced whenever a module contributing to " +
                         std::string(requirement) + " arrives or leaves";
  content["given"] = std::move(list);
  content["requirement"] = requirement;
  return json{{"id", "received-" + std::string(requirement)},
              {"type", "file"},
              {"path", path},
              {"mode", "0644"},
              {"content", indented(content)}};
}

Resource keptFile(std::string_view directory, const secrets::KeptExport& kept) {
  std::string_view dir = directory;
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return json{{"id", "kept"},
              {"type", "file"},
              {"path", std::string(dir) + "/export.json"},
              {"mode", "0600"},
              {"content", secrets::EncodeExport(kept)}};
}

// ---------------------------------------------------------------- machine facts

std::string accountHome(std::string_view account, std::string_view recorded) {
  if (!recorded.empty()) return std::string(recorded);
  if (account == "root") return "/root";
  return "/home/" + std::string(account);
}

std::map<std::string, std::string> machineFacts(const Resolution& r, const std::map<std::string, std::string>& names,
                                                std::string_view range) {
  std::map<std::string, std::string> facts;
  facts["name"] = r.Node;
  if (!r.At.empty()) {
    facts["at"] = r.At;
    if (auto it = names.find(r.At); it != names.end()) facts["address"] = it->second;
  }
  if (!range.empty()) facts["vesk-range"] = range;
  if (!r.Account.empty()) {
    facts["account"] = r.Account;
    facts["account-home"] = accountHome(r.Account, r.AccountHome);
  }
  return facts;
}

Status machineInto(Resource& r, const std::map<std::string, std::string>& facts, std::string_view module) {
  for (std::string_view key : {"path", "owner", "content"}) {
    VESK_TRY(fillMember(r, key, [&](const std::string& text) -> Result<std::string> {
      if (!mentions(text, "${machine:")) return text;
      return replaced(text, machinePattern(), [&](std::string_view fact, std::string_view) -> Result<std::string> {
        if (auto it = facts.find(std::string(fact)); it != facts.end()) return it->second;
        std::vector<std::string> known;
        for (const auto& [k, _] : facts) known.push_back(k);
        return fail(errorf("{} has a {} that says ${{machine:{}}}, and this machine says {}", module, key, fact,
                           listed(known, false)));
      });
    }));
  }
  return {};
}

// ---------------------------------------------------------------- ports and seats

namespace {

// Runs fill over a file's content and each env value of a container, with the words that say
// where the text is.
template <class Fill>
Status portPlaces(Resource& r, std::string_view module, Fill&& fill) {
  const std::string type = typeOf(r);
  if (type == "file") {
    const std::string where = std::string(module) + " has a file that";
    return fillMember(r, "content", [&](const std::string& text) { return fill(text, where); });
  }
  if (type == "container") {
    const std::string name = stringAt(r, "name");
    return fillValues(r, "env", [&](const std::string& variable, const std::string& text) {
      return fill(text, fmt::format("{}'s container {} sets {} to something that", module, name, variable));
    });
  }
  return {};
}

}  // namespace

Status portInto(Resource& r, std::string_view module, const std::vector<Listening>& listens, const Rendering& with) {
  return portPlaces(r, module, [&](const std::string& text, const std::string& where) -> Result<std::string> {
    if (!mentions(text, "${port:")) return text;
    return replaced(text, portPattern(), [&](std::string_view digits, std::string_view) -> Result<std::string> {
      auto port = decimal(digits);
      bool listened =
          port && std::any_of(listens.begin(), listens.end(), [&](const Listening& l) { return l.Port == *port; });
      if (!listened) {
        std::vector<std::string> ports;
        for (const auto& l : listens) ports.push_back(std::to_string(l.Port));
        return fail(errorf(
            "{} says ${{port:{}}}, and {} does not say it listens on {}. A module is told the port it was given for "
            "something it declared, and {}",
            where, digits, module, digits,
            ports.empty() ? std::string("it declares no ports at all") : "it declares " + joinWords(ports, ", ")));
      }
      return std::to_string(machinePort(module, *port, with, true));
    });
  });
}

Status seatInto(Resource& r, std::string_view module, const Rendering& with) {
  return portPlaces(r, module, [&](const std::string& text, const std::string& where) -> Result<std::string> {
    if (!mentions(text, "${seat:")) return text;
    return replaced(text, seatPattern(), [&](std::string_view seat, std::string_view digits) -> Result<std::string> {
      auto port = decimal(digits);
      if (!port || *port < 1 || *port > 65535) {
        return fail(errorf("{} says ${{seat:{}:{}}}, and {} is not a port", where, seat, digits, digits));
      }
      auto s = with.Seats.find(std::string(seat));
      if (s == with.Seats.end()) return std::string();
      auto p = s->second.find(*port);
      return p == s->second.end() ? std::string() : std::to_string(p->second);
    });
  });
}

// ---------------------------------------------------------------- jails

std::vector<Resource> jailsInto(const std::vector<SharedManifest>& modules, const catalogue::Jailing& jailing) {
  struct Declared {
    const std::string* module;
    const Jail* jail;
  };
  std::vector<Declared> all;
  for (const Manifest& m : modules) {
    for (const auto& j : m.Jails) all.push_back({&m.Module, &j});
  }
  // Equal names are ordered by module, so the order never depends on the modules' order.
  std::stable_sort(all.begin(), all.end(), [](const Declared& a, const Declared& b) {
    if (a.jail->Name != b.jail->Name) return a.jail->Name < b.jail->Name;
    return *a.module < *b.module;
  });
  std::string content =
      "# The vesk's jails, composed from the modules this node runs. Do not edit —\n"
      "# replaced whenever the node's modules change (ulvert/hq to-be 31).\n";
  for (const auto& d : all) {
    std::string_view text = d.jail->Text;
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    content += fmt::format("\n# from {}\n[{}]\nenabled = true\nfilter = {}\n{}\n", *d.module, d.jail->Name,
                           d.jail->Name, text);
  }
  std::vector<Resource> out;
  out.push_back(json{{"id", "composed-jails"},
                     {"type", "file"},
                     {"path", jailing.Into},
                     {"mode", "0644"},
                     {"content", std::move(content)}});
  std::string dir = jailing.FilterInto;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  for (const auto& d : all) {
    out.push_back(json{{"id", "filter-" + d.jail->Name},
                       {"type", "file"},
                       {"path", dir + "/" + d.jail->Name + ".conf"},
                       {"mode", "0644"},
                       {"content", fmt::format("# Generated by the vesk (from module {}). Do not edit.\n[Definition]\n"
                                               "failregex = {}\n",
                                               *d.module, d.jail->Failregex)}});
  }
  return out;
}

// ---------------------------------------------------------------- roster files

namespace {
// The roster files of the module, rendered from the template data.
Result<std::vector<Resource>> factFiles(const Manifest& m, const Resolution& r, const json& view);
}  // namespace

Result<std::vector<Resource>> FactsInto(const Manifest& m, const Resolution& r,
                                        const std::map<std::string, std::string>& names,
                                        const std::map<std::string, std::string>& machines,
                                        const std::map<std::string, std::string>& accounts, std::string_view suffix,
                                        const std::shared_ptr<const void>& same) {
  std::vector<Resource> out;
  if (m.Facts.empty()) return out;
  std::string sfx(suffix.empty() ? std::string_view("internal") : suffix);
  if (sfx.starts_with('.')) sfx.erase(0, 1);

  // The template data is the same for every node of a vesk but its "Node", and making it is most
  // of the work on a large vesk, so the last one made is kept while what it is made from stays
  // the same (each thread keeps its own).
  struct Made {
    std::map<std::string, std::string> names, machines, accounts;
    std::string suffix;
    std::shared_ptr<const void> same;  // held, so that no other object is ever at its address
    json view;
  };
  thread_local std::optional<Made> last;
  if (last && ((same != nullptr && same == last->same) || (last->suffix == sfx && last->names == names &&
                                                           last->machines == machines && last->accounts == accounts))) {
    last->view["Node"] = r.Node;
    return factFiles(m, r, last->view);
  }
  auto entries = [&](const std::map<std::string, std::string>& from) {
    json list = json::array();
    const std::string tail = "." + sfx;
    for (const auto& [name, address] : from) {
      if (address.empty()) continue;
      std::string fqdn = name, bare = name;
      if (name.ends_with(tail)) bare = name.substr(0, name.size() - tail.size());
      else fqdn = name + tail;
      std::string account;
      if (auto it = accounts.find(name); it != accounts.end()) account = it->second;
      else if (auto b = accounts.find(bare); b != accounts.end()) account = b->second;
      list.push_back(json{{"Name", bare}, {"FQDN", fqdn}, {"Address", address}, {"Account", account}});
    }
    return list;
  };
  json view = {{"Node", r.Node}, {"Suffix", sfx}, {"Names", entries(names)}, {"Machines", entries(machines)}};
  last.reset();
  last = Made{names, machines, accounts, sfx, same, std::move(view)};
  return factFiles(m, r, last->view);
}

namespace {

Result<std::vector<Resource>> factFiles(const Manifest& m, const Resolution& r, const json& view) {
  std::vector<Resource> out;
  for (const auto& [fact, file] : m.Facts) {
    std::string path;
    if (file.Home) {
      if (r.Account.empty()) continue;
      std::string_view rest = file.Path;
      while (rest.starts_with('/')) rest.remove_prefix(1);
      path = accountHome(r.Account, r.AccountHome) + "/" + std::string(rest);
    } else {
      if (!file.Path.starts_with('/')) {
        return fail(
            errorf("{} asks for {} at {}, which is not an absolute path", m.Module, quote(fact), quote(file.Path)));
      }
      path = file.Path;
    }
    auto tmpl = Template::Parse(file.Template);
    if (!tmpl) return fail(wrap(tmpl.error(), "{} cannot render {}", m.Module, quote(fact)));
    auto text = tmpl->Render(view);
    if (!text) return fail(wrap(text.error(), "{} cannot render {}", m.Module, quote(fact)));
    json res = {{"id", "fact-" + fact}, {"type", "file"}, {"path", path}, {"mode", "0644"}, {"content", *text}};
    if (file.Home) res["owner"] = r.Account;
    if (file.Shared) res["into"] = "block";
    out.push_back(std::move(res));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- artifacts

namespace {
constexpr std::string_view StorePrefix = "artifact-store://";
}

std::string Recorded(std::string_view ref) {
  if (ref.starts_with("http://")) {
    std::string_view rest = ref.substr(7);
    auto slash = rest.find("/v2/");
    if (slash != std::string_view::npos && slash > 0 && rest.substr(0, slash).find('/') == std::string_view::npos) {
      std::string_view path = rest.substr(slash + 4);
      if (mentions(path, "/blobs/")) return std::string(StorePrefix) + std::string(path);
    }
    return std::string(ref);
  }
  auto slash = ref.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::string(ref);
  std::string_view host = ref.substr(0, slash);
  std::string_view path = ref.substr(slash + 1);
  bool registry = host == "localhost" || mentions(host, ".") || mentions(host, ":");
  if (registry && mentions(path, "@sha256:")) return std::string(StorePrefix) + std::string(path);
  return std::string(ref);
}

std::string Routed(std::string_view ref, std::string_view address) {
  if (!ref.starts_with(StorePrefix)) return std::string(ref);
  std::string_view path = ref.substr(StorePrefix.size());
  if (mentions(path, "/blobs/")) return fmt::format("http://{}/v2/{}", address, path);
  return fmt::format("{}/{}", address, path);
}

std::string Rerouted(std::string_view ref, std::string_view address) { return Routed(Recorded(ref), address); }

Status artifactsInto(Resource& r, std::string_view module, const Rendering& with) {
  for (std::string_view key : {"image", "source"}) {
    auto it = r.find(key);
    if (it == r.end() || !it->is_string()) continue;
    const std::string ref = it->get<std::string>();
    std::string recorded = ref;
    if (!ref.starts_with(StorePrefix)) {
      recorded = Recorded(ref);
      if (recorded == ref) continue;
      std::string_view path = std::string_view(recorded).substr(StorePrefix.size());
      std::string_view name = path;
      if (auto at = path.find('@'); at != std::string_view::npos) name = path.substr(0, at);
      else if (auto blobs = path.find("/blobs/"); blobs != std::string_view::npos) name = path.substr(0, blobs);
      if (!with.Built.contains(std::string(name))) continue;
    }
    if (with.ArtifactStore.empty()) {
      return fail(errorf(
          "{}'s {} names {}, which is in the vesk's artifact store, and this vesk has no artifact store on its "
          "network to fetch it from — nothing assigned offers {}, or the machine offering it is not on the private "
          "network",
          module, idOf(r), ref, "artifact-store"));
    }
    *it = Routed(recorded, with.ArtifactStore);
  }
  return {};
}

// ---------------------------------------------------------------- published ports

void publishedOn(Resource& r, std::string_view module, const Rendering& with) {
  if (typeOf(r) != "container") return;
  auto ports = r.find("ports");
  if (ports == r.end() || !ports->is_array()) return;
  const PortMap* given = nullptr;
  if (auto g = with.Given.find(std::string(module)); g != with.Given.end()) given = &g->second;
  for (auto& item : *ports) {
    std::string text;
    if (item.is_string()) text = item.get<std::string>();
    else if (item.is_number_integer()) text = item.dump();
    else continue;
    auto colon = text.find(':');
    if (colon == std::string::npos) {
      if (auto n = decimal(text)) {
        item = fmt::format("{}:{}", machinePort(module, *n, with, true), *n);
      }
      continue;
    }
    std::string_view body = text, proto;
    if (auto slash = body.rfind('/'); slash != std::string_view::npos) {
      proto = body.substr(slash);
      body = body.substr(0, slash);
    }
    auto last = body.rfind(':');
    if (last == std::string_view::npos) continue;
    std::string_view inner = body.substr(last + 1);
    std::string_view head = body.substr(0, last);
    auto before = head.rfind(':');
    std::string_view prefix = before == std::string_view::npos ? std::string_view() : head.substr(0, before + 1);
    std::string_view outer = before == std::string_view::npos ? head : head.substr(before + 1);
    auto in = decimal(inner), out = decimal(outer);
    std::optional<int64_t> moved;
    if (given != nullptr) {
      if (out) {
        if (auto it = given->find(*out); it != given->end()) moved = it->second;
      }
      if (!moved && in) {
        if (auto it = given->find(*in); it != given->end()) moved = it->second;
      }
    }
    if (moved) item = fmt::format("{}{}:{}{}", prefix, *moved, inner, proto);
    else item = text;
  }
}

}  // namespace vesk::catalogue
