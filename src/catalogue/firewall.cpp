/*
 * Works out which ports a node opens and to whom, and writes that as an nftables rule set. A
 * module's settings layers yield two maps: who may reach a port, and which machine port it moves
 * to. RulesOf computes the first, takes the second ready-made from the rendering, and hands both
 * to FilteringRules, which applies them to the listens and leaves one rule per port and protocol.
 * Both maps are looked up by the port as the module declares it, before any move. AsNftables then
 * renders the rules together with the openings that do not depend on them.
 */
#include "catalogue/firewall.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ip.h"
#include "base/text.h"
#include "catalogue/detail.h"

namespace vesk::catalogue {

namespace {

using json = nlohmann::json;
using detail::natural;

constexpr std::string_view ExposeKey = "expose";
constexpr std::string_view PortsKey = "ports";
// GivenPorts refuses it as a machine port, and AsNftables opens it whatever the rules say, so the
// node stays reachable for administration.
constexpr int64_t SSH = 22;

using vesk::decimalPort;

std::optional<int64_t> decimalNumber(std::string_view s) {
  // Eighteen digits fit an int64_t whatever they are. The whole text must be consumed, so "80a" or
  // a range such as "8000-8010" gives nothing.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::set<int64_t> listenedPorts(const Manifest& m) {
  std::set<int64_t> out;
  for (const auto& l : m.Listens) out.insert(l.Port);
  return out;
}

// Null when the layer does not set the key; otherwise a pointer into the layer, good only as long
// as the layer lives and is unchanged.
const Json* valueOf(const Layer& layer, std::string_view key) {
  auto it = layer.Values.find(std::string(key));
  return it == layer.Values.end() ? nullptr : &it->second;
}

// A container's publishing: the machine port and the inner port.
struct Publishing {
  int64_t Machine = 0;
  int64_t Inner = 0;
  bool operator==(const Publishing&) const = default;
  std::string text() const {
    return Machine == Inner ? fmt::format("{}", Machine) : fmt::format("{}:{}", Machine, Inner);
  }
};

std::optional<Publishing> publishingOf(const json& entry) {
  std::string text(trimSpace(natural(entry)));
  if (auto slash = text.find('/'); slash != std::string::npos) text.resize(slash);
  auto last = text.rfind(':');
  if (last == std::string::npos) {
    auto n = decimalNumber(text);
    if (!n) return std::nullopt;
    return Publishing{*n, *n};
  }
  auto inner = decimalNumber(std::string_view(text).substr(last + 1));
  std::string_view before = std::string_view(text).substr(0, last);
  auto prev = before.rfind(':');
  auto machine = decimalNumber(prev == std::string_view::npos ? before : before.substr(prev + 1));
  if (!inner || !machine) return std::nullopt;
  return Publishing{*machine, *inner};
}

// Every publishing of the manifest's containers, listed under each of its ends.
std::map<int64_t, std::vector<Publishing>> publishingsByEnd(const Manifest& m) {
  std::map<int64_t, std::vector<Publishing>> out;
  for (const auto& res : m.Resources) {
    const json& r = res.get();
    if (!r.is_object()) continue;
    auto type = r.find("type");
    if (type == r.end() || natural(*type) != "container") continue;
    auto ports = r.find("ports");
    if (ports == r.end() || !ports->is_array()) continue;
    for (const auto& entry : *ports) {
      auto p = publishingOf(entry);
      if (!p) continue;
      // "8080:80" is filed under 80 and under 8080, so a setting may name either end. When both
      // ends are equal it is filed once.
      out[p->Inner].push_back(*p);
      if (p->Machine != p->Inner) out[p->Machine].push_back(*p);
    }
  }
  return out;
}

// The first publishing under the end that differs from the first, if any.
std::optional<Publishing> secondMapping(const std::vector<Publishing>& under) {
  for (const auto& p : under) {
    // Equal publishings are no conflict: "53:53/tcp" and "53:53/udp" both read as 53 to 53, and
    // move together.
    if (!(p == under.front())) return p;
  }
  return std::nullopt;
}

// How wide a source is, for widest to compare: "machine", like every source not named here, is the
// narrowest at 0.
int rank(std::string_view source) {
  if (source == "vesk") return 1;
  if (source == "anywhere") return 2;
  return 0;
}

// Text from a manifest kept on its comment line: every control character becomes a space.
std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be
    // negative, test as below 0x20 and be blanked. Without the replacement, a newline would end
    // the comment and nft would read the rest as rules.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

std::string joined(const std::vector<std::string>& items) { return joinWords(items, ", "); }

}  // namespace

// Goes through the layers in order, so for the same port a later layer replaces an earlier one,
// while ports it does not mention keep their source. A port no layer exposes is absent from the
// result, and FilteringRules then uses the source of the listen itself.
Result<ExposureMap> Exposure(const std::vector<Layer>& layers, const Manifest& manifest) {
  const auto listened = listenedPorts(manifest);
  ExposureMap out;
  for (const auto& layer : layers) {
    const Json* v = valueOf(layer, ExposeKey);
    if (!v) continue;
    if (!v->get().is_object()) {
      return fail(errorf("{}: {} is a {{ port: source }} map, and {} set it to something else", manifest.Module,
                         ExposeKey, quote(layer.From)));
    }
    for (const auto& [key, source] : v->get().items()) {
      auto port = decimalPort(key);
      if (!port) return fail(errorf("{} exposes {}, which is not a port", manifest.Module, quote(key)));
      // Only the manifest's own listens count here; those a generator adds in FilteringRules are
      // not consulted.
      if (!listened.contains(*port)) {
        return fail(errorf("{} exposes port {}, which it does not listen on — the setting reaches nothing",
                           manifest.Module, *port));
      }
      if (!source.is_string() || (source != "vesk" && source != "anywhere" && source != "machine")) {
        return fail(errorf("{} exposes port {} as {}; it is {}, {} or {}", manifest.Module, *port, natural(source),
                           quote("vesk"), quote("anywhere"), quote("machine")));
      }
      out[*port] = source.get<std::string>();
    }
  }
  return out;
}

// Works in three passes: gather the machine port wanted for each named port, with later layers
// winning; refuse one machine port wanted twice; then re-key each entry by the port the module
// listens on, which is what FilteringRules looks up. Since conflicts are judged only after all
// layers are merged, a later layer can resolve one that an earlier layer would have caused.
Result<PortMap> GivenPorts(const std::vector<Layer>& layers, const Manifest& manifest) {
  const std::string& mod = manifest.Module;
  const auto byEnd = publishingsByEnd(manifest);
  // The port must be a key of byEnd, or at() throws. Callers pass either a port just checked with
  // contains or an end of a known publishing, which is filed under both its ends.
  auto oneMapping = [&](int64_t port) -> Status {
    const auto& under = byEnd.at(port);
    if (auto other = secondMapping(under)) {
      return fail(
          errorf("{} gives port {} a machine port, and its containers publish {} twice — as {} and as {}; "
                 "which one to move is not said",
                 mod, port, port, under.front().text(), other->text()));
    }
    return {};
  };

  std::map<int64_t, int64_t> given;
  for (const auto& layer : layers) {
    const Json* v = valueOf(layer, PortsKey);
    if (!v) continue;
    if (layer.From == WholeVesk) {
      return fail(
          errorf("{}: {} is given per node — a port is a fact about one machine; set it with --node", mod, PortsKey));
    }
    if (!v->get().is_object()) {
      return fail(errorf("{}: {} is a {{ port: machine-port }} map, and {} set it to something else", mod, PortsKey,
                         quote(layer.From)));
    }
    for (const auto& [key, value] : v->get().items()) {
      auto port = decimalPort(key);
      if (!port) return fail(errorf("{} gives {} a port, which is not a port", mod, quote(key)));
      if (!byEnd.contains(*port)) {
        return fail(
            errorf("{} gives port {} a machine port, and no container of its publishes {} — the vesk cannot "
                   "move a port the module does not publish; the software would go on listening where it "
                   "was told to",
                   mod, *port, *port));
      }
      VESK_TRY(oneMapping(*port));
      // The range is tested on the double before the cast, so a huge number is refused rather than
      // converted out of range; negative numbers and zero fail the same test.
      if (!value.is_number() || value.get<double>() < 1 || value.get<double>() >= 65536) {
        return fail(errorf("{} gives port {} the machine port {}, which is not a port", mod, *port, natural(value)));
      }
      auto machine = static_cast<int64_t>(value.get<double>());
      if (machine == SSH) {
        return fail(
            errorf("{} gives port {} the machine port {}, which is ssh's — the one port a machine may never "
                   "lose",
                   mod, *port, machine));
      }
      given[*port] = machine;
    }
  }

  // Compared across the module's own ports only: with 80 and 443 both given 9000, the second
  // insertion fails and the message names both.
  std::map<int64_t, int64_t> byMachine;  // machine port → the given port that took it
  for (const auto& [port, machine] : given) {
    auto [it, fresh] = byMachine.emplace(machine, port);
    if (!fresh)
      return fail(errorf("{} gives machine port {} to both its {} and its {}", mod, machine, it->second, port));
  }

  const auto listened = listenedPorts(manifest);
  PortMap out;
  std::map<int64_t, int64_t> keyedBy;  // key → the given port that set it
  for (const auto& [port, machine] : given) {
    // The first stands for all of them, because oneMapping has already refused ports with
    // differing publishings.
    const Publishing& pub = byEnd.at(port).front();
    std::vector<int64_t> keys;
    for (int64_t end : {pub.Machine, pub.Inner}) {
      // With "8080:80" and a module listening on 80, giving either 80 or 8080 the machine port
      // 9000 yields the entry 80 to 9000. The find keeps an end from being added twice when both
      // are the same.
      if (listened.contains(end) && std::find(keys.begin(), keys.end(), end) == keys.end()) keys.push_back(end);
    }
    // A publishing the module does not list among its listens still gets an entry, under its
    // machine port, so the move is not lost.
    if (keys.empty()) keys.push_back(pub.Machine);
    for (int64_t key : keys) {
      // Checked again because the key may be the other end from the one given. With "8080:80" and
      // "9090:8080", port 80 is unambiguous but 8080 belongs to both publishings.
      VESK_TRY(oneMapping(key));
      auto have = out.find(key);
      // Reached when both ends of one publishing were given: for "8080:80" with 80 to 9000 and
      // 8080 to 9001, both land on key 80 and cannot both hold.
      if (have != out.end() && have->second != machine) {
        int64_t other = keyedBy.at(key);
        return fail(
            errorf("{} gives {} the machine ports {} and {} — its {} and its {} are the two ends of one "
                   "mapping, and it is published once",
                   mod, pub.text(), std::min(have->second, machine), std::max(have->second, machine),
                   std::min(other, port), std::max(other, port)));
      }
      out[key] = machine;
      keyedBy[key] = port;
    }
  }
  return out;
}

// Listens that agree on machine port, protocol and source share one rule that gathers their
// modules and reasons. The map's ordering makes the result independent of module order, apart from
// the order of those reasons. A protocol other than tcp or udp, or a generator that cannot name
// its ports, fails the whole set instead of leaving a port out.
Result<std::vector<Rule>> FilteringRules(const std::map<std::string, std::shared_ptr<const Generator>>& generators,
                                         const std::map<std::string, PortMap>& ports,
                                         const std::map<std::string, ExposureMap>& exposures,
                                         const Resolution& resolution) {
  std::map<std::tuple<int64_t, std::string, std::string>, Rule> keyed;
  for (const Manifest& m : resolution.Modules) {
    std::vector<Listening> listens = m.Listens;
    if (!m.Computed.empty()) {
      auto g = generators.find(m.Computed);
      if (g != generators.end()) {
        // A generator that is not a PortOpener adds no ports, and the manifest's listens stand
        // alone.
        if (const auto* opener = dynamic_cast<const PortOpener*>(g->second.get())) {
          auto more = opener->Listens(resolution.Node);
          if (!more) {
            return fail(wrap(more.error(), "{} could not say what {} opens, so no rule set can be computed for it",
                             m.Module, resolution.Node));
          }
          listens.insert(listens.end(), more->begin(), more->end());
        }
      }
    }
    const PortMap* moved = nullptr;
    if (auto it = ports.find(m.Module); it != ports.end()) moved = &it->second;
    const ExposureMap* exposed = nullptr;
    if (auto it = exposures.find(m.Module); it != exposures.end()) exposed = &it->second;
    for (const auto& l : listens) {
      if (l.At() != "tcp" && l.At() != "udp") {
        return fail(errorf("{} listens on {} over {}, which is tcp or udp", m.Module, l.Port, quote(l.Protocol)));
      }
      int64_t port = l.Port;
      if (moved) {
        // Settings are matched on l.Port, not on the moved port: with 80 moved to 9000 and 80
        // exposed as "anywhere", the rule is 9000 from anywhere.
        if (auto it = moved->find(l.Port); it != moved->end()) port = it->second;
      }
      std::string source = l.From;
      if (exposed) {
        if (auto it = exposed->find(l.Port); it != exposed->end()) source = it->second;
      }
      auto key = std::make_tuple(port, l.At(), source);
      Rule& rule = keyed[key];
      rule.Port = port;
      rule.Protocol = l.At();
      rule.From = source;
      // Because and Why grow in step, so the same index in both speaks of the same listen;
      // AsNftables relies on this when it writes the comments.
      rule.Because.push_back(m.Module);
      rule.Why.push_back(l.Why);
    }
  }
  std::vector<Rule> sorted;
  // Entries for one port and protocol are neighbours in the map, so widest can replace one by a
  // wider one without disturbing the order of ports.
  for (auto& [_, rule] : keyed) sorted.push_back(std::move(rule));
  return widest(sorted);
}

// The first faulty "expose" setting stops everything. Port moves are not computed here:
// rendering.Ports must already hold what GivenPorts worked out, or rules are written for the
// unmoved ports.
Result<std::vector<Rule>> RulesOf(const Resolution& resolution, const Rendering& rendering) {
  std::map<std::string, ExposureMap> exposures;
  // Gives modules without settings an empty list to refer to, so the choice below binds a
  // reference and copies no layers.
  static const std::vector<Layer> none;
  for (const Manifest& m : resolution.Modules) {
    auto layers = rendering.Settings.find(m.Module);
    VESK_ASSIGN_OR_RETURN(auto exposure, Exposure(layers == rendering.Settings.end() ? none : layers->second, m));
    if (!exposure.empty()) exposures[m.Module] = std::move(exposure);
  }
  return FilteringRules(rendering.Generators, rendering.Ports, exposures, resolution);
}

// One rule remains per port and protocol, with the widest source asked for and everyone's reasons.
// If one module wants 80/tcp from "vesk" and another from "anywhere", the result is a single
// "anywhere" rule naming both. On equal width the rule already kept stays and only gains the
// reasons.
std::vector<Rule> widest(const std::vector<Rule>& rules) {
  std::vector<Rule> kept;
  for (const Rule& r : rules) {
    auto it = std::find_if(kept.begin(), kept.end(),
                           [&](const Rule& k) { return k.Port == r.Port && k.Protocol == r.Protocol; });
    if (it == kept.end()) {
      kept.push_back(r);
    } else if (rank(it->From) >= rank(r.From)) {
      it->Because.insert(it->Because.end(), r.Because.begin(), r.Because.end());
      it->Why.insert(it->Why.end(), r.Why.begin(), r.Why.end());
    } else {
      Rule wider = r;
      // The narrower rule's reasons are copied before erase, which invalidates the iterator.
      wider.Because.insert(wider.Because.end(), it->Because.begin(), it->Because.end());
      wider.Why.insert(wider.Why.end(), it->Why.begin(), it->Why.end());
      kept.erase(it);
      kept.push_back(std::move(wider));
    }
  }
  return kept;
}

// IPv6 addresses go second, told apart by their colon; nftables needs them separate because "ip
// saddr" and "ip6 saddr" each take one family.
std::pair<std::vector<std::string>, std::vector<std::string>> byFamily(const std::vector<std::string>& addresses) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& a : addresses) {
    (a.find(':') != std::string::npos ? out.second : out.first).push_back(a);
  }
  return out;
}

