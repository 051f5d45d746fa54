// Checking a read manifest: every problem is collected, none stops the others.
#include <algorithm>
#include <set>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "catalogue/cron.h"
#include "catalogue/detail.h"
#include "catalogue/manifest.h"
#include "catalogue/seats.h"
#include "catalogue/template.h"

namespace vesk::catalogue {

namespace {

using json = nlohmann::json;

// Matched against the whole string, so each part between dots needs at least one character and
// cannot begin with a dash: "shop.web-1" passes, while "shop..web", ".shop" and "Shop" do not. The
// pattern is compiled once, on first use, and shared afterwards.
const RE2& nameRe() {
  static const RE2 re("[a-z0-9][a-z0-9-]*(?:\\.[a-z0-9][a-z0-9-]*)*");
  return re;
}

// One part without dots. Event names are split at their dots first and tested part by part, which
// lets a pattern hold "*" or "**" in some parts while the others are still held to this form.
const RE2& eventPartRe() {
  static const RE2 re("[a-z0-9][a-z0-9-]*");
  return re;
}

// Group 1 captures the directory's id, which references() compares with the declared directories.
// An id holds no dot here, unlike a module name, so "${dir:a.b}" does not count as a reference.
const RE2& dirRefRe() {
  static const RE2 re("\\$\\{dir:([a-z0-9][a-z0-9-]*)\\}");
  return re;
}

// Lower-case letters, digits, dashes, dot-separated parts.
bool usable(std::string_view s) { return RE2::FullMatch(s, nameRe()); }
bool usableEventPart(std::string_view s) { return RE2::FullMatch(s, eventPartRe()); }

// Looks at the first character alone, so an empty path is not absolute and is reported by each
// check that uses this.
bool absolute(std::string_view p) { return p.starts_with('/'); }
// Begins "${dir:" and holds a whole directory reference.
bool placed(std::string_view p) { return p.starts_with("${dir:") && RE2::PartialMatch(p, dirRefRe()); }
bool absoluteOrPlaced(std::string_view p) { return absolute(p) || placed(p); }

// A binary search, so the vector must be sorted; offers_ and wants_ are, as Manifest::Offers and
// Manifest::Wants promise. The transparent comparison lets a view be looked up without building a
// string.
bool has(const std::vector<std::string>& sorted, std::string_view x) {
  return std::binary_search(sorted.begin(), sorted.end(), x, std::less<>());
}

// Empty parts are kept, so a name with n dots gives n + 1 parts: "a..b" gives "a", "" and "b", and
// "a." gives "a" and "". The callers rely on this, because an empty part then fails
// usableEventPart. The views point into s and are valid as long as its text is.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// "/data//" becomes "/data", and "/" becomes empty. mounts() passes both the declared paths and
// the mounted sources through this, so that a trailing slash makes no difference when they are
// compared.
std::string_view withoutTrailingSlashes(std::string_view p) {
  while (p.ends_with('/')) p.remove_suffix(1);
  return p;
}

// What is wrong with an emitted event's local name, or nothing.
std::optional<std::string> emittedNameProblem(std::string_view e) {
  if (e.empty()) return "an event needs a name";
  auto parts = splitDots(e);
  // Wildcards are looked for in the whole name before the spelling of its parts is judged.
  // "Order.*" is therefore answered with the wildcard message and not with the complaint about
  // "Order".
  for (auto part : parts) {
    if (part == "*" || part == "**") return "an emitted event names one event, so it carries no wildcard";
  }
  for (auto part : parts) {
    if (!usableEventPart(part)) {
      return fmt::format("{} is not a usable name: lower-case letters, digits and dashes", quote(part));
    }
  }
  return std::nullopt;
}

// What is wrong with a consumed pattern, or nothing.
std::optional<std::string> consumedPatternProblem(std::string_view p) {
  if (p.empty()) return "a consumed event needs an emitter and an event";
  auto parts = splitDots(p);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // "shop.**" is accepted because "**" is its last part; "shop.**.placed" is refused at index 1,
    // where 2 < 3 shows that another part follows. A "*" stands in any position.
    if (parts[i] == "**" && i + 1 < parts.size()) {
      return fmt::format("{} stands for the rest of a name, so nothing may follow it", quote("**"));
    }
    if (parts[i] != "*" && parts[i] != "**" && !usableEventPart(parts[i])) {
      return fmt::format("{} is not a usable name: lower-case letters, digits and dashes", quote(parts[i]));
    }
  }
  // A single part cannot name both emitter and event, so "shop" and "*" are refused here. "**" is
  // the one pattern of one part that is let through.
  if (parts.size() == 1 && p != "**") {
    return fmt::format("{} names an emitter and no event. Write <emitter>.<event>, or {} for every event", quote(p),
                       quote("**"));
  }
  return std::nullopt;
}

// Runs the checks over one manifest and collects a message for each problem. It keeps references
// to the manifest and the registry, so both must outlive it. The sets and the problem list fill up
// during run(), and run() moves the list out, so a checker serves for one run.
class Checker {
 public:
  Checker(const Manifest& m, const SeatRegistry& seats)
      : m_(m), seats_(seats), mod_(m.Module), offers_(m.Offers()), wants_(m.Wants()) {}

