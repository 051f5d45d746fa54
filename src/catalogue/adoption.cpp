/*
 * Works out, for a machine that already ran services of its own, which ports to open and which to
 * refuse, and words a preview of what converging it would change. Composition reaches the first
 * half through Envelope: Published scans the finished resources for container ports, Openings
 * turns rules into opening resources, and guarded picks the ports that GuardResources packs into
 * an nftables file and a systemd unit. The preview half is separate: MakePreview asks Fate about
 * each entry reachable beyond loopback and builds a text for the reader beside a digest of the
 * facts. Nothing here keeps state between calls.
 */
#include "catalogue/adoption.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "catalogue/detail.h"

namespace vesk::adoption {

namespace {

using json = nlohmann::json;
using catalogue::Json;

// Only the ids built in Openings use this. GuardResources spells out the same start in its ids and
// triggers, so a change here has to be made there too.
constexpr std::string_view kPrefix = "adoption.";

// Takes off one pair of brackets, so "[::1]" compares equal to "::1". Text with a port behind it,
// such as "[::1]:80", is returned whole.
std::string_view unbracketed(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

// Eighteen digits fit in int64_t, so the length test rules out overflow. The whole text must be
// one number: "80a", a range such as "8000-8010" and empty text give nothing.
std::optional<int64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// One "ports" entry of a container: its host part, machine port, inner port and protocol.
struct Entry {
  std::string Host;
  int64_t Machine = 0;
  int64_t Inner = 0;
  std::string Protocol = "tcp";
};

// Reads the entry from the right, because a host may hold colons itself. "[::1]:8080:80/udp" gives
// up "udp" first, then inner port 80, then machine port 8080, and what remains, "[::1]", is the
// host.
std::optional<Entry> entryOf(const json& item) {
  std::string text(trimSpace(catalogue::detail::natural(item)));
  Entry e;
  if (auto slash = text.rfind('/'); slash != std::string::npos) {
    e.Protocol = text.substr(slash + 1);
    text.resize(slash);
  }
  auto last = text.rfind(':');
  if (last == std::string::npos) {
    auto n = decimal(text);
    if (!n) return std::nullopt;
    // A lone number stands for both sides: "53" is machine port 53 and inner port 53.
    e.Machine = e.Inner = *n;
    return e;
  }
  auto inner = decimal(std::string_view(text).substr(last + 1));
  std::string_view head = std::string_view(text).substr(0, last);
  auto prev = head.rfind(':');
  auto machine = decimal(prev == std::string_view::npos ? head : head.substr(prev + 1));
  if (!inner || !machine) return std::nullopt;
  if (prev != std::string_view::npos) e.Host = std::string(head.substr(0, prev));
  e.Machine = *machine;
  e.Inner = *inner;
  return e;
}

bool localHost(std::string_view host) {
  host = unbracketed(host);
  return host == "::1" || host == "127.0.0.1" || host == "localhost";
}

bool isContainer(const json& r) {
  auto t = r.find("type");
  return r.is_object() && t != r.end() && catalogue::detail::natural(*t) == "container";
}

std::string idOf(const json& r) {
  auto it = r.find("id");
  return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json resource(json j) { return Json(std::move(j)); }

}  // namespace

std::string Held::text() const { return fmt::format("{} {} ({})", Kind, Target, ID); }

// An entry with all its parts reads "tcp/8080 proxy (published, container port 80)". The preview's
// digest takes this text too, so rewording it changes digests.
std::string Reach::description() const {
  std::string d = fmt::format("{}/{}", Protocol, Port);
  if (!By.empty()) d += " " + By;
  if (Published) d += fmt::format(" (published, container port {})", ContainerPort);
  return d;
}

bool Loopback(std::string_view address) {
  address = unbracketed(address);
  return address.starts_with("127.") || address == "::1" || address == "localhost";
}

PublishedPorts Published(const std::vector<Json>& resources) {
  PublishedPorts out;
  for (const Json& res : resources) {
    const json& r = res.get();
    if (!isContainer(r)) continue;
    auto ports = r.find("ports");
    if (ports == r.end() || !ports->is_array()) continue;
    for (const json& item : *ports) {
      auto e = entryOf(item);
      if (!e || localHost(e->Host)) continue;
      // When two entries share a protocol and a machine port, the later one's inner port replaces
      // the earlier.
      out[e->Protocol][e->Machine] = e->Inner;
    }
  }
  return out;
}

std::vector<Json> Openings(const catalogue::Rules& rules, const std::vector<int64_t>& foundation,
                           const PublishedPorts& published) {
  // (port, protocol) → "vesk" or "everywhere"; everywhere is never narrowed back.
  std::map<std::pair<int64_t, std::string>, std::string> asked;
  // emplace keeps the first answer and only "everywhere" may overwrite it, so port 443 asked for
  // by both the vesk and the foundation ends as everywhere in either order.
  auto ask = [&](int64_t port, const std::string& protocol, const std::string& from) {
    auto [it, fresh] = asked.emplace(std::pair{port, protocol}, from);
    if (!fresh && from == "everywhere") it->second = from;
  };
  for (const catalogue::Rule& rule : rules.List) {
    if (rule.From == "vesk") ask(rule.Port, rule.Protocol, "vesk");
    else if (rule.From == "anywhere") ask(rule.Port, rule.Protocol, "everywhere");
  }
  for (int64_t port : foundation) ask(port, "tcp", "everywhere");

  std::vector<Json> out;
  for (const auto& [key, from] : asked) {
    const auto& [port, protocol] = key;
    json o = {{"type", "opening"}, {"port", port}, {"protocol", protocol}, {"from", from}};
    std::optional<int64_t> inner;
    // A rule names the machine's port. Traffic to a port a container publishes is forwarded rather
    // than delivered locally, so the opening must also carry the port inside: 8080 published to 80
    // gives "to" 80.
    if (auto p = published.find(protocol); p != published.end()) {
      if (auto m = p->second.find(port); m != p->second.end()) inner = m->second;
    }
    const std::string word = inner ? "forwarded" : "incoming";
    // The word is part of the id, as in "adoption.opening-tcp-443-incoming", so a port that
    // becomes published turns into a resource with another id instead of changing in place.
    o["id"] = fmt::format("{}opening-{}-{}-{}", kPrefix, protocol, port, word);
    o["path"] = word;
    if (inner) o["to"] = *inner;
    out.push_back(resource(std::move(o)));
  }
  return out;
}

// A port is refused for one of two reasons: a taken module's container publishes it over tcp while
// the rules open it to the vesk, or the module's Guards name it and it is not open to anywhere.
// The set merges both and drops duplicates.
std::vector<int64_t> guarded(const std::vector<Json>& output, const std::map<std::string, std::string>& owner,
                             const catalogue::Rules& rules, const catalogue::Resolution& r,
                             const catalogue::Rendering& with) {
  std::set<int64_t> vesk, anywhere;
  for (const catalogue::Rule& rule : rules.List) {
    if (rule.Protocol != "tcp") continue;
    if (rule.From == "vesk") vesk.insert(rule.Port);
    else if (rule.From == "anywhere") anywhere.insert(rule.Port);
  }
  // Foundation ports must stay reachable. Moving each one from the first set to the second keeps
  // both tests below from picking it.
  for (int64_t port : with.Foundation) {
    vesk.erase(port);
    anywhere.insert(port);
  }

  std::set<int64_t> out;
  for (const catalogue::Manifest& m : r.Modules) {
    if (!with.Taken.contains(m.Module)) continue;
    // The module's own containers, as composed.
    std::vector<Json> own;
    for (const Json& res : output) {
      const json& j = res.get();
      if (!isContainer(j)) continue;
      auto o = owner.find(idOf(j));
      if (o != owner.end() && o->second == m.Module) own.push_back(res);
    }
    auto published = Published(own);
    if (auto tcp = published.find("tcp"); tcp != published.end()) {
      for (const auto& [machine, inner] : tcp->second) {
        if (vesk.contains(machine)) out.insert(machine);
      }
    }
    // A guard names the port inside the module, while the firewall sees the machine's. An entry in
    // Given wins over one in Ports, and without either the number stands: guard 5432 with Given
    // mapping it to 15432 makes machine 15432.
    for (int64_t guard : m.Guards) {
      int64_t machine = guard;
      auto mapped = [&](const std::map<std::string, catalogue::PortMap>& by) -> std::optional<int64_t> {
        auto mod = by.find(m.Module);
        if (mod == by.end()) return std::nullopt;
        auto p = mod->second.find(guard);
        if (p == mod->second.end()) return std::nullopt;
        return p->second;
      };
      if (auto given = mapped(with.Given)) machine = *given;
      else if (auto assigned = mapped(with.Ports)) machine = *assigned;
      bool replaced = false;
      // The composed container has the last word, since it states what is published: an entry
      // "25432:5432" turns guard 5432 into 25432, whatever the maps said.
      for (const Json& res : own) {
        auto ports = res->find("ports");
        if (ports == res->end() || !ports->is_array()) continue;
        for (const json& item : *ports) {
          auto e = entryOf(item);
          if (e && e->Inner == guard) {
            machine = e->Machine;
            replaced = true;
            break;
          }
        }
        if (replaced) break;
      }
      if (!anywhere.contains(machine)) out.insert(machine);
    }
  }
  return {out.begin(), out.end()};
}

// nft applies a file as one transaction. The empty table in the first line is there so that the
// delete after it cannot fail on a machine without one, and the new table replaces the old with no
// gap between them.
std::string AsGuard(const std::vector<int64_t>& ports) {
  std::vector<std::string> listed;
  for (int64_t p : ports) listed.push_back(std::to_string(p));
  std::string out;
  out += "table inet vesk_guard {}\n";
  out += "delete table inet vesk_guard\n";
  out += "table inet vesk_guard {\n";
  out += "\tchain prerouting {\n";
  // The raw priority runs ahead of destination NAT, so the rule still sees the machine port and
  // not the container's. The accept policy lets through what the drop rule does not match.
  out += "\t\ttype filter hook prerouting priority raw; policy accept;\n";
  // Doubled braces print as single ones, so ports 5432 and 8080 give "tcp dport { 5432, 8080 }
  // drop". Traffic arriving on loopback, the Docker bridges or vesk0 is exempt.
  out += fmt::format(
      "\t\tfib daddr type local iifname != \"lo\" iifname != \"docker0\" iifname != \"br-*\" iifname != \"vesk0\" "
      "tcp dport {{ {} }} drop\n",
      joinWords(listed, ", "));
  out += "\t}\n";
  out += "}\n";
  return out;
}

// RemainAfterExit keeps the oneshot unit active after loading, so that it can be reloaded and
// stopped. Its order before network-pre.target puts the table in place before the network is
// configured. With DefaultDependencies off, the shutdown lines have to be written out.
const std::string_view GuardUnit =
    "[Unit]\nDescription=The vesk's guard: refuses its own ports from outside (ulvert/hq ADR 0100)\n"
    "DefaultDependencies=no\nWants=network-pre.target\nBefore=network-pre.target shutdown.target\n"
    "Conflicts=shutdown.target\n\n[Service]\nType=oneshot\nRemainAfterExit=yes\nExecStart=nft -f "
    "/etc/vesk/guard.nft\nExecReload=nft -f /etc/vesk/guard.nft\nExecStop=nft delete table inet vesk_guard\n\n"
    "[Install]\nWantedBy=multi-user.target\n";

// A new rule file only reloads the service, which swaps the table in one step. A new unit restarts
// it, and a restart runs ExecStop, which removes the table until it is loaded again.
std::vector<Json> GuardResources(const std::vector<int64_t>& ports) {
  // Returning here also keeps AsGuard from writing a rule with an empty port set.
  if (ports.empty()) return {};
  return {
      resource({{"id", "adoption.guard-package"}, {"type", "package"}, {"package", "nftables"}}),
      resource({{"id", "adoption.guard"},
                {"type", "file"},
                {"path", "/etc/vesk/guard.nft"},
                {"content", AsGuard(ports)},
                {"mode", "0644"}}),
      resource({{"id", "adoption.guard-unit"},
                {"type", "file"},
                {"path", "/etc/systemd/system/vesk-guard.service"},
                {"content", std::string(GuardUnit)},
                {"mode", "0644"}}),
      resource({{"id", "adoption.guard-running"},
                {"type", "service"},
                {"unit", "vesk-guard.service"},
                {"state", "running"},
                {"boot", "enabled"},
                {"restart-on", json::array({"adoption.guard-unit"})},
                {"reload-on", json::array({"adoption.guard"})}}),
  };
}

// Both functions take the composed output, so they give the right answer only once the containers
// are final.
catalogue::AdoptionEnvelope Envelope() {
  catalogue::AdoptionEnvelope e;
  e.Openings = [](const catalogue::Rules& rules, const std::vector<int64_t>& foundation,
                  const std::vector<Json>& output) -> Result<std::vector<Json>> {
    return Openings(rules, foundation, Published(output));
  };
  e.GuardResources = [](const std::vector<Json>& output, const std::map<std::string, std::string>& owner,
                        const catalogue::Rules& rules, const catalogue::Resolution& r,
                        const catalogue::Rendering& with) -> Result<std::vector<Json>> {
    return GuardResources(guarded(output, owner, rules, r, with));
  };
  return e;
}

// The tests run in order of precedence: ssh, foundation ports, then the first rule with the same
// port and protocol. The sentence returned goes into the preview's digest, so rewording one
// changes digests.
std::string Fate(const Reach& reach, const DerivedFilter& filter) {
  const std::string address(unbracketed(reach.Address));
  const bool fromVesk = std::find(filter.Vesk.begin(), filter.Vesk.end(), address) != filter.Vesk.end();
  if (reach.Protocol == "tcp" && reach.Port == 22) {
    // Ssh narrows to the vesk only when the node has no public domain and some vesk address is
    // known. An entry already listening on such an address is not affected.
    if (!filter.Outward && !filter.Vesk.empty() && !fromVesk) {
      return "WILL CLOSE to everything outside the private network — ssh stays open from the vesk, never closed "
             "there";
    }
    return "stays open — ssh is never closed";
  }
  if (reach.Protocol == "tcp" &&
      std::find(filter.Foundation.begin(), filter.Foundation.end(), reach.Port) != filter.Foundation.end()) {
    return "stays open — the vesk's own, from anywhere";
  }
  auto rule = std::find_if(filter.Rules.begin(), filter.Rules.end(), [&](const catalogue::Rule& r) {
    return r.Port == reach.Port && r.Protocol == reach.Protocol;
  });
  if (rule == filter.Rules.end()) return "WILL CLOSE — no module assigned here declares it";
  const std::string modules = joinWords(rule->Because, ", ");
  if (rule->From == "vesk") {
    if (filter.Vesk.empty()) {
      return fmt::format("WILL CLOSE — declared by {} from the vesk, and this node knows no vesk addresses", modules);
    }
    if (!fromVesk) {
      return fmt::format("{} — declared by {} from the vesk only",
                         "WILL CLOSE to everything outside the private network", modules);
    }
  } else if (rule->From == "machine") {
    return fmt::format("WILL CLOSE to the network — declared by {} for this machine only", modules);
  }
  return fmt::format("declared by {} (from {})", modules, rule->From);
}

// Two lists grow side by side, lines for the reader and digestLines for the facts. Node and
// ReportedAt go only into the text, so a later report of the same facts keeps the same digest.
Preview MakePreview(const PreviewOf& of, const DerivedFilter& filter) {
  std::vector<std::string> lines, digestLines;
  lines.push_back(fmt::format("converging {}", of.Node));
  lines.push_back("");
  lines.push_back(fmt::format("  reachable on the machine now, as it reported at {}:", of.ReportedAt));
  bool any = false;
  for (const Reach& r : of.Reachable) {
    if (Loopback(r.Address)) continue;
    any = true;
    const std::string description = r.description();
    const std::string fate = Fate(r, filter);
    lines.push_back(fmt::format("    {:<44} {}", description, fate));
    // The address is in the digest but not in the text, so a service that moves to another address
    // changes the digest even where the text reads the same.
    digestLines.push_back(fmt::format("reach {} {} {}", r.Address, description, fate));
  }
  if (!any) {
    lines.push_back("    nothing reported — this account looks partial, and the flip is refused on it");
    digestLines.push_back("reach nothing reported");
  }
  lines.push_back(
      "    not previewed: traffic the machine routes that is not a published port (a tunnel, NAT in the found "
      "firewall) — the derived filter drops it unless a module declares it");
  lines.push_back("");
  lines.push_back("  the flip takes:");
  for (const std::string& module : of.ToTake) {
    lines.push_back("    " + module);
    digestLines.push_back("take " + module);
    for (const Held& h : of.HeldItems) {
      if (h.Module != module) continue;
      std::string line = "      replacing the found " + h.text();
      if (!h.Kept.empty()) line += ", original kept at " + h.Kept;
      lines.push_back(std::move(line));
      digestLines.push_back("replace " + module + " " + h.text() + " " + h.Kept);
    }
  }
  if (of.ToTake.empty()) lines.push_back("    nothing — every module is taken already");
  if (!of.FilterAssigned) {
    lines.push_back("");
    lines.push_back(
        fmt::format("  and assigns {}, which loads the vesk's filter in place of its guard", of.FilterModule));
  }
  if (of.Firewall.empty() || of.Firewall == "none") {
    lines.push_back("  no firewall was found on the machine; the vesk's filter is its first");
  } else {
    lines.push_back(fmt::format("  the found firewall ({}) is disabled, never flushed: its configuration stays on disk",
                                of.Firewall));
  }
  digestLines.push_back(fmt::format("filter {} assigned={} firewall={}", of.FilterModule,
                                    of.FilterAssigned ? "true" : "false", of.Firewall));

  Preview p;
  p.Text = joinWords(lines, "\n");
  while (!p.Text.empty() && p.Text.back() == '\n') p.Text.pop_back();
  // Sorting makes the digest independent of the order in which entries were reported.
  std::sort(digestLines.begin(), digestLines.end());
  p.Digest = sha256Hex(joinWords(digestLines, "\n")).substr(0, 12);
  return p;
}

}  // namespace vesk::adoption
