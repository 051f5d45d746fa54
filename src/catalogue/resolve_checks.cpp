// The checks resolution makes on the modules chosen for a node: capabilities, seat claims and
// declared resources.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "catalogue/resolve.h"
#include "catalogue/resolve_internal.h"

namespace vesk::catalogue {

namespace {

using json = nlohmann::json;

// An empty scope means "node". Comparisons of scopes go through here so that an unset scope and a
// written "node" match. The view returned may point into the argument, so a temporary string must
// not be passed if the result is kept.
std::string_view scopeOf(const std::string& scope) { return scope.empty() ? std::string_view("node") : scope; }

// The seat a claim names, former names resolved; a name the registry does not know stays as it is.
std::string_view canonical(const SeatRegistry& seats, const std::string& claim) {
  // The result views either the registry's name or the claim itself, so both must outlive it. Two
  // claims are for the same seat when their canonical names are equal, even if one uses a former
  // name.
  const Seat* s = seats.named(claim);
  return s == nullptr ? std::string_view(claim) : std::string_view(s->Name);
}

// Whether a holding recorded at the scope reaches the node: a seat held per vesk reaches every
// node, one held per site the nodes of that site, one held per node that node alone.
bool reaches(const Held& holding, std::string_view scope, const Node& node) {
  // The scope must already have passed through scopeOf, since an empty one would fall through to
  // the last return and reach every node.
  if (scope == "node") return holding.Node == node.Name;
  // A node without a site is reached by no site holding, so two empty sites never count as the
  // same site.
  if (scope == "site") return !node.Site.empty() && holding.Site == node.Site;
  return true;
}

// Gives nullptr both for an absent key and for a value that is not a string, so callers treat a
// wrongly typed field as unset. The pointer is into r and lasts only as long as it does.
const std::string* stringAt(const json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Makes paths comparable as plain strings: "/srv/data//" becomes "/srv/data", while "/" alone is
// kept.
std::string withoutTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// A digit may start an id but a hyphen may not, and capitals are refused, so "${dir:Data}" is left
// as literal text.
bool isIdChar(char c, bool first) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (!first && c == '-'); }

// The text with every ${dir:ID} of a known directory replaced by its path.
std::string dirFilled(const std::string& text, const std::map<std::string, std::string, std::less<>>& dirs) {
  static constexpr std::string_view open = "${dir:";
  if (text.find(open) == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    std::size_t start = text.find(open, at);
    if (start == std::string::npos) break;
    std::size_t idStart = start + open.size();
    std::size_t end = idStart;
    while (end < text.size() && isIdChar(text[end], end == idStart)) ++end;
    // Not a well-formed reference. Only the opening is copied and the search resumes right after
    // it, so a valid reference nested inside is still found: in "${dir:${dir:data}" the second one
    // is replaced.
    if (end == idStart || end >= text.size() || text[end] != '}') {
      out.append(text, at, idStart - at);
      at = idStart;
      continue;
    }
    auto dir = dirs.find(std::string_view(text).substr(idStart, end - idStart));
    out.append(text, at, start - at);
    // An unknown id keeps its whole reference in the text. A path put in is not searched again, so
    // references inside it are not expanded. With data at "/var/lib/mail/data", "${dir:data}/db"
    // becomes "/var/lib/mail/data/db".
    if (dir == dirs.end()) out.append(text, start, end + 1 - start);
    else out += dir->second;
    at = end + 1;
  }
  out.append(text, at, std::string::npos);
  return out;
}

// The directories of a module as composition places them with nothing set: an explicit path,
// else "/var/lib/<module>" for place ".", else "/var/lib/<module>/<id>".
std::map<std::string, std::string, std::less<>> directoriesOf(const Manifest& m) {
  std::map<std::string, std::string, std::less<>> dirs;
  for (const auto& res : m.Resources) {
    const json& r = res.get();
    if (!r.is_object()) continue;
    const std::string* type = stringAt(r, "type");
    const std::string* id = stringAt(r, "id");
    if (type == nullptr || *type != "directory" || id == nullptr) continue;
    const std::string* path = stringAt(r, "path");
    const std::string* place = stringAt(r, "place");
    std::string where;
    if (path != nullptr && !path->empty()) where = withoutTrailingSlash(*path);
    else if (place != nullptr && *place == ".") where = "/var/lib/" + m.Module;
    else where = "/var/lib/" + m.Module + "/" + *id;
    // When two directories share an id, emplace keeps the first one's path.
    dirs.emplace(*id, std::move(where));
  }
  return dirs;
}

// The position here is Declared::key, so the order must not change. The entries are string
// literals, which is what lets their data() be passed as a null-terminated key.
constexpr std::string_view declaredKeys[] = {"path", "unit", "name", "package"};

}  // namespace

std::vector<std::string> checkCapabilities(const std::vector<SharedManifest>& modules, const Node& node) {
  std::vector<std::string> problems;
  for (const Manifest& m : modules) {
    for (const auto& cap : m.Capabilities) {
      auto has = node.Capabilities.find(cap);
      // A capability reported as false counts as lacking, just like one not reported at all.
      if (has != node.Capabilities.end() && has->second) continue;
      problems.push_back(fmt::format(
          "{} needs the capability {} and {} does not have it — this is the wrong machine, not a missing module",
          m.Module, quote(cap), node.Name));
    }
  }
  return problems;
}

std::pair<std::vector<Held>, std::vector<std::string>> checkClaims(const std::vector<SharedManifest>& modules,
                                                                   const Node& node, const std::vector<Held>& elsewhere,
                                                                   const std::vector<Held>& holdings) {
  // One registry serves the whole check, and it must stay alive as long as taken, whose seat names
  // may be views into it.
  auto seats = CurrentSeats();
  std::vector<Held> held;
  std::vector<std::string> problems;
  // (seat, scope) → the claim already held on this node and by which module.
  std::map<std::pair<std::string_view, std::string_view>, std::pair<std::string_view, std::string_view>> taken;
  for (const Manifest& m : modules) {
    for (const auto& claim : m.Claims) {
      const std::string_view scope = scopeOf(claim.Scope);
      const std::string_view seat = canonical(*seats, claim.Name);
      // A holding by this same module on this node is not someone else's, so the recorded holder
      // keeps its seat. If the inventory gives a seat to module a here and b claims it too, b's
      // claim is dropped before it reaches taken, so the two do not clash whichever comes first.
      bool someoneElse = std::any_of(holdings.begin(), holdings.end(), [&](const Held& h) {
        return scopeOf(h.Scope) == scope && canonical(*seats, h.Claim) == seat && reaches(h, scope, node) &&
               !(h.Node == node.Name && h.Module == m.Module);
      });
      if (someoneElse) continue;
      auto [it, fresh] =
          taken.emplace(std::make_pair(seat, scope), std::make_pair(std::string_view(m.Module), claim.Name));
      if (!fresh) {
        // The same module claiming a seat twice at one scope is no problem; the repeat is just not
        // added to held. Claims of one seat at different scopes have different keys and do not
        // meet here.
        if (it->second.first != m.Module) {
          problems.push_back(fmt::format("{} and {} both claim {}, and only one thing may hold it per {}",
                                         it->second.first, m.Module, quote(claim.Name), scope));
        }
        continue;
      }
      // The claim keeps the name the manifest wrote, but its scope is stored normalised, which the
      // comparisons below rely on.
      held.push_back(Held{claim.Name, std::string(scope), node.Name, m.Module, node.Site});
    }
  }
  for (const auto& mine : held) {
    const std::string_view seat = canonical(*seats, mine.Claim);
    for (const auto& other : elsewhere) {
      // Entries of this node are skipped, so a node does not conflict with its own earlier claims.
      if (other.Node == node.Name || scopeOf(other.Scope) != mine.Scope || canonical(*seats, other.Claim) != seat) {
        continue;
      }
      // Claims per node need no branch, since other nodes cannot contend for them.
      if (mine.Scope == "vesk") {
        problems.push_back(fmt::format("{} on {} claims {}, which {} on {} already holds — one per vesk", mine.Module,
                                       node.Name, quote(mine.Claim), other.Module, other.Node));
      } else if (mine.Scope == "site" && !node.Site.empty() && other.Site == node.Site) {
        problems.push_back(fmt::format("{} on {} claims {}, which {} on {} already holds at {} — one per site",
                                       mine.Module, node.Name, quote(mine.Claim), other.Module, other.Node, node.Site));
      }
    }
  }
  return {std::move(held), std::move(problems)};
}

std::vector<std::string> checkResources(const std::vector<SharedManifest>& modules) {
  std::vector<std::vector<Catalogue::Declared>> declares;
  // The reserve is required, not just faster: declaring keeps pointers to elements of declares,
  // and a reallocation would leave them dangling.
  declares.reserve(modules.size());
  std::vector<detail::Declaring> declaring;
  declaring.reserve(modules.size());
  for (const Manifest& m : modules) {
    declares.push_back(detail::declarationsOf(m));
    declaring.push_back(detail::Declaring{&m, &declares.back()});
  }
  return detail::resourceProblems(declaring);
}

namespace detail {

std::vector<Catalogue::Declared> declarationsOf(const Manifest& m) {
  std::vector<Catalogue::Declared> out;
  // Worked out on first need and then reused, so a module that declares no paths skips the extra
  // pass over its resources.
  std::optional<std::map<std::string, std::string, std::less<>>> dirs;
  auto directories = [&]() -> const std::map<std::string, std::string, std::less<>>& {
    if (!dirs) dirs = directoriesOf(m);
    return *dirs;
  };
  for (const auto& res : m.Resources) {
    const json& r = res.get();
    if (!r.is_object()) continue;
    const std::string* type = stringAt(r, "type");
    // An access resource names the operator's path; it declares nothing as the module's.
    if (type != nullptr && *type == "access") continue;
    // One resource can yield up to four declarations. In module "mail", a directory with id "data"
    // and no path gives key 0 with "/var/lib/mail/data", plus whatever unit, name or package it
    // sets.
    for (int k = 0; k < 4; ++k) {
      const std::string* text = stringAt(r, declaredKeys[k].data());
      std::string value;
      if (k == 0) {
        const std::string* id = stringAt(r, "id");
        if ((text == nullptr || text->empty()) && type != nullptr && *type == "directory" && id != nullptr) {
          auto dir = directories().find(*id);
          if (dir != directories().end()) value = dir->second;
        } else if (text != nullptr && !text->empty()) {
          value = withoutTrailingSlash(dirFilled(*text, directories()));
        }
      } else if (text != nullptr) {
        value = *text;
      }
      if (!value.empty()) out.push_back(Catalogue::Declared{k, std::move(value)});
    }
  }
  return out;
}

std::vector<std::string> resourceProblems(const std::vector<Declaring>& modules) {
  struct Seen {
    int key;
    std::string_view value;
    std::size_t module;
  };
  // The values are views into the callers' declarations, which must outlive this call.
  std::vector<Seen> declared;
  for (std::size_t i = 0; i < modules.size(); ++i) {
    for (const auto& d : *modules[i].declares) declared.push_back(Seen{d.key, d.value, i});
  }
  // Sorted by key and value, each pair's declarations stay in module order.
  auto byPair = [](const Seen& a, const Seen& b) { return a.key != b.key ? a.key < b.key : a.value < b.value; };
  // Stability matters: it keeps one module's equal declarations adjacent, which the duplicate test
  // below needs, and makes the earliest module the first of its group.
  std::stable_sort(declared.begin(), declared.end(), byPair);

  std::vector<std::string> problems;
  for (std::size_t start = 0; start < declared.size();) {
    std::size_t end = start + 1;
    while (end < declared.size() && !byPair(declared[start], declared[end])) ++end;
    const Seen& first = declared[start];
    std::size_t last = first.module;
    for (std::size_t j = start + 1; j < end; ++j) {
      const std::size_t other = declared[j].module;
      // Each further module is reported once, against the first. Declarations from modules 0, 0,
      // 1, 1, 2 give two problems, 0 with 1 and 0 with 2, but none for 1 with 2.
      if (other == first.module || other == last) continue;
      last = other;
      problems.push_back(fmt::format("{} and {} both declare the {} {}", modules[first.module].manifest->Module,
                                     modules[other].manifest->Module, declaredKeys[first.key], quote(first.value)));
    }
    start = end;
  }
  for (std::size_t i = 0; i < modules.size(); ++i) {
    const Manifest& m = *modules[i].manifest;
    for (const auto& access : m.Accesses) {
      const std::string path = withoutTrailingSlash(access.Path);
      // The comparator ignores the module, so this finds every declaration of exactly this path
      // under key 0. A path below or above an owned one does not match.
      auto [from, to] = std::equal_range(declared.begin(), declared.end(), Seen{0, path, 0}, byPair);
      if (from == to) continue;
      // Owning the path itself takes precedence, so a module that does so gets this problem alone,
      // even if others declare the path too.
      if (std::any_of(from, to, [&](const Seen& d) { return d.module == i; })) {
        problems.push_back(
            fmt::format("{} both owns and accesses {} — it is one or the other", m.Module, quote(access.Path)));
        continue;
      }
      problems.push_back(fmt::format(
          "{} accesses {}, which {} declares it owns — shared data is the operator's, owned by no module (ulvert/hq "
          "ADR 0051)",
          m.Module, quote(access.Path), modules[from->module].manifest->Module));
    }
  }
  return problems;
}

}  // namespace detail

}  // namespace vesk::catalogue
