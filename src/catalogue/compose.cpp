/*
 * Turns one machine's resolution and rendering into the list of resources it should hold.
 * Contributions, locally served needs and firewall rules are worked out before the module loop,
 * since any module may draw on them. In the loop a module first collects generated files and its
 * own resources, then each is settled, filled and checked before it joins the output, with its
 * module noted in owner. On an adopted machine the finished output is read once more for openings
 * and the guard. The first error ends the whole composition.
 */
#include "catalogue/compose.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "catalogue/detail.h"
#include "catalogue/rendered.h"

namespace vesk::catalogue {

namespace {

using json = nlohmann::json;

// Lowers ASCII letters and turns each run of other characters into one underscore, then trims
// underscores at both ends: "-My Host.01" becomes "my_host_01". Underscores already inside are
// kept, so "a__b" stays as it is, and text with nothing to keep gives an empty string.
std::string clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  for (char c : s) {
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    bool kept = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '_';
    if (!kept) {
      if (!gap) out += '_';
      gap = true;
      continue;
    }
    gap = false;
    out += l;
  }
  auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return {};
  auto last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

// "/" becomes empty, which still works because the callers put a slash of their own before the
// file name.
std::string trimmedDir(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// contributions makes the same choice between slug and module name for a grant. The two must
// agree, or a consumer's bound file and its provider would hold different identities.
std::string slugOr(const Manifest& m) { return m.Slug.empty() ? m.Module : m.Slug; }

const std::vector<Layer>& layersOf(const SettingsBy& settings, std::string_view module) {
  static const std::vector<Layer> none;
  auto it = settings.find(std::string(module));
  return it == settings.end() ? none : it->second;
}

const PortMap& portsOf(const std::map<std::string, PortMap>& ports, std::string_view module) {
  static const PortMap none;
  auto it = ports.find(std::string(module));
  return it == ports.end() ? none : it->second;
}

// Names the grant files in both contributions and compose: module "app" with local "db" gives
// "app_db", and without a local just "app".
std::string holderOf(std::string_view module, std::string_view local) {
  return local.empty() ? std::string(module) : fmt::format("{}_{}", module, local);
}

// A port may arrive as a float: 8080.0 gives 8080, while 80.5 and anything that is not a number
// give nothing.
std::optional<int64_t> wholePort(const Json& v) {
  const json& j = v.get();
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::string stringAt(const json& r, std::string_view key) {
  auto it = r.find(key);
  if (it == r.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// An "image" pinned to a digest that is empty or all zeros.
Status pinned(const json& r, std::string_view module) {
  std::string image = stringAt(r, "image");
  auto at = image.find('@');
  if (at == std::string::npos) return {};
  std::string_view digest = std::string_view(image).substr(at + 1);
  if (digest.starts_with("sha256:")) digest.remove_prefix(7);
  // "app@" and "app@sha256:000" are refused, while one character other than 0 is enough to pass.
  // An image without "@" has already passed above.
  if (digest.find_first_not_of('0') != std::string_view::npos) return {};
  return fail(
      errorf("{} would send {} to a machine pinned to a placeholder digest, which is never a real image — it would be "
             "fetched and fail there. Resolve the tag to a digest first",
             module, detail::natural(r.contains("id") ? r.at("id") : json())));
}

// A container still naming an artifact was never built.
Status built(const json& r, std::string_view module) {
  if (stringAt(r, "type") != "container") return {};
  std::string artifact = stringAt(r, "artifact");
  if (artifact.empty()) return {};
  return fail(errorf(
      "{} has not been built for this vesk: {} is its {} artifact, and no build has published one. Build it — `build "
      "<repository> --path <path>` — and the module will name what came out instead",
      module, detail::natural(r.contains("id") ? r.at("id") : json()), quote(artifact)));
}

// A "restart-on" or "reload-on" item without a dot names a resource of the module itself.
void qualifyTriggers(json& r, const json& settled, std::string_view module) {
  // In module web, "config" becomes "web.config" while "db.config" stays. The lists are read from
  // settled and written over those in r, so whatever the fills did to them is replaced.
  for (const char* key : {"restart-on", "reload-on"}) {
    auto it = settled.find(key);
    if (it == settled.end() || !it->is_array()) continue;
    json list = json::array();
    for (const auto& item : *it) {
      if (item.is_string() && item.get_ref<const std::string&>().find('.') == std::string::npos) {
        list.push_back(fmt::format("{}.{}", module, item.get_ref<const std::string&>()));
      } else {
        list.push_back(item);
      }
    }
    r[key] = std::move(list);
  }
}

// With local null, the first need for this module and requirement wins, whatever its local name.
// The pointer leads into needs and is good only while that vector is unchanged.
const Needed* firstNeed(const std::vector<Needed>& needs, std::string_view name, std::string_view module,
                        const std::string* local) {
  for (const auto& n : needs) {
    if (n.Name == name && n.For == module && (local == nullptr || n.Local == *local)) return &n;
  }
  return nullptr;
}

Error noRuleSet(std::string_view module, std::string_view node) {
  return wrap(Error::make("this control plane has no firewall rules to compute it from"),
              "{} could not say what {} opens, so no rule set can be computed for it", module, node);
}

}  // namespace

// Node "web-1" and module "mail" give "vesk_web_1_mail". The parts cannot be told apart again,
// since dashes and the joint both end as underscores.
std::string ConsumerIdentity(std::string_view node, std::string_view module) {
  return "vesk_" + clean(node) + "_" + clean(module);
}

Status CheckIdentity(std::string_view node, std::string_view module) {
  std::string id = ConsumerIdentity(node, module);
  if (id.size() <= MaxIdentity) return {};
  return fail(errorf(
      "{} on {} is identified as {}, {} characters where a backend (an S3 access key) keeps {} — give the module a "
      "shorter `slug` or shorten the machine's name",
      module, node, quote(id), id.size(), MaxIdentity));
}

// A contribution may name the port the module itself listens on, while others have to reach the
// one the machine gives it: port 3000 with a map of 3000 to 13000 becomes 13000. Values without a
// whole port, or without a mapping for it, come back unchanged.
Values atMachinePort(const Values& values, std::string_view module, const std::map<std::string, PortMap>& ports) {
  auto port = values.find("port");
  if (port == values.end()) return values;
  auto n = wholePort(port->second);
  if (!n) return values;
  const PortMap& mine = portsOf(ports, module);
  auto it = mine.find(*n);
  if (it == mine.end() || it->second == *n) return values;
  Values out = values;
  out["port"] = Json(json(it->second));
  return out;
}

// Label "git" under the public domain "example.org" gives the name "git.example.org", and "@"
// gives the domain itself. A name already set ends the work at once, so no internal name is added
// either. An empty domain adds nothing.
Values composeName(Values values, std::string_view publicDomain, std::string_view internalDomain) {
  if (values.contains("name")) return values;
  auto label = values.find("label");
  if (label == values.end() || !label->second->is_string()) return values;
  std::string_view l = trimSpace(label->second->get_ref<const std::string&>());
  if (l.empty()) return values;
  if (l == "@") {
    if (!publicDomain.empty()) values["name"] = Json(json(publicDomain));
    if (!internalDomain.empty()) values["internal-name"] = Json(json(internalDomain));
    return values;
  }
  if (!publicDomain.empty()) values["name"] = Json(json(fmt::format("{}.{}", l, publicDomain)));
  if (!internalDomain.empty()) values["internal-name"] = Json(json(fmt::format("{}.{}", l, internalDomain)));
  return values;
}

// Two sources feed the map. Grants come first, with their values as given. Then the contributions
// that modules here declare are settled with their settings, except where a grant already covers
// the same provision and module.
Result<std::map<std::string, std::vector<Contribution>>> contributions(
    const Resolution& r, const SettingsBy& settings, const std::vector<Grant>& grants,
    const std::map<std::string, std::string>& directories) {
  std::map<std::string, std::vector<Contribution>> out;
  std::set<std::pair<std::string, std::string>> granted;

  std::vector<const Grant*> sorted;
  for (const auto& g : grants) {
    if (!g.From.empty()) sorted.push_back(&g);
  }
  // Sorting the grants here, and the modules further down, makes the order of contributions, and
  // so of what receivers are handed, independent of the order of the input.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Grant* a, const Grant* b) {
    return std::tie(a->Provision, a->Consumer, a->From, a->Local) <
           std::tie(b->Provision, b->Consumer, b->From, b->Local);
  });
  for (const Grant* g : sorted) {
    Contribution c;
    c.From = g->From;
    c.Node = g->Consumer;
    c.At = g->At;
    c.Values = g->Values;
    c.As = ConsumerIdentity(g->Consumer, g->Slug.empty() ? g->From : g->Slug);
    if (!g->Local.empty()) c.As += "_" + g->Local;
    // The path must match the one compose gives the grant file: directory "/etc/db/", consumer
    // "n1", module "app" and local "main" make "/etc/db/n1.app_main.secret". Without a directory
    // for the provision, Secret stays empty.
    if (auto dir = directories.find(g->Provision); dir != directories.end()) {
      c.Secret = fmt::format("{}/{}.{}.secret", trimmedDir(dir->second), g->Consumer, holderOf(g->From, g->Local));
    }
    out[g->Provision].push_back(std::move(c));
    granted.emplace(g->Provision, g->From);
  }

  std::vector<const Manifest*> modules;
  for (const Manifest& m : r.Modules) modules.push_back(&m);
  std::stable_sort(modules.begin(), modules.end(),
                   [](const Manifest* a, const Manifest* b) { return a->Module < b->Module; });
  for (const Manifest* m : modules) {
    const auto& layers = layersOf(settings, m->Module);
    for (const auto& [requirement, values] : m->Contributes) {
      if (granted.contains({requirement, m->Module})) continue;
      auto settled = settle(values, layers, {}, fmt::format("{} contributing to {}", m->Module, requirement));
      if (!settled) return fail(wrap(settled.error(), "{} contributing to {}", m->Module, requirement));
      // Node is left empty, which compose reads as this machine when it maps ports.
      out[requirement].push_back(
          Contribution{m->Module, "", "", "", "", composeName(std::move(*settled), r.PublicDomain, r.At)});
    }
    for (const auto& [requirement, byLocal] : m->ContributesMany) {
      if (granted.contains({requirement, m->Module})) continue;
      // Each local entry becomes a contribution of its own, without its local name, so one module
      // can appear several times under a requirement.
      for (const auto& [local, values] : byLocal) {
        auto settled =
            settle(values, layers, {}, fmt::format("{} contributing {} to {}", m->Module, local, requirement));
        if (!settled) return fail(wrap(settled.error(), "{} contributing {} to {}", m->Module, local, requirement));
        out[requirement].push_back(
            Contribution{m->Module, "", "", "", "", composeName(std::move(*settled), r.PublicDomain, r.At)});
      }
    }
  }
  return out;
}

Result<std::optional<Values>> ContributionsFrom(const Resolution& r, std::string_view requirement,
                                                std::string_view module, const SettingsBy& settings) {
  VESK_ASSIGN_OR_RETURN(auto given, contributions(r, settings, {}, {}));
  return ContributionsFrom(given, r, requirement, module);
}

// Absent and empty mean different things. No value says the module neither contributes to the
// requirement nor requires it. Empty Values say that it requires it without contributing, or that
// it contributes several sets and no single one can answer.
std::optional<Values> ContributionsFrom(const std::map<std::string, std::vector<Contribution>>& given,
                                        const Resolution& r, std::string_view requirement, std::string_view module) {
  std::vector<const Contribution*> mine;
  if (auto it = given.find(std::string(requirement)); it != given.end()) {
    for (const auto& c : it->second) {
      if (c.From == module) mine.push_back(&c);
    }
  }
  if (mine.size() == 1) return std::optional<Values>(mine.front()->Values);
  if (mine.size() > 1) return std::optional<Values>(Values{});
  for (const Manifest& m : r.Modules) {
    if (m.Module != module) continue;
    if (std::find(m.Requires.begin(), m.Requires.end(), requirement) != m.Requires.end()) {
      return std::optional<Values>(Values{});
    }
  }
  return std::optional<Values>();
}

// The first module in resolution order that serves the provision with some values answers. One
// that lists it but yields no values is passed over, so a later one may answer. When nobody does,
// the result is an empty optional, not an error.
Result<std::optional<Values>> servedOnThisMachine(const Resolution& r, std::string_view provision,
                                                  const Rendering& with) {
  for (const Manifest& m : r.Modules) {
    if (!m.Serves.contains(std::string(provision))) continue;
    Values served = ServedOn(m, provision, portsOf(with.Ports, m.Module));
    if (served.empty()) continue;
    auto settled = Settle(served, layersOf(with.Settings, m.Module));
    if (!settled) return fail(wrap(settled.error(), "{} serving {}", m.Module, provision));
    return std::optional<Values>(std::move(*settled));
  }
  return std::optional<Values>();
}

// The mark is made once per process, so a caller can look for the same text after composing. Four
// random 32-bit words, 32 hexadecimal characters, keep it from matching a real hosts entry by
// chance.
const std::string& NamesMark() {
  static const std::string mark = [] {
    std::random_device random;
    std::string text = "the vesk's names go here ";
    for (int i = 0; i < 4; ++i) text += fmt::format("{:08x}", static_cast<uint32_t>(random()));
    return text;
  }();
  return mark;
}

Result<Composed> Compose(const Resolution& r, const Rendering& with, NamesIn names) {
  Composed out;
  VESK_ASSIGN_OR_RETURN(out.Resources, compose(r, with, out.Owner, names));
  return out;
}

Result<std::vector<Json>> compose(const Resolution& given, const Rendering& with,
                                  std::map<std::string, std::string>& owner, NamesIn names) {
  // 1. Directory references in the manifests' paths are placed.
  Resolution r;
  // The fields are copied one by one because only Modules is rebuilt. A new field of Resolution
  // has to be added here, or later steps see it at its default.
  r.Node = given.Node;
  r.At = given.At;
  r.PublicDomain = given.PublicDomain;
  r.Account = given.Account;
  r.AccountHome = given.AccountHome;
  r.Claims = given.Claims;
  r.Needs = given.Needs;
  r.Modules.reserve(given.Modules.size());
  for (const SharedManifest& m : given.Modules) {
    VESK_ASSIGN_OR_RETURN(SharedManifest placed, placedManifest(m, with));
    r.Modules.push_back(std::move(placed));
  }

  // The hosts entries of the vesk's names, made once for every container. They are added once
  // a container is settled and filled: nothing there reads or changes its hosts, and no fill
  // touches text without a placeholder, which a name or address never holds (when one does, the
  // names go in first, where they are filled like any other entry).
  std::optional<json> vesksHosts;
  const auto hostsEntries = [&]() -> const json& {
    if (!vesksHosts) {
      vesksHosts = json::array();
      for (const auto& [name, address] : with.Names) vesksHosts->push_back(fmt::format("{}:{}", name, address));
    }
    return *vesksHosts;
  };
  // One placeholder in a single name or address is enough to send all the names in before the
  // fills.
  const bool namesAfter = std::ranges::none_of(with.Names, [](const auto& entry) {
    return entry.first.find("${") != std::string::npos || entry.second.find("${") != std::string::npos;
  });
  const json marked = json::array({std::string(NamesMark())});
  const auto addNames = [&](json& hosts, bool mark) {
    const json& names = mark ? marked : hostsEntries();
    if (!hosts.is_array()) {
      hosts = names;
    } else {
      hosts.insert(hosts.end(), names.begin(), names.end());
    }
  };

  // 2. Where each provision's grant files go.
  std::map<std::string, std::string> directories;
  for (const Manifest& m : r.Modules) {
    // When two modules grant the same provision, emplace keeps the directory of the first.
    for (const auto& [provision, dir] : m.Grants) directories.emplace(provision, dir);
  }

  // 3. What is contributed to each provision, at this machine's ports.
  VESK_ASSIGN_OR_RETURN(auto received, contributions(r, with.Settings, with.Grants, directories));
  for (auto& [_, list] : received) {
    for (auto& c : list) {
      // The port map is this machine's, so contributions from other nodes keep the port they came
      // with.
      if (c.Node.empty() || c.Node == r.Node) c.Values = atMachinePort(c.Values, c.From, with.Ports);
    }
  }

  // 4. Needs served here carry what is served here.
  for (auto& n : r.Needs) {
    // A need met by a record or by another node keeps what it carries. The others are brought up
    // to date before the loop, since bindings and fills read them from r.Needs.
    if (n.ByRecord || n.From != r.Node) continue;
    VESK_ASSIGN_OR_RETURN(auto served, servedOnThisMachine(r, n.Name, with));
    if (served) n.Serves = std::move(*served);
  }

  // 5. The firewall's rules and rule-set text, when the firewall is there to ask.
  std::shared_ptr<const Rules> rules;
  std::string ruleSet;
  // Without a firewall, rules stays null. That is no error yet: only a filtering module or an
  // adopted node makes it one.
  if (with.Firewall) {
    VESK_ASSIGN_OR_RETURN(rules, with.Firewall.Compute(r, with));
    if (rules) ruleSet = with.Firewall.AsNftables(*rules, with.Vesk, !r.PublicDomain.empty(), with.Foundation);
  }

  const auto facts = machineFacts(r, with.Names, with.VeskRange);
  std::vector<Json> output;

  // 6. Each module in order.
  for (const Manifest& m : r.Modules) {
    std::vector<json> list;
    // a. The firewall rule set.
    if (m.Filtering) {
      // Skips the whole module, not only its rule set. On an adopted machine the openings and
      // guard of step 7 are composed instead.
      if (with.Adopted) continue;
      if (!rules) return fail(noRuleSet(m.Module, r.Node));
      list.push_back(json{
          {"id", "filtering"}, {"type", "file"}, {"path", m.Filtering->Into}, {"content", ruleSet}, {"mode", "0600"}});
    }
    // b. Jails.
    if (m.Jailing) {
      for (auto& j : jailsInto(r.Modules, *m.Jailing)) list.push_back(std::move(j));
    }
    // c. The certificate.
    if (m.Certificate) {
      if (with.Certificate.empty()) {
        return fail(errorf("{} wants a certificate for this machine and none was issued", m.Module));
      }
      list.push_back(json{{"id", "certificate"},
                          {"type", "file"},
                          {"path", m.Certificate->Into},
                          {"content", with.Certificate},
                          {"mode", "0644"}});
      if (!m.Certificate->Authority.empty()) {
        list.push_back(json{{"id", "certificate-authority"},
                            {"type", "file"},
                            {"path", m.Certificate->Authority},
                            {"content", with.Authority},
                            {"mode", "0644"}});
      }
    }
    // d. The bus's users.
    if (!m.BusUsers.empty()) {
      if (!m.ClaimsSeat("vesk-broker")) {
        return fail(errorf(
            "{} asks for the vesk's user list and does not claim vesk-broker. That file holds every user's password "
            "hash, so the seat is what authorises it",
            m.Module));
      }
      if (with.BusUsers.empty()) {
        return fail(
            errorf("{} holds vesk-broker and the vesk composed no user list, so the bus would refuse every connection",
                   m.Module));
      }
      list.push_back(json{
          {"id", "bus-users"}, {"type", "file"}, {"path", m.BusUsers}, {"content", with.BusUsers}, {"mode", "0600"}});
    }
    // e. Its own secrets.
    if (!m.OwnSecrets.empty()) {
      const std::map<std::string, std::string>* made = nullptr;
      if (auto it = with.Needed.find(m.Module); it != with.Needed.end()) made = &it->second;
      for (const auto& [name, path] : m.OwnSecrets) {
        const std::string* sealed = nullptr;
        if (made != nullptr) {
          if (auto it = made->find(name); it != made->end()) sealed = &it->second;
        }
        if (sealed == nullptr)
          return fail(errorf("{} needs a secret called {} and none was made for it", m.Module, quote(name)));
        json file = {{"id", "needs-" + name}, {"type", "file"}, {"path", path}, {"sealed", *sealed}};
        if (!m.SecretsOwner.empty()) file["owner"] = m.SecretsOwner;
        list.push_back(std::move(file));
      }
    }
    // f. Accesses.
    for (const auto& a : m.Accesses) {
      std::string_view bare = a.Path;
      if (bare.starts_with('/')) bare.remove_prefix(1);
      list.push_back(
          json{{"id", fmt::format("access-{}", bare)}, {"type", "access"}, {"path", a.Path}, {"mode", a.At()}});
    }
    // g. Credentials of its requirements.
    for (const auto& requirement : m.SecretRequirements()) {
      for (const auto& file : m.SecretFiles(requirement)) {
        const Needed* need = firstNeed(r.Needs, requirement, m.Module, &file.Local);
        if (need == nullptr) continue;
        // A need met by a record with neither a sealed key nor a manager stops the composition,
        // since no later step could supply the key. Any other need without a sealed key only
        // leaves its file out, as a requirement without a need does.
        if (need->ByRecord && need->Sealed.empty() && !need->Manager) {
          return fail(errorf(
              "{} on this machine uses the licence {} and no key has been sealed to it. The vesk cannot make one; "
              "supply it again with `licence key {}`",
              m.Module, quote(need->From), need->From));
        }
        if (need->Sealed.empty()) continue;
        json secret = {{"id", "secret-" + (file.Local.empty() ? requirement : file.Local)},
                       {"type", "file"},
                       {"path", file.Path},
                       {"sealed", need->Sealed}};
        if (!m.SecretsOwner.empty()) secret["owner"] = m.SecretsOwner;
        list.push_back(std::move(secret));
      }
    }
    // h. Grants to its consumers.
    for (const auto& [provision, dir] : m.Grants) {
      for (const auto& g : with.Grants) {
        // A grant without a From has no module to hold it and gets no file, just as contributions
        // passes it over.
        if (g.Provision != provision || g.From.empty()) continue;
        const std::string holder = holderOf(g.From, g.Local);
        list.push_back(json{{"id", fmt::format("grant-{}-{}.{}", provision, g.Consumer, holder)},
                            {"type", "file"},
                            {"path", fmt::format("{}/{}.{}.secret", trimmedDir(dir), g.Consumer, holder)},
                            {"sealed", g.Sealed}});
      }
    }
    // i. Bindings.
    for (const auto& [requirement, path] : m.Binds) {
      const Needed* need = firstNeed(r.Needs, requirement, m.Module, nullptr);
      // Declared outside the branch because need may point at it until boundFile has run. It
      // stands in when no need is recorded but a module on this machine serves the requirement,
      // and it uses loopback when the machine has no address.
      Needed here;
      if (need == nullptr) {
        VESK_ASSIGN_OR_RETURN(auto served, servedOnThisMachine(r, requirement, with));
        if (!served) continue;
        here.Name = requirement;
        here.From = r.Node;
        here.At = r.At.empty() ? "127.0.0.1" : r.At;
        here.Serves = std::move(*served);
        need = &here;
      }
      list.push_back(boundFile(path, ConsumerIdentity(r.Node, slugOr(m)), *need));
    }
    // j. Contributions received.
    for (const auto& [requirement, path] : m.Receives) {
      // The file is made even when nobody contributes, so the receiver does not face a missing
      // path.
      static const std::vector<Contribution> nobody;
      auto it = received.find(requirement);
      list.push_back(receivedFile(requirement, path, it == received.end() ? nobody : it->second));
    }
    // k. The operator's export.
    if (!m.Keeps.empty() && with.Kept) list.push_back(keptFile(m.Keeps, *with.Kept));

    // l, m. Its own resources, or a generator's.
    if (!m.Computed.empty()) {
      auto g = with.Generators.find(m.Computed);
      if (g == with.Generators.end() || !g->second) {
        return fail(errorf("{} says its resources are computed by {}, and this control plane has no {}", m.Module,
                           quote(m.Computed), quote(m.Computed)));
      }
      VESK_ASSIGN_OR_RETURN(Generated generated, g->second->Resources(r.Node));
      // A generator with nothing for this node drops the module altogether, including the files
      // already gathered in list.
      if (!generated.Present) continue;
      for (const auto& res : generated.Resources) list.push_back(res.get());
    } else {
      for (const auto& res : m.Resources) list.push_back(res.get());
    }

    // n. Every name of the vesk in each container's hosts: now, or once the container is filled.
    std::vector<bool> named(list.size(), false);
    if (!with.Names.empty()) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        json& res = list[i];
        if (stringAt(res, "type") != "container") continue;
        json& hosts = res["hosts"];
        if (!namesAfter) {
          // Here the real names go in even if the caller asked for the mark, because their
          // placeholders have to pass through the fills.
          addNames(hosts, false);
        } else {
          // Only a list is made sure of now. named remembers by index which containers get the
          // names once they are filled.
          if (!hosts.is_array()) hosts = json::array();
          named[i] = true;
        }
      }
    }

    // o. What the placeholders are filled from.
    VESK_ASSIGN_OR_RETURN(auto sealed, sealedFor(m, r.Needs, with));
    const Known known = knownFor(m, r.Needs, r.Node);
    const Dirs dirs = dirsFor(m, with);
    // Has to look over the whole list before the loop below moves resources out of it.
    const auto secretFiles = secretFilesOf(list);
    const auto& layers = layersOf(with.Settings, m.Module);

    // p. Each resource settled and filled.
    for (std::size_t i = 0; i < list.size(); ++i) {
      json& res = list[i];
      json settled;
      // Only a resource with "merge" takes the operator's settings here; the others go on as
      // written.
      if (res.contains("merge")) {
        VESK_ASSIGN_OR_RETURN(Json s, ApplySettings(Json(std::move(res)), layers));
        settled = s.get();
      } else {
        settled = std::move(res);
      }
      // What qualifyTriggers reads of the settled resource, which is then filled in place.
      json triggers = json::object();
      for (const char* key : {"restart-on", "reload-on"}) {
        if (auto it = settled.find(key); it != settled.end()) triggers[key] = *it;
      }
      json copy = std::move(settled);
      // The check sees the text before any placeholder is filled. The key is erased only
      // afterwards, so the output does not carry it.
      VESK_TRY(refuseSecretsInEnvironment(copy, secretFiles, m.Module));
      copy.erase("secrets-in-environment");
      VESK_TRY(dirInto(copy, dirs, m.Module));
      VESK_TRY(intoFile(copy, sealed, m.Module));
      VESK_TRY(boundInto(copy, known, m.Module));
      VESK_TRY(portInto(copy, m.Module, m.Listens, with));
      VESK_TRY(seatInto(copy, m.Module, with));
      VESK_TRY(machineInto(copy, facts, m.Module));
      // Coming after these fills, the check judges an image named through a placeholder by its
      // filled value. built runs before artifactsInto, so a container that still names an artifact
      // stops here.
      VESK_TRY(pinned(copy, m.Module));
      VESK_TRY(built(copy, m.Module));
      VESK_TRY(artifactsInto(copy, m.Module, with));
      publishedOn(copy, m.Module, with);
      qualifyTriggers(copy, triggers, m.Module);
      // With Marked, one NamesMark entry holds the place of all the names, behind the container's
      // own entries.
      if (named[i]) addNames(copy["hosts"], names == NamesIn::Marked);
      owner[stringAt(copy, "id")] = m.Module;
      output.emplace_back(std::move(copy));
    }

    // q. Roster files.
    VESK_ASSIGN_OR_RETURN(auto rosters,
                          FactsInto(m, r, with.Names, with.Machines, with.Accounts, with.Suffix, with.Same));
    // Roster files are added as FactsInto returns them; the settings and fills above are not
    // applied to them.
    for (auto& res : rosters) {
      owner[stringAt(res, "id")] = m.Module;
      output.emplace_back(std::move(res));
    }
  }

  // 7. An adopted node opens what its rules ask and guards the rest, before everything else.
  if (!with.Adopted) return output;
  // An adopted machine needs rules even if no module asked for filtering, because both calls below
  // dereference them.
  if (!rules) {
    return fail(noRuleSet("the adoption guard", r.Node));
  }
  if (!with.Adoption) {
    return fail(errorf("{} is adopted, and this control plane has no adoption guard to compose for it", r.Node));
  }
  // Both calls read the whole output to learn which ports the containers publish, so they have to
  // run after the last module and before the moves below. Run earlier, a published port would come
  // out as "incoming" instead of "forwarded".
  VESK_ASSIGN_OR_RETURN(auto openings, with.Adoption.Openings(*rules, with.Foundation, output));
  VESK_ASSIGN_OR_RETURN(auto guard, with.Adoption.GuardResources(output, owner, *rules, r, with));
  std::vector<Json> all;
  all.reserve(openings.size() + guard.size() + output.size());
  // The resources added here are not entered in owner, as they belong to no module.
  for (auto* part : {&openings, &guard, &output}) {
    for (auto& res : *part) all.push_back(std::move(res));
  }
  return all;
}

}  // namespace vesk::catalogue
