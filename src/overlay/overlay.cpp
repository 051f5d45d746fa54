#include "overlay/overlay.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ip.h"
#include "base/text.h"
#include "envfile/envfile.h"

namespace vesk::overlay {

namespace {

using json = nlohmann::json;

bool blank(std::string_view s) { return trimSpace(s).empty(); }

// The text after the last ":" of an endpoint; empty when it has none.
std::string_view portText(std::string_view endpoint) {
  auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return {};
  return endpoint.substr(colon + 1);
}

using vesk::decimalPort;

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

bool allNameChars(std::string_view s) { return std::all_of(s.begin(), s.end(), nameChar); }

// A WireGuard public key as the node reported it: the standard Base64 of 32 bytes. The last of
// its 43 characters carries 4 bits, so the 2 after them must be zero.
bool wireguardKey(std::string_view k) {
  if (k.size() != 44 || k[43] != '=') return false;
  if (std::string_view("AEIMQUYcgkosw048").find(k[42]) == std::string_view::npos) return false;
  return std::all_of(k.begin(), k.begin() + 43, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

// A value written into a configuration line stays on that line whatever it holds.
std::string sameLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

std::string shortKey(std::string_view key) {
  if (key.size() <= 8) return std::string(key);
  return std::string(key.substr(0, 8)) + "…";
}

// Whether a node's values can be written into configuration lines as they are, and its address
// is one the range routes.
Status checkNode(const Node& n, const IPPrefix& range) {
  auto refused = [&](const Error& why) {
    return fail(wrap(why, "{} cannot be put on the private network", quote(n.Name)));
  };
  if (auto s = CheckName(n.Name); !s) return refused(s.error());
  if (auto s = CheckSite(n.Site); !s) return refused(s.error());
  if (auto s = CheckEndpoint(n.Endpoint); !s) return refused(s.error());
  if (!wireguardKey(n.Key)) return refused(errorf("its overlay key {} is not a WireGuard public key", quote(n.Key)));
  auto addr = parseAddr(n.Address);
  if (!addr || addr->v6 || addr->text() != n.Address) {
    return refused(errorf("its overlay address {} is not an IPv4 address", quote(n.Address)));
  }
  if (!range.contains(*addr)) {
    return refused(errorf("its overlay address {} is outside the overlay range {}", n.Address, range.text()));
  }
  return {};
}

// Whether a carried peer can be written into the hub's configuration.
bool usableCarried(const Carried& c) {
  auto ca = parseAddr(c.Address);
  return wireguardKey(c.Key) && ca && ca->text() == c.Address;
}

json declarationOf(const std::vector<Peer>& peers, std::string_view keyPath, const Node& node) {
  json service = {{"id", "overlay-up"}, {"type", "service"}, {"unit", "wg-quick@vesk0"},
                  {"state", "running"}, {"boot", "enabled"}, {"restart-on", json::array({"overlay-config"})}};
  if (node.TakesOver) {
    service["takes-over"] = {
        {"interface", node.TakesOver->Interface}, {"unit", node.TakesOver->Unit}, {"config", node.TakesOver->Config}};
  }
  json resources = json::array();
  resources.push_back({{"id", "overlay-tools"}, {"type", "package"}, {"package", "wireguard-tools"}});
  resources.push_back({{"id", "overlay-config"},
                       {"type", "file"},
                       {"path", "/etc/wireguard/vesk0.conf"},
                       {"mode", "0600"},
                       {"content", config(peers, keyPath, node)}});
  resources.push_back(std::move(service));
  return json{{"declaration", 1}, {"resources", std::move(resources)}};
}

}  // namespace

std::string HostPrefix(std::string_view address) {
  return std::string(address) + (address.find(':') != std::string_view::npos ? "/128" : "/32");
}

Status CheckEndpoint(std::string_view endpoint) {
  if (blank(endpoint)) return {};
  auto refuse = [&](const std::string& why) {
    return fail(errorf("the endpoint {} cannot be dialled as it is: {}; give it as host:port, such as {}",
                       quote(endpoint), why, quote("vpn.example.org:51820")));
  };
  auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == endpoint.size()) return refuse("it has no port");
  std::string_view port = endpoint.substr(colon + 1);
  if (!decimalPort(port)) return refuse(fmt::format("{} is not a port", quote(port)));
  std::string_view host = endpoint.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto a = parseAddr(host.substr(1, host.size() - 2));
    if (!a || !a->v6) return refuse(fmt::format("{} is not an IPv6 address in brackets", quote(host)));
    return {};
  }
  if (host.empty() || host.front() == '-' || host.front() == '.' || !allNameChars(host) ||
      host.find('_') != std::string_view::npos) {
    return refuse(fmt::format("its host {} is not a name or an address", quote(host)));
  }
  return {};
}

Status CheckSite(std::string_view site) {
  if (site.empty() || allNameChars(site)) return {};
  return fail(
      errorf("the site {} cannot be written into the private network's configuration: a site is letters, "
             "digits, \".\", \"-\" and \"_\"",
             quote(site)));
}

Status CheckName(std::string_view name) {
  if (!name.empty() && nameChar(name.front()) && name.front() != '.' && name.front() != '-' && name.front() != '_' &&
      allNameChars(name)) {
    return {};
  }
  return fail(
      errorf("the name {} cannot name a machine of the vesk: a name is letters, digits, \".\", \"-\" and "
             "\"_\", and starts with a letter or a digit",
             quote(name)));
}

Status CheckRange(std::string_view range) {
  auto p = parsePrefix(range);
  if (!p) return fail(wrap(p.error(), "{} is not a network the vesk can allocate from", quote(range)));
  if (p->addr.v6) {
    return fail(
        errorf("the overlay range {} is IPv6, and the overlay's addresses are IPv4 — each is configured as "
               "one /32",
               range));
  }
  return {};
}

Status CheckKey(std::string_view key) {
  if (wireguardKey(key)) return {};
  return fail(
      errorf("the overlay key {} is not a WireGuard public key (the standard Base64 of 32 bytes, 44 "
             "characters)",
             quote(key)));
}

Status CheckReportedRange(std::string_view range, std::string_view within) {
  auto r = parsePrefix(range);
  if (!r) return fail(wrap(r.error(), "the range {} is not a range", quote(range)));
  auto w = parsePrefix(within);
  if (!w) return fail(wrap(w.error(), "the overlay range {} is not a range", quote(within)));
  if (r->addr.v6 || !w->contains(r->network()) || r->length < w->length) {
    return fail(
        errorf("the range {} is not inside the vesk's overlay range {} ({}): a machine's range becomes "
               "every node's route to it",
               quote(range), w->text(), "VESK_OVERLAY_CIDR"));
  }
  return {};
}

Status CheckReportedAddress(std::string_view address, std::string_view range) {
  std::string_view host = address.substr(0, address.find('/'));
  auto a = parseAddr(host);
  if (!a) return fail(wrap(a.error(), "the address {} is not an address", quote(address)));
  auto r = parsePrefix(range);
  if (!r) return fail(wrap(r.error(), "the overlay range {} is not a range", quote(range)));
  if (!r->contains(*a)) {
    return fail(errorf("the address {} is outside the vesk's overlay range {} ({})", quote(address), r->text(),
                       "VESK_OVERLAY_CIDR"));
  }
  return {};
}

Result<std::string> Suffix() {
  VESK_ASSIGN_OR_RETURN(std::string v, envfile::Value("VESK_INTERNAL_SUFFIX"));
  std::string_view s = trimSpace(v);
  if (!s.empty() && s.front() == '.') s.remove_prefix(1);
  if (s.empty()) return std::string("internal");
  return std::string(s);
}

Result<std::string> RangeSetting() {
  VESK_ASSIGN_OR_RETURN(std::string v, envfile::Value("VESK_OVERLAY_CIDR"));
  std::string range(trimSpace(v));
  if (range.empty()) range = "10.42.0.0/16";
  VESK_TRY(CheckRange(range));
  return range;
}

Result<Graph> Compute(const std::vector<Node>& nodes, std::string_view range, overlay::LeftOff* leftOff) {
  std::vector<const Node*> candidates;
  const Node* hub = nullptr;
  for (const auto& n : nodes) {
    if (n.Key.empty() || n.Address.empty()) continue;
    candidates.push_back(&n);
    if (n.Hub) hub = &n;
  }
  Graph graph;
  if (candidates.empty()) return graph;
  if (!hub) return fail(ErrNoHub);
  if (blank(hub->Endpoint)) {
    return fail(
        errorf("{} is the hub and has no endpoint, so nothing can dial it. The hub is the one node that must "
               "be reachable from wherever the others are",
               hub->Name));
  }
  VESK_TRY(CheckRange(range));
  const IPPrefix prefix = *parsePrefix(range);
  // A node whose values cannot be used is left off; the others are peered without it.
  overlay::LeftOff off;
  std::vector<const Node*> usable;
  for (const Node* n : candidates) {
    if (Status s = checkNode(*n, prefix); !s) {
      off[n->Name] = s.error().text();
    } else {
      usable.push_back(n);
    }
  }
  if (auto h = off.find(hub->Name); h != off.end()) {
    // Without its hub, no node has a path to any other.
    const std::string why = fmt::format("its hub {} is left off the private network: {}", hub->Name, h->second);
    for (const Node* n : usable) off[n->Name] = why;
    usable.clear();
  }
  if (leftOff) *leftOff = off;

  for (const Node* s : usable) {
    std::vector<Peer> peers;
    const bool isHub = s == hub;
    const bool hubIsHere = !isHub && !s->Site.empty() && s->Site == hub->Site;
    for (const Node* o : usable) {
      if (o == s || (hubIsHere && o == hub)) continue;
      if (s->Site.empty() || s->Site != o->Site) continue;
      if (blank(s->Endpoint) && blank(o->Endpoint)) continue;
      peers.push_back(Peer{o->Name, o->Key, o->Endpoint, o->Address + "/32", blank(s->Endpoint), "at the same site"});
    }
    if (isHub) {
      for (const Node* o : usable) {
        if (o == s) continue;
        if (!s->Site.empty() && o->Site == s->Site) continue;
        peers.push_back(Peer{o->Name, o->Key, o->Endpoint, o->Address + "/32", false, "routes through this hub"});
      }
      for (const auto& c : s->Carried) {
        if (!usableCarried(c)) continue;
        bool isNode = std::any_of(usable.begin(), usable.end(), [&](const Node* u) { return u->Key == c.Key; });
        if (isNode) continue;
        peers.push_back(Peer{"a peer of the tunnel (" + shortKey(c.Key) + ")", c.Key, "", HostPrefix(c.Address), false,
                             "carried from the tunnel this hub took over — a peer of the tunnel, not yet a node of "
                             "the vesk"});
      }
    } else {
      peers.push_back(Peer{hub->Name, hub->Key, hub->Endpoint, std::string(range), blank(s->Endpoint),
                           hubIsHere ? "the hub, which is also at this site — everything goes here"
                                     : "the hub — everything not at this site"});
    }
    std::stable_sort(peers.begin(), peers.end(), [](const Peer& a, const Peer& b) { return a.Name < b.Name; });
    graph[s->Name] = std::move(peers);
  }
  return graph;
}

std::string config(const std::vector<Peer>& peers, std::string_view keyPath, const Node& node) {
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  const std::string path = sameLine(keyPath.empty() ? DefaultKeyPath : keyPath);
  line("# Generated by the vesk. Do not edit — this file is replaced whenever the");
  line("# peer graph changes, and an edit would survive until the next change and");
  line("# then vanish, which is worse than not being applied at all.");
  line("#");
  std::string head = "# node " + sameLine(node.Name);
  if (!node.Site.empty()) head += ", at " + sameLine(node.Site);
  if (blank(node.Endpoint)) head += ", not dialable — it opens every path itself";
  line(head);
  line("");
  line("[Interface]");
  line("Address = " + sameLine(node.Address) + "/32");
  std::string_view listen = blank(node.Endpoint) ? std::string_view() : portText(node.Endpoint);
  if (!listen.empty()) {
    line("ListenPort = " + sameLine(listen));
  } else if (node.TakesOver && node.TakesOver->Port != 0) {
    line(fmt::format("ListenPort = {}", node.TakesOver->Port));
  }
  if (node.TakesOver && node.TakesOver->MTU != 0) line(fmt::format("MTU = {}", node.TakesOver->MTU));
  line(fmt::format("PostUp = wg set %i private-key {}", path));
  if (node.Hub) {
    line("PostUp = sysctl -q -w net.ipv4.ip_forward=1");
    line("PostDown = sysctl -q -w net.ipv4.ip_forward=0");
    for (const char* dir : {"-i", "-o"}) {
      line(
          fmt::format("PostUp = command -v iptables >/dev/null && iptables -I FORWARD 1 {} %i -j ACCEPT || true", dir));
    }
    for (const char* dir : {"-i", "-o"}) {
      line(
          fmt::format("PostDown = command -v iptables >/dev/null && iptables -D FORWARD {} %i -j ACCEPT || true", dir));
    }
  }
  for (const Peer& p : peers) {
    line("");
    line("# " + sameLine(p.Name) + " — " + sameLine(p.Why));
    line("[Peer]");
    line("PublicKey = " + sameLine(p.Key));
    line("AllowedIPs = " + sameLine(p.Allowed));
    if (!p.Endpoint.empty()) {
      line("Endpoint = " + sameLine(p.Endpoint));
    } else {
      line("# no endpoint: this peer cannot be dialled and opens the path itself");
    }
    if (p.Keepalive) line("PersistentKeepalive = 25");
  }
  return out;
}

Result<std::string> Declaration(const std::vector<Peer>& peers, std::string_view keyPath, const Node& node) {
  if (node.Address.empty()) {
    return fail(errorf("{} has no address on the overlay, so there is nothing to configure", node.Name));
  }
  // Names, keys and endpoints come from operators and machines: text that is not UTF-8 is
  // refused here rather than let the JSON writer throw.
  try {
    return declarationOf(peers, keyPath, node).dump();
  } catch (const json::exception&) {
    return fail(errorf("the overlay declaration of {} holds text that is not UTF-8", quote(node.Name)));
  }
}

Generator::Generator(std::vector<Node> nodes, overlay::Graph graph, std::string keyPath, overlay::LeftOff leftOff)
    : nodes_(std::move(nodes)), graph_(std::move(graph)), keyPath_(std::move(keyPath)), leftOff_(std::move(leftOff)) {}

const Node* Generator::find(std::string_view name) const {
  for (const auto& n : nodes_) {
    if (n.Name == name) return &n;
  }
  return nullptr;
}

Result<catalogue::Generated> Generator::Resources(std::string_view node) const {
  catalogue::Generated out;
  if (auto off = leftOff_.find(std::string(node)); off != leftOff_.end()) {
    return fail(
        errorf("{} is left off the private network, and is sent nothing until that is mended, so that it "
               "keeps the network it has: {}",
               node, off->second));
  }
  auto peers = graph_.find(std::string(node));
  const Node* n = find(node);
  if (peers == graph_.end() || !n) return out;
  if (n->Address.empty()) {
    return fail(errorf("{} has no address on the overlay, so there is nothing to configure", n->Name));
  }
  json doc = declarationOf(peers->second, keyPath_, *n);
  for (auto& r : doc["resources"]) out.Resources.emplace_back(std::move(r));
  if (!registry_.empty()) {
    json trust = {{"insecure-registries", json::array({registry_})}};
    out.Resources.emplace_back(json{{"id", "registry-trust"},
                                    {"type", "file"},
                                    {"path", "/etc/docker/daemon.json"},
                                    {"mode", "0644"},
                                    {"merge", "json"},
                                    {"into", "json"},
                                    {"content", trust.dump(2) + "\n"}});
    out.Resources.emplace_back(json{{"id", "registry-trust-reload"},
                                    {"type", "service"},
                                    {"unit", "docker.service"},
                                    {"state", "running"},
                                    {"reload-on", json::array({"registry-trust"})}});
  }
  out.Present = true;
  return out;
}

Result<std::vector<catalogue::Listening>> Generator::Listens(std::string_view node) const {
  const Node* n = find(node);
  if (!n || blank(n->Endpoint) || leftOff_.contains(n->Name)) return std::vector<catalogue::Listening>{};
  auto colon = n->Endpoint.rfind(':');
  if (colon == std::string::npos || colon + 1 == n->Endpoint.size()) {
    return fail(
        errorf("{} is reachable at {} and no port can be read from it, so what it must accept the private "
               "network on is unknown",
               n->Name, quote(n->Endpoint)));
  }
  std::string_view text = std::string_view(n->Endpoint).substr(colon + 1);
  auto port = decimalPort(text);
  if (!port)
    return fail(errorf("{} is reachable at {}, and {} is not a port", n->Name, quote(n->Endpoint), quote(text)));
  catalogue::Listening l;
  l.Port = *port;
  l.Protocol = "udp";
  l.From = "anywhere";
  l.Why = "the private network — a node at another site has no other way in";
  return std::vector<catalogue::Listening>{l};
}

Result<Generator> From(std::vector<Node> nodes, std::string_view range, std::string keyPath) {
  overlay::LeftOff off;
  VESK_ASSIGN_OR_RETURN(auto graph, Compute(nodes, range, &off));
  return Generator(std::move(nodes), std::move(graph), std::move(keyPath), std::move(off));
}

}  // namespace vesk::overlay