  // The order of the checks does not show in the result, since the messages are sorted at the end.
  // One order does matter: resources() fills directories_, and directoryReferences() reads it.
  std::vector<std::string> run() {
    names();
    events();
    claims();
    declaredSeats();
    // A manifest either lists its resources or names what computes them. Having neither is
    // accepted here; having both is reported.
    if (!m_.Computed.empty() && !m_.Resources.empty()) {
      add("{} has resources of its own and says they are computed by {}; it is one or the other", mod_,
          quote(m_.Computed));
    }
    contributions();
    build();
    serves();
    binds();
    // An "into" made up of blanks counts as missing. Whether the path is absolute is not tested
    // here.
    if (m_.Filtering && trimSpace(m_.Filtering->Into).empty()) {
      add("{} asks for the computed rule set and does not say where to put it", mod_);
    }
    listens();
    for (auto port : m_.Guards) {
      if (port < 1 || port > 65535) add("{} guards port {}, which is not a port", mod_, port);
    }
    certificate();
    rosterTemplates();
    // Must come before directoryReferences(). With directories_ still empty, each ${dir:ID} would
    // be reported as naming an undeclared directory.
    resources();
    ownSecrets();
    secrets();
    grants();
    // An empty value means the module does not keep them. A placed path is refused here, unlike
    // for secrets, binds and grants, which accept one beginning with a ${dir:ID} reference.
    if (!m_.Keeps.empty() && !absolute(m_.Keeps)) {
      add("{} keeps the operator-sealed secrets at {}, which is not an absolute path", mod_, quote(m_.Keeps));
    }
    receives();
    accesses();
    mounts();
    directoryReferences();
    std::sort(problems_.begin(), problems_.end());
    return std::move(problems_);
  }

 private:
  // The format string is checked against the arguments at compile time, so it has to be a literal,
  // and a brace meant as text must be doubled.
  template <class... A>
  void add(fmt::format_string<A...> f, A&&... args) {
    problems_.push_back(fmt::format(f, std::forward<A>(args)...));
  }

  // Every roster file's template is read now, with its bounds, so that one which cannot be read
  // is refused here rather than on every later composition.
  void rosterTemplates() {
    for (const auto& [name, file] : m_.Facts) {
      auto t = Template::Parse(file.Template);
      if (!t) add("{} has a roster file {} whose template cannot be read: {}", mod_, quote(name), t.error().text());
    }
  }

  // The resource's id as it appears in messages. A resource without an id gives "null", so a later
  // check can still report on it after resources() has reported the id as missing.
  static std::string idText(const json& r) {
    auto id = r.find("id");
    return id == r.end() ? std::string("null") : detail::natural(*id);
  }