// Builds the text in a fixed order, so equal arguments give equal text. The input and forward
// chains both drop by default, so each opening has to be written out, and a rule from the list is
// written into both: input covers software on the machine itself, forward covers containers behind
// published ports.
std::string AsNftables(const std::vector<Rule>& rules, const std::vector<std::string>& vesk, bool outward,
                       const std::vector<int64_t>& foundation) {
  // Only addresses that read as addresses are written: the set is the rule's one variable part.
  // Every node of a vesk is given the same addresses, so the sets last made are kept while they
  // are asked for again (each thread keeps its own).
  struct Sets {
    std::vector<std::string> vesk;
    bool any = false;
    std::string v4, v6;  // each family's addresses joined, empty when it has none
  };
  thread_local std::optional<Sets> last;
  // The cache is keyed by the address list as passed in, before trimming and filtering, so any
  // change or reordering rebuilds the sets.
  if (!last || last->vesk != vesk) {
    std::vector<std::string> addresses;
    for (const auto& a : vesk) {
      // An address must also write back exactly as it was given, apart from surrounding space; any
      // other spelling is left out. If none remain, the list counts as empty, which changes the
      // ssh and "vesk" rules below.
      if (auto parsed = parseAddr(trimSpace(a)); parsed && parsed->text() == trimSpace(a))
        addresses.push_back(parsed->text());
    }
    const auto [four, six] = byFamily(addresses);
    last.reset();
    last = Sets{vesk, !addresses.empty(), joined(four), joined(six)};
  }
  const Sets& sets = *last;
  const std::string& v4 = sets.v4;
  const std::string& v6 = sets.v6;
  const bool anyAddress = sets.any;
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  auto comments = [&](const Rule& r) {
    for (std::size_t i = 0; i < r.Because.size(); ++i) {
      // The bound lets a rule carry fewer reasons than modules; the module is then named alone.
      const std::string why = i < r.Why.size() ? r.Why[i] : std::string();
      line(fmt::format("\t\t# {}{}", oneLine(r.Because[i]), why.empty() ? "" : " — " + oneLine(why)));
    }
  };

  line("# Computed by the vesk from what is assigned to this node.");
  line("# Edits are lost on the next declaration; change a module's listens instead.");
  line("");
  // Deleting a table that does not exist is an error, so an empty one is declared first. Loaded as
  // one file, the three steps replace the old table in a single transaction, and tables of other
  // owners are untouched.
  line("table inet vesk {}");
  line("delete table inet vesk");
  line("");
  line("table inet vesk {");

  line("\tchain input {");
  line("\t\ttype filter hook input priority filter; policy drop;");
  line("\t\tct state established,related accept");
  line("\t\tct state invalid drop");
  line("\t\tiif lo accept");
  line("\t\ticmp type echo-request accept");
  // IPv6 finds its neighbours and routers through these messages, so under the drop policy it
  // would stop working without them.
  line("\t\ticmpv6 type { echo-request, nd-neighbor-solicit, nd-neighbor-advert, nd-router-advert } accept");
  if (anyAddress) {
    line("");
    line("\t\t# ssh, from the vesk — never derived, never closed");
    if (!v4.empty()) line(fmt::format("\t\tip saddr {{ {} }} tcp dport {} accept", v4, SSH));
    if (!v6.empty()) line(fmt::format("\t\tip6 saddr {{ {} }} tcp dport {} accept", v6, SSH));
  }
  // Without this, a node that knows no vesk addresses would have no ssh opening at all under the
  // drop policy.
  if (outward || !anyAddress) {
    line(std::string("\t\t# ") + (outward
                                      ? "and from outside, because this machine faces it"
                                      : "and from anywhere, because this vesk has no addresses to narrow it to yet"));
    line(fmt::format("\t\ttcp dport {} accept", SSH));
  }
  if (!foundation.empty()) {
    line("");
    line("\t\t# the vesk's own — never derived, never closed");
    // Opened to every source and for tcp only, here and again in the forward chain.
    for (int64_t port : foundation) line(fmt::format("\t\ttcp dport {} accept", port));
  }
  if (!rules.empty()) {
    line("");
    for (const Rule& r : rules) {
      comments(r);
      const std::string proto = oneLine(r.Protocol);
      if (r.From == "machine") {
        line(fmt::format("\t\t# {}/{} is this machine only; loopback already covers it", proto, r.Port));
      } else if (r.From == "anywhere") {
        line(fmt::format("\t\t{} dport {} accept", proto, r.Port));
      } else if (r.From == "vesk") {
        // Unlike ssh, a rule for the vesk does not fall back to every source when no addresses are
        // known: only the comment is written and the policy drops the traffic.
        if (!anyAddress) {
          line(
              fmt::format("\t\t# {}/{} wanted the vesk, and this node knows no vesk addresses; closed", proto, r.Port));
        }
        if (!v4.empty()) line(fmt::format("\t\tip saddr {{ {} }} {} dport {} accept", v4, proto, r.Port));
        if (!v6.empty()) line(fmt::format("\t\tip6 saddr {{ {} }} {} dport {} accept", v6, proto, r.Port));
      }
    }
  }
  line("\t}");

  line("\tchain output {");
  line("\t\ttype filter hook output priority filter; policy accept;");
  line("\t}");

  // A forwarded connection's original destination port is matched with its protocol in front:
  // nftables reads the port of "ct original proto-dst" only once the protocol is known.
  line("\tchain forward {");
  line("\t\ttype filter hook forward priority filter; policy drop;");
  line("\t\tct state established,related accept");
  line("\t\tct state invalid drop");
  line("");
  line("\t\t# the container runtime's bridge networks");
  line("\t\tip saddr 172.16.0.0/12 accept");
  line("\t\t# the networks its compose files are given");
  line("\t\tip saddr 192.168.128.0/17 accept");
  if (!rules.empty()) {
    line("");
    for (const Rule& r : rules) {
      comments(r);
      const std::string proto = oneLine(r.Protocol);
      if (r.From == "machine") {
        line(fmt::format("\t\t# {}/{} is this machine only, and is not forwarded", proto, r.Port));
      } else if (r.From == "anywhere") {
        // By the time a packet is forwarded, its destination has been rewritten to the container's
        // port. With 9000 published to 80, "dport" would read 80, while the connection's original
        // destination is still 9000, the machine port the rule holds.
        line(fmt::format("\t\tmeta l4proto {} ct original proto-dst {} accept", proto, r.Port));
      } else if (r.From == "vesk") {
        if (!v4.empty()) {
          line(fmt::format("\t\tip saddr {{ {} }} meta l4proto {} ct original proto-dst {} accept", v4, proto, r.Port));
        }
        if (!v6.empty()) {
          line(
              fmt::format("\t\tip6 saddr {{ {} }} meta l4proto {} ct original proto-dst {} accept", v6, proto, r.Port));
        }
      }
    }
  }
  if (!foundation.empty()) {
    line("");
    line("\t\t# the vesk's own — never derived, never closed");
    for (int64_t port : foundation) line(fmt::format("\t\tmeta l4proto tcp ct original proto-dst {} accept", port));
  }
  line("\t}");
  line("}");
  return out;
}

// Pairs the two steps so a caller can compute once and render separately. The computed rules hold
// no addresses; those, the outward flag and the foundation ports are supplied at rendering.
FirewallRules Firewall() {
  FirewallRules f;
  f.Compute = [](const Resolution& r, const Rendering& with) -> Result<std::shared_ptr<const Rules>> {
    VESK_ASSIGN_OR_RETURN(auto list, RulesOf(r, with));
    auto rules = std::make_shared<Rules>();
    rules->List = std::move(list);
    return std::shared_ptr<const Rules>(std::move(rules));
  };
  f.AsNftables = [](const Rules& rules, const std::vector<std::string>& vesk, bool outward,
                    const std::vector<int64_t>& foundation) {
    return AsNftables(rules.List, vesk, outward, foundation);
  };
  return f;
}

}  // namespace vesk::catalogue