  // Null when the key is absent or holds something other than a string, so an id of 7 is treated
  // like no id. An empty string gives a pointer to it, which callers test separately. The pointer
  // leads into the manifest's own JSON and stays valid while the manifest does.
  static const std::string* stringAt(const json& r, const char* key) {
    auto it = r.find(key);
    if (it == r.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
  }

  void names() {
    if (!usable(mod_)) {
      add("{} is not a usable module name: lower-case letters, digits, dashes and dots", quote(mod_));
    }
    if (!m_.Slug.empty() && !usable(m_.Slug)) {
      add("{} is not a usable slug: lower-case letters, digits, dashes and dots", quote(m_.Slug));
    }
    for (const auto& offer : m_.Provides) {
      // The name is well formed and would pass usable(), so it has to be refused by name. The same
      // goes for the generic database names below.
      if (offer.Name == "amqp") {
        add("{} provides {}, which is not a provision: the vesk's bus is whatever holds vesk-broker, and a "
            "module provides vesk-bus to be it (ulvert/hq ADR 0131)",
            mod_, quote(offer.Name));
      }
      if (!usable(offer.Name)) add("{} is not a usable name to provide", quote(offer.Name));
      if (offer.Name == "database" || offer.Name == "db" || offer.Name == "sql" || offer.Name == "sql-database") {
        add("{} provides {}, which hides which engine it is: a requirement for {} would match any of them and "
            "fail on the first query. Name the engine — {}",
            mod_, quote(offer.Name), quote(offer.Name), "postgres-database, mssql-database, mariadb-database");
      }
      // Provisions know two scopes; "site" is refused here although a claim or a seat may have it.
      // An empty scope is accepted and reads as "node" through Offer::At.
      if (!offer.Scope.empty() && offer.Scope != "node" && offer.Scope != "vesk") {
        add("{} provides {} at scope {}; a provision is {} or {}", mod_, quote(offer.Name), quote(offer.Scope),
            quote("node"), quote("vesk"));
      }
      if (offer.Name == mod_) add("{} provides its own name already; listing it says nothing", mod_);
    }
    for (const auto& req : m_.Requires) {
      if (req == "amqp") {
        add("{} requires {}, which is not a provision: a module reaches the vesk's bus through the sdk, and "
            "depends on the vesk-broker seat, not on a protocol (ulvert/hq ADR 0131)",
            mod_, quote(req));
      }
      if (!usable(req)) add("{} is not a usable name to require", quote(req));
      if (req == mod_) add("{} requires itself", mod_);
    }
  }

  void events() {
    // The prefix includes the closing dot, so module "shop" does not take "module.shopping.x" for
    // its own. For "module.shop.order.placed" the remainder "order.placed" is what the message
    // suggests. This test must precede the general one for "module.", which would match the same
    // names and could suggest nothing.
    const std::string ownPrefix = "module." + mod_ + ".";
    for (const auto& e : m_.Emits) {
      std::string_view ev = e;
      if (ev.starts_with(ownPrefix)) {
        add("{} emits {}, which is the old bus's routing key. An event is named locally now, so write {} — the "
            "vesk derives the subject (ulvert/hq design 29 §1)",
            mod_, quote(e), quote(ev.substr(ownPrefix.size())));
        continue;
      }
      if (ev.starts_with("module.")) {
        add("{} emits {}: `module.` is reserved, because it is how the old bus spelled a routing key and an "
            "event named that way derives into a namespace nobody owns",
            mod_, quote(e));
        continue;
      }
      if (auto problem = emittedNameProblem(ev)) {
        add("{} emits {}: {}", mod_, quote(e), *problem);
        continue;
      }
      // Applies to names of two or more parts. "order.placed" in module "shop" is reported when
      // the registry finds something for "order", whether through named() or delivering(); a first
      // part equal to the module's own name is accepted.
      if (auto dot = ev.find('.'); dot != std::string_view::npos) {
        auto first = ev.substr(0, dot);
        if (first != mod_ && (seats_.named(first) != nullptr || seats_.delivering(first) != nullptr)) {
          add("{} emits {}, which reads as another module's event. A module publishes under its own name only. "
              "If this is about a role rather than about {}, declare it on that seat, where the name survives "
              "the holder changing",
              mod_, quote(e), mod_);
        }
      }
    }
    for (const auto& p : m_.Consumes) {
      std::string_view pattern = p;
      // Cutting 7 characters removes "module.", so "module.shop.order.placed" is answered with the
      // suggestion "shop.order.placed". The suggestion itself is not checked until it is written
      // into the manifest.
      if (pattern.starts_with("module.")) {
        add("{} consumes {}, which is the old bus's pattern. A consumed event names its emitter and the event: "
            "write {}",
            mod_, quote(p), quote(pattern.substr(7)));
        continue;
      }
      if (pattern == "#") {
        add("{} consumes {}, which is the old bus's wildcard for everything. Write {}", mod_, quote(p), quote("**"));
        continue;
      }
      if (auto problem = consumedPatternProblem(pattern)) add("{} consumes {}: {}", mod_, quote(p), *problem);
    }
  }

  static bool vesksOwn(std::string_view name) { return name.starts_with("vesk-") || name.starts_with("node-"); }

  // Works in two passes: first the form of each claim's name and scope, then the claims against
  // the registry and the module's own seats.
  void claims() {
    bool wellFormed = true;
    for (const auto& c : m_.Claims) {
      if (!usable(c.Name)) {
        add("{} is not a usable claim name", quote(c.Name));
        wellFormed = false;
      }
      if (!c.Scope.empty() && c.Scope != "node" && c.Scope != "site" && c.Scope != "vesk") {
        add("{} claims {} at scope {}; a claim is held per node, per site or per vesk", mod_, c.Name, quote(c.Scope));
        wellFormed = false;
      }
    }
    // The second pass compares names and scopes, so it is skipped when one of them is malformed,
    // which spares the reader follow-on messages about the same claim.
    if (!wellFormed) return;

    // The module's own seats by name, for the comparison below. Keys and pointers lead into the
    // manifest, so nothing is copied. When a name is declared twice, try_emplace keeps the first
    // declaration; declaredSeats() reports the repeat.
    std::map<std::string_view, const SeatDeclaration*> own;
    for (const auto& d : m_.DefinesSeats) {
      if (seats_.knows(d.Name) || vesksOwn(d.Name)) {
        add("{} defines a seat {} in the vesk's own namespace; a module's seat is named outside vesk-*/node-* "
            "(ulvert/hq ADR 0121)",
            mod_, quote(d.Name));
      } else {
        own.try_emplace(d.Name, &d);
      }
    }
    for (const auto& c : m_.Claims) {
      // A seat found in the registry is accepted at this point, and its scope is not compared with
      // the claim's.
      if (seats_.knows(c.Name)) continue;
      if (vesksOwn(c.Name)) {
        add("{} claims {}, which is a seat in the vesk's own namespace (vesk-*/node-*) that it does not define "
            "(ulvert/hq ADR 0121) — the seats are: {}",
            mod_, quote(c.Name), seats_.names());
      } else if (auto it = own.find(c.Name); it != own.end() && c.At() != it->second->At()) {
        // At() fills in a missing scope on each side, and the defaults differ: a claim reads as
        // "node" and a seat as "vesk". A module that declares a seat and claims it, with no scope
        // on either, is therefore reported; a claim with scope "vesk" agrees with that seat.
        add("{} claims its own seat {} at scope {}, having declared it at {}", mod_, c.Name, quote(c.At()),
            quote(it->second->At()));
      }
    }
  }

  void declaredSeats() {
    std::set<std::string_view> seen;
    for (const auto& d : m_.DefinesSeats) {
      if (d.Name.empty()) {
        add("{} declares a seat with no name", mod_);
        continue;
      }
      if (!usable(d.Name)) add("{} declares a seat named {}, which is not a usable name", mod_, quote(d.Name));
      // The reserved prefix ends the checks of this seat, so its scope and verbs are not looked
      // at.
      if (d.Name.starts_with("vesk-")) {
        add("{} declares a seat named {}; {} is reserved to the vesk, which defines its own seats (ulvert/hq ADR "
            "0118)",
            mod_, quote(d.Name), quote("vesk-*"));
        continue;
      }
      // A repeat is reported and then left alone; the first declaration of the name is the one
      // whose scope and verbs are checked.
      if (!seen.insert(d.Name).second) {
        add("{} declares the seat {} twice", mod_, quote(d.Name));
        continue;
      }
      if (seats_.knows(d.Name)) add("{} declares {}, which is a seat the vesk already defines", mod_, quote(d.Name));
      if (!d.Scope.empty() && d.Scope != "vesk" && d.Scope != "node" && d.Scope != "site") {
        add("{} declares seat {} at scope {}; a seat is held per node, per site or per vesk", mod_, d.Name,
            quote(d.Scope));
      }
      // Goes through the three lists by pointer, so no joined copy is made as Verbs() would. A
      // verb may have dotted parts, since usable() accepts them.
      for (const auto* verbs : {&d.Accepts, &d.Emits, &d.Serves}) {
        for (const auto& verb : *verbs) {
          if (!usable(verb)) add("{} declares {}.{}, which is not a usable verb", mod_, d.Name, verb);
        }
      }
    }
    // The form of the name is the whole check; a used seat need not be known to the registry.
    for (const auto& u : m_.Uses) {
      if (!usable(u)) add("{} uses {}, which is not a usable seat name", mod_, quote(u));
    }
  }

  void contributions() {
    for (const auto& [req, values] : m_.Contributes) {
      if (!usable(req)) add("{} is not a usable name to contribute to", quote(req));
      if (values.empty()) add("{} contributes nothing to {}; if it only needs one, require it", mod_, quote(req));
    }
    for (const auto& [req, many] : m_.ContributesMany) {
      // A requirement in both maps has had its name reported by the loop above, so it is not
      // reported a second time here.
      if (!usable(req) && !m_.Contributes.contains(req)) add("{} is not a usable name to contribute to", quote(req));
      if (many.empty()) add("{} contributes nothing to {}; if it only needs one, require it", mod_, quote(req));
      for (const auto& [local, values] : many) {
        if (!usable(local)) {
          add("{} contributes to {} under {}, which is not a usable name", mod_, quote(req), quote(local));
        }
        if (values.empty()) add("{} contributes nothing to {} under {}", mod_, quote(req), quote(local));
      }
    }
  }

  void build() {
    if (!m_.Build) return;
    std::set<std::string_view> seen;
    for (const auto& a : m_.Build->Artifacts) {
      if (a.Name.empty()) {
        problems_.push_back(mod_ + " builds an artifact with no name");
        continue;
      }
      // A repeated name is reported and the artifact is still checked in full, so its other
      // mistakes show up in the same run.
      if (!seen.insert(a.Name).second) {
        add("{} builds two artifacts called {}, and a resource naming it could mean either", mod_, quote(a.Name));
      }
      const std::string& kind = a.Kind;
      if (kind != "image" && kind != "bundle" && kind != "archive" && kind != "package" && kind != "upstream") {
        add("{}: {} is a {}, and an artifact is {}, {}, {} or {}", mod_, quote(a.Name), quote(kind), quote("image"),
            quote("archive"), quote("upstream"), quote("bundle, package"));
      }
      // Bundles and packages state a language and no source; every other kind states a source and
      // no language. An unknown kind has been reported above and falls into the second group, so
      // it is still asked for a source.
      if (kind == "bundle" || kind == "package") {
        if (!a.From.empty()) {
          add("{}: {} is a bundle and names what it is built from ({}). A bundle is built from the module's own "
              "directory; what it says is the language",
              mod_, quote(a.Name), quote(a.From));
        }
        if (trimSpace(a.Language).empty()) {
          add("{}: {} is a bundle and says no language, so nothing can choose a compiler for it", mod_, quote(a.Name));
        }
      } else {
        if (a.From.empty()) add("{}: {} says nothing about what it is built from", mod_, quote(a.Name));
        if (!a.Language.empty()) {
          add("{}: {} is a {} and names a language. Only a bundle is compiled by the vesk; everything else brings "
              "its own recipe",
              mod_, quote(a.Name), quote(kind));
        }
      }
      // An upstream's source is a reference to mirror and not a path in the repository, so it is
      // exempt. For the others, ".." is refused wherever it appears in the text, so "a/../b" is
      // reported even though it would resolve inside the repository.
      if (kind != "upstream" && (absolute(a.From) || a.From.find("..") != std::string::npos)) {
        add("{}: {} is built from {}, which is outside its own repository", mod_, quote(a.Name), quote(a.From));
      }
      if (kind == "upstream" && a.From.find(':') == std::string::npos) {
        add("{}: {} mirrors {}, which names no tag or digest", mod_, quote(a.Name), quote(a.From));
      }
    }
    // offers_ holds the module's own name besides its provisions, so a module that is itself
    // called "artifact-store" is caught too. An empty artifact list does not count as building.
    if (!m_.Build->Artifacts.empty() && has(offers_, "artifact-store")) {
      add("{} provides {} and also builds {} artifact(s), which cannot both be true: building publishes to the "
          "artifact store, so this asks the vesk to put an artifact into the thing that artifact is needed to "
          "create. A module that provides the store names its image instead. One that wants more beside it — an "
          "interface, a tool server — is a second module, mirrored in the ordinary way once this one is running",
          mod_, quote("artifact-store"), m_.Build->Artifacts.size());
    }
  }

  void serves() {
    for (const auto& [provision, values] : m_.Serves) {
      // The module's own name is among offers_, so serving under that name is accepted without
      // listing it as a provision.
      if (!has(offers_, provision)) {
        add("{} serves {} to whoever requires it, and does not provide it", mod_, quote(provision));
      }
    }
  }

  void binds() {
    for (const auto& [req, path] : m_.Binds) {
      if (!absoluteOrPlaced(path)) {
        add("{} binds {} at {}, which is neither an absolute path nor a placed one", mod_, quote(req), quote(path));
      }
      // wants_ also holds the requirements contributed to, so binding one of those is accepted
      // even when "requires" does not list it.
      if (!has(wants_, req)) add("{} binds {} and does not require it", mod_, quote(req));
    }
  }

  void listens() {
    for (const auto& l : m_.Listens) {
      if (l.Port < 1 || l.Port > 65535) add("{} listens on port {}, which is not a port", mod_, l.Port);
      // The origin has no default and must be stated, whereas an empty protocol is accepted and
      // reads as tcp.
      if (l.From.empty()) {
        add("{} listens on {} and does not say from where; it is {}, {} or {}", mod_, l.Port, quote("vesk"),
            quote("anywhere"), quote("machine"));
      } else if (l.From != "vesk" && l.From != "anywhere" && l.From != "machine") {
        add("{} listens on {} from {}; it is {}, {} or {}", mod_, l.Port, quote(l.From), quote("vesk"),
            quote("anywhere"), quote("machine"));
      }
      if (!l.Protocol.empty() && l.Protocol != "tcp" && l.Protocol != "udp") {
        add("{} listens on {} over {}, which is tcp or udp", mod_, l.Port, quote(l.Protocol));
      }
      // The reason is written as a comment line of the node's rule set.
      if (std::any_of(l.Why.begin(), l.Why.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        // Tabs and line feeds are refused as control characters. The cast to unsigned char matters
        // where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative, count as
        // less than 0x20, and make accented text fail.
        add("{} listens on {} for {}, and a reason is one line of plain text", mod_, l.Port, quote(l.Why));
      }
    }
  }

  void certificate() {
    if (!m_.Certificate) return;
    // A certificate entry must name an absolute path, and a placed one is refused. The authority's
    // path may be left out, but is held to the same rule when given.
    if (!absolute(m_.Certificate->Into)) {
      add("{} wants its certificate at {}, which is not an absolute path", mod_, quote(m_.Certificate->Into));
    }
    if (!m_.Certificate->Authority.empty() && !absolute(m_.Certificate->Authority)) {
      add("{} wants the authority at {}, which is not an absolute path", mod_, quote(m_.Certificate->Authority));
    }
  }

  void resources() {
    for (std::size_t i = 0; i < m_.Resources.size(); ++i) {
      const json& r = m_.Resources[i].get();
      if (!r.is_object()) {
        add("resource {} has no id", i);
        continue;
      }
      const std::string* id = stringAt(r, "id");
      // Reported by position, counting from 0, because there is no id to name the resource by. The
      // remaining checks still run on it.
      if (id == nullptr || id->empty()) add("resource {} has no id", i);
      const std::string* type = stringAt(r, "type");
      if (type == nullptr) add("resource {} has no type", quote(id ? *id : std::string()));
      // Without a type the kind is empty, which matches none of the kinds below. A "place" on such
      // a resource is then reported as standing on something that is not a directory.
      std::string_view kind = type ? std::string_view(*type) : std::string_view();
      // Collected for directoryReferences(), which runs after every resource has been seen, so a
      // resource may refer to a directory declared further down the list.
      if (kind == "directory" && id != nullptr) directories_.insert(*id);
      if (kind == "action") {
        add("{} declares {}, which is an action, and a module may not: the link may not carry a command to run "
            "(ulvert/hq ADR 0005). A module that needs something done ships a program that reads what the vesk "
            "delivered and reconciles",
            mod_, idText(r));
      }
      if (kind == "container") container(r);
      // A "place" is accepted on a directory, with the value ".", and with no path beside it. An
      // empty path counts as not stated. A directory with both a path and a wrong place gets two
      // messages.
      if (auto place = r.find("place"); place != r.end() && place->is_string()) {
        const auto& where = place->get_ref<const std::string&>();
        if (kind == "directory") {
          if (const std::string* path = stringAt(r, "path"); path != nullptr && !path->empty()) {
            add("{} states both path and place on {} — a stated path IS the placement", mod_, idText(r));
          }
          if (where != ".") {
            add("{} says place {} on {}, and the only place is {} — the assignment's own root", mod_, quote(where),
                idText(r), quote("."));
          }
        } else {
          add("{} says place on {}, which is not a directory — only a directory is placed", mod_, idText(r));
        }
      }
    }
  }

  void container(const json& r) {
    // Stays false when run-once is absent or not a boolean. In that second case the wrong type is
    // the one thing reported, and the clash with a schedule below is not raised on a guess.
    bool runOnce = false;
    if (auto it = r.find("run-once"); it != r.end()) {
      if (!it->is_boolean()) {
        add("{} declares run-once on {} as a {}; run-once is true or false", mod_, idText(r), it->type_name());
      } else {
        runOnce = it->get<bool>();
      }
    }
    if (auto it = r.find("schedule"); it != r.end()) {
      if (!it->is_string()) {
        add("{} declares schedule on {} as a {}; a schedule is a five-field cron string", mod_, idText(r),
            it->type_name());
      } else {
        const auto& schedule = it->get_ref<const std::string&>();
        if (auto cron = CheckCron(schedule); !cron) {
          add("{} declares schedule {} on {}, which is not a valid cron: {}", mod_, quote(schedule), idText(r),
              cron.error().text());
        }
        // Reached for an invalid schedule as well, so such a container can get both messages. An
        // explicit run-once of false together with a schedule is fine.
        if (runOnce) {
          add("{} declares {} as both run-once and schedule; a container runs once and gates, or on a cadence, or "
              "stays up — never two (ulvert/hq ADR 0053)",
              mod_, idText(r));
        }
      }
    }
  }

  void ownSecrets() {
    for (const auto& [name, path] : m_.OwnSecrets) {
      if (name.empty()) problems_.push_back(mod_ + " needs a secret with no name");
      if (!absoluteOrPlaced(path)) {
        add("{} needs {} at {}, which is neither an absolute path nor a placed one", mod_, quote(name), quote(path));
      }
    }
  }

  void secretPath(std::string_view named, const std::string& path) {
    if (!absoluteOrPlaced(path)) {
      add("{} keeps the credential for {} at {}, which is neither an absolute path nor a placed one", mod_,
          quote(named), quote(path));
    }
  }

  void secrets() {
    // Which requirement first used each local name. The views point at keys in the manifest's
    // maps, which outlive this function.
    std::map<std::string_view, std::string_view> localOwner;
    for (const auto& req : m_.SecretRequirements()) {
      auto single = m_.Secrets.find(req);
      auto many = m_.SecretsMany.find(req);
      bool hasSingle = single != m_.Secrets.end();
      bool hasMany = many != m_.SecretsMany.end();
      if (hasSingle && hasMany) add("{} keeps the credential for {} both as one file and as several", mod_, quote(req));
      if (hasSingle) secretPath(req, single->second);
      if (hasMany) {
        // When a single path is also given, the message about having both forms has been added
        // already, so the empty list is not reported on top.
        if (many->second.empty() && !hasSingle) {
          add("{} keeps the credential for {} as several files and names none", mod_, quote(req));
        }
        for (const auto& [local, path] : many->second) {
          secretPath(local, path);
          if (!usable(local)) {
            add("{} keeps a credential for {} under {}, which is not a usable name", mod_, quote(req), quote(local));
          }
          // Requirements come in sorted order, so if "cache" and "queue" both have a file under
          // "password", "cache" is recorded and "queue" is reported. The keys of one map are
          // unique, so a name found here comes from another requirement.
          auto [owner, fresh] = localOwner.try_emplace(local, many->first);
          if (!fresh && owner->second != req) {
            add("{} keeps credentials for {} and {} both under {} — a local name names one", mod_, quote(owner->second),
                quote(req), quote(local));
          }
          if (m_.OwnSecrets.contains(local)) {
            add("{} keeps a credential for {} under {}, which is also one of its own secrets", mod_, quote(req),
                quote(local));
          }
          // A local name must differ from the module's own secrets and from its requirements, as
          // well as from other local names, so that a name stands for one credential.
          if (has(wants_, local)) {
            add("{} keeps a credential for {} under {}, which is also something it requires", mod_, quote(req),
                quote(local));
          }
        }
      }
      // Runs for both forms of credential, after the paths have been checked. Contributing to a
      // requirement is enough to keep its credential, since wants_ includes those names.
      if (!has(wants_, req)) add("{} wants the credential for {} and does not require it", mod_, quote(req));
    }
  }

  void grants() {
    for (const auto& [provision, path] : m_.Grants) {
      if (!absoluteOrPlaced(path)) {
        add("{} grants {} into {}, which is neither an absolute path nor a placed one", mod_, quote(provision),
            quote(path));
      }
      if (!has(offers_, provision)) {
        add("{} grants {} to its consumers and does not provide it", mod_, quote(provision));
      }
    }
  }

  void receives() {
    for (const auto& [provision, path] : m_.Receives) {
      if (!usable(provision)) add("{} is not a usable name to receive", quote(provision));
      if (!absoluteOrPlaced(path)) {
        add("{} receives {} at {}, which is neither an absolute path nor a placed one", mod_, quote(provision),
            quote(path));
      }
      // A provision equal to the module's own name passes, as offers_ contains it.
      if (!has(offers_, provision)) {
        add("{} receives contributions to {} and does not provide it", mod_, quote(provision));
      }
    }
  }

  void accesses() {
    for (const auto& a : m_.Accesses) {
      // The path belongs to the operator and not to a directory the vesk places, so a ${dir:ID}
      // reference is not accepted. An empty mode passes and reads as "read" through Access::At.
      if (!absolute(a.Path)) add("{} accesses {}, which is not an absolute path", mod_, quote(a.Path));
      if (!a.Mode.empty() && a.Mode != "read" && a.Mode != "read-write") {
        add("{} accesses {} at mode {}; an access is {} or {}", mod_, quote(a.Path), quote(a.Mode), quote("read"),
            quote("read-write"));
      }
    }
  }

  // Bind mounts of containers whose source the module does not declare.
  void mounts() {
    // Each path that counts as declared, without trailing slashes. The views point into the
    // manifest. A path of slashes alone becomes empty and is dropped, so declaring "/" does not
    // cover the whole machine.
    std::vector<std::string_view> declared;
    auto declare = [&](std::string_view p) {
      p = withoutTrailingSlashes(p);
      if (!p.empty()) declared.push_back(p);
    };
    for (const auto& res : m_.Resources) {
      const json& r = res.get();
      if (!r.is_object()) continue;
      const std::string* type = stringAt(r, "type");
      // File and directory resources are the two types whose path counts as a declaration. Naming
      // a path in a container's volumes does not declare it.
      if (type == nullptr || (*type != "file" && *type != "directory")) continue;
      if (const std::string* path = stringAt(r, "path"); path != nullptr && absolute(*path)) declare(*path);
    }
    // Paths the manifest states outside its resources count as well. Placed ones land in the list
    // too, but cannot match: the list is searched for absolute sources, and a placed path begins
    // with "$".
    for (const auto& [_, p] : m_.OwnSecrets) declare(p);
    for (const auto& [_, p] : m_.Secrets) declare(p);
    for (const auto& [_, files] : m_.SecretsMany) {
      for (const auto& [__, p] : files) declare(p);
    }
    for (const auto& [_, p] : m_.Receives) declare(p);
    for (const auto& [_, p] : m_.Grants) declare(p);
    for (const auto& [_, p] : m_.Binds) declare(p);
    for (const auto& a : m_.Accesses) declare(a.Path);
    // This capability covers the runtime's socket under both of its usual paths, so a module that
    // has it can mount the socket without an "accesses" entry.
    for (const auto& capability : m_.Capabilities) {
      if (capability == "container-runtime") {
        declare("/var/run/docker.sock");
        declare("/run/docker.sock");
      }
    }
    // True for a declared path and for what lies beneath it. With "/srv/app" declared,
    // "/srv/app/data" passes; "/srv/apple" does not, because the character after the prefix must
    // be a slash; neither does the parent "/srv".
    auto isDeclared = [&](std::string_view source) {
      for (auto d : declared) {
        if (source == d) return true;
        if (source.size() > d.size() && source.starts_with(d) && source[d.size()] == '/') return true;
      }
      return false;
    };
    for (const auto& res : m_.Resources) {
      const json& r = res.get();
      if (!r.is_object()) continue;
      const std::string* type = stringAt(r, "type");
      if (type == nullptr || *type != "container") continue;
      auto volumes = r.find("volumes");
      if (volumes == r.end() || !volumes->is_array()) continue;
      for (const auto& v : *volumes) {
        if (!v.is_string()) continue;
        std::string_view volume = v.get_ref<const std::string&>();
        // The part before the first colon: "/srv/app:/data:ro" gives "/srv/app". Without a colon,
        // find returns npos and the whole entry is taken.
        std::string_view source = volume.substr(0, volume.find(':'));
        // A named volume such as "data:/var/lib/x" has no absolute source and is passed over. So
        // is a source beginning with ${dir:ID}, whose id is checked by directoryReferences().
        if (!absolute(source) || isDeclared(withoutTrailingSlashes(source))) continue;
        add("{} mounts {} into {}, and nothing in {} declares it. A bind mount the module did not declare is "
            "created by the container runtime as root, so the module's own owner and mode do not reach the "
            "directory that holds its data, and the rule that keeps data when a module goes away (ulvert/hq ADR "
            "0030) does not cover it. Declare it: a directory resource if it is the module's, an `accesses` entry "
            "if it is the operator's, or the capability that grants it if it is the machine's",
            mod_, quote(source), idText(r), mod_);
      }
    }
  }

  // Reports each ${dir:ID} in text whose ID names no directory resource, once per ID.
  void references(std::string_view text, std::string_view where) {
    // A cheap search that spares most texts the regular expression.
    if (text.find("${dir:") == std::string_view::npos) return;
    re2::StringPiece input(text.data(), text.size());
    std::string id;
    // Each match moves input past itself, so "${dir:a}/${dir:b}" yields "a", then "b", and then
    // the loop ends.
    while (RE2::FindAndConsume(&input, dirRefRe(), &id)) {
      // The insert runs only for an id that is not declared, and fails when that id was reported
      // before. The set covers the whole manifest, so an id misspelled in five places gives one
      // message, naming the first place scanned.
      if (directories_.contains(id) || !unplaced_.insert(id).second) continue;
      // The doubled braces print as single ones: with the id "data" the text reads ${dir:data}.
      add("{} says ${{dir:{}}} in {}, and declares no directory {} — a reference the vesk cannot place would reach "
          "the machine as a literal path",
          mod_, id, where, quote(id));
    }
  }

  // Resources are scanned first, whatever their type, and then the paths of the manifest's own
  // maps. A problem in a resource names the resource's id; one in a map names the manifest key.
  void directoryReferences() {
    for (const auto& res : m_.Resources) {
      const json& r = res.get();
      if (!r.is_object()) continue;
      std::string where;
      bool named = false;
      // Passes over values that are not strings. The id text is made at the first reference found
      // in a resource and reused for its later ones, so a resource without references costs no
      // formatting.
      auto scan = [&](const json& v) {
        if (!v.is_string()) return;
        const auto& text = v.get_ref<const std::string&>();
        if (text.find("${dir:") == std::string::npos) return;
        if (!named) {
          where = idText(r);
          named = true;
        }
        references(text, where);
      };
      for (const char* key : {"path", "content"}) {
        if (auto it = r.find(key); it != r.end()) scan(*it);
      }
      for (const char* key : {"volumes", "env-file"}) {
        if (auto it = r.find(key); it != r.end() && it->is_array()) {
          for (const auto& item : *it) scan(item);
        }
      }
      // The values of the environment are scanned, not the variable names.
      if (auto it = r.find("env"); it != r.end() && it->is_object()) {
        for (const auto& [_, value] : it->items()) scan(value);
      }
    }
    for (const auto& [_, p] : m_.Receives) references(p, "receives");
    for (const auto& [_, p] : m_.Binds) references(p, "binds");
    for (const auto& [_, p] : m_.Secrets) references(p, "secrets");
    for (const auto& [req, files] : m_.SecretsMany) {
      // The place includes the requirement, as in "secrets.postgres-database", since one
      // requirement can have several files.
      for (const auto& [__, p] : files) references(p, "secrets." + req);
    }
    for (const auto& [_, p] : m_.OwnSecrets) references(p, "own-secrets");
    for (const auto& [_, p] : m_.Grants) references(p, "grants");
  }

  const Manifest& m_;
  const SeatRegistry& seats_;
  // Refers to the Module field of m_, so it too depends on the manifest staying alive.
  const std::string& mod_;
  // Worked out once in the constructor because several checks search them; both must stay sorted
  // for has(). Members are initialised in the order they are declared here.
  const std::vector<std::string> offers_;
  const std::vector<std::string> wants_;
  std::set<std::string, std::less<>> directories_;  // ids of directory resources
  std::set<std::string> unplaced_;                  // directory references already reported
  // Filled in the order the checks run, then sorted and moved out by run().
  std::vector<std::string> problems_;
};

}  // namespace

std::vector<std::string> ManifestProblems(const Manifest& m) {
  // Held in a local for the whole run, because the checker keeps no more than a reference to the
  // registry. Each call asks for the current seats again, so the same manifest can get a different
  // answer after the registry changes.
  auto seats = CurrentSeats();
  return Checker(m, *seats).run();
}

}  // namespace vesk::catalogue
