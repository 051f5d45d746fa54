/*
 * Keeps the tunnels found on nodes, their peers, and the accounts of carrying them. A tunnel is
 * stored as JSON on its node's row without its peers, which have rows of their own in tunnel_peer;
 * TunnelOf puts the two together again. RecordTunnel and Rekey both validate through checked
 * before opening a transaction and then write through recordIn, which relies on that validation. A
 * tunnel counts as taken over when its node's overlay_key equals the tunnel's public key, and
 * Tunnels and CarriedPeers select on that condition.
 */
#include "inventory/tunnels.h"

#include <nlohmann/json.hpp>

#include "base/ip.h"
#include "inventory/lookup.h"
#include "inventory/nodes.h"
#include "store/store.h"

namespace vesk::inventory {

namespace {

using nlohmann::json;

// A missing key and a value of another type both read as empty, so the readers below do not fail
// on a single odd field.
std::string textOf(const json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t numberOf(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number()) return 0;
  if (it->is_number_float()) {
    double d = it->get<double>();
    // The limits lie just inside the range of int64_t (about 9.223e18), since casting a double
    // beyond it is undefined. 7.9 becomes 7, and 1e19 becomes 0, the same as a missing number.
    return d >= -9.2e18 && d <= 9.2e18 ? static_cast<int64_t>(d) : 0;
  }
  return it->get<int64_t>();
}

// A time that cannot be parsed is treated as absent, so it does not make the rest of the document
// unreadable.
std::optional<TimePoint> timeOf(const json& doc, const char* key) {
  std::string t = textOf(doc, key);
  if (t.empty()) return std::nullopt;
  auto parsed = parseTime(t);
  if (!parsed) return std::nullopt;
  return *parsed;
}

Result<json> parseObject(std::string_view text, std::string_view what) {
  // With exceptions turned off, a parse error comes back as a discarded value, which the next line
  // turns into an ordinary error.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail(errorf("{} as stored cannot be read", what));
  return doc;
}

// A dump that cannot throw: text that is not UTF-8 is written with replacement characters.
std::string dumped(const json& doc) { return doc.dump(-1, ' ', false, json::error_handler_t::replace); }

// "abcdefgh…" for a key longer than eight characters.
std::string shortKey(std::string_view key) {
  // Used in error messages, where the start of a key is enough to recognise a peer.
  if (key.size() <= 8) return std::string(key);
  return std::string(key.substr(0, 8)) + "…";
}

// The peers a tunnel keeps, as (key, host address): checked as RecordTunnel says.
Result<std::vector<TunnelPeer>> checked(const Tunnel& t) {
  if (trimSpace(t.Interface).empty() || trimSpace(t.PublicKey).empty())
    return fail("a found tunnel names its interface and its public key, and this names neither");
  // The range is parsed only to refuse text that is not one; the peers are tested against the
  // prefix of the tunnel's own address.
  auto range = parsePrefix(t.Range);
  if (!range) return fail(wrap(range.error(), "the found tunnel's range {} is not a range", quote(t.Range)));
  auto own = parsePrefix(t.Address);
  if (!own)
    return fail(wrap(own.error(), "the found tunnel's address {} is not an address with a prefix", quote(t.Address)));
  std::vector<TunnelPeer> kept;
  for (const TunnelPeer& p : t.Peers) {
    std::optional<IPAddr> host;
    // A peer's address may be bare or a prefix. A prefix gives a host only when it is a single
    // address: a /32 is kept, a /24 is not.
    if (p.Address.find('/') != std::string::npos) {
      auto prefix = parsePrefix(p.Address);
      if (prefix && prefix->single()) host = prefix->addr;
    } else if (auto a = parseAddr(p.Address)) {
      host = *a;
    }
    // A peer without one host address is left out quietly, whereas one with a host outside the
    // tunnel's prefix refuses the whole tunnel.
    if (!host) continue;
    if (!own->contains(*host))
      return fail(errorf("the found tunnel's peer {} is routed at {}, outside the tunnel's {}", shortKey(p.PublicKey),
                         host->text(), t.Range));
    // The address is kept in the parser's own spelling and without a prefix length, not as the
    // caller wrote it.
    kept.push_back(TunnelPeer{p.PublicKey, host->text()});
  }
  return kept;
}

Error noSuchNode(std::string_view what) { return wrapAfter(ErrNoSuchNode, what); }

// RecordTunnel's writes, inside the caller's transaction.
Status recordIn(const Context& ctx, store::Conn& c, const std::string& nodeID, const Tunnel& tunnel,
                const std::vector<TunnelPeer>& peers) {
  // The tunnel's address becomes its hub's: it must not be another node's already.
  std::string host = parsePrefix(tunnel.Address)->addr.text();  // checked() read it
  // The node itself is excluded, so recording its tunnel again does not clash with the address it
  // already has.
  VESK_ASSIGN_OR_RETURN(
      store::Rows other,
      c.q(ctx, "select name from node where overlay_address = $2::inet and id <> $1::uuid", nodeID, host));
  if (!other.empty())
    return fail(errorf("the found tunnel's address {} is {}'s on the overlay, and one address is one machine's", host,
                       other.text(0, 0)));
  // Works on a copy because the stored document differs from the caller's: it has no peers and
  // carries the time of recording in place of whatever time came with it.
  Tunnel stored = tunnel;
  stored.Peers.clear();
  stored.At = std::chrono::system_clock::now();
  VESK_ASSIGN_OR_RETURN(
      store::Rows r, c.q(ctx, "update node set tunnel = $2::jsonb where id = $1", nodeID, TunnelJSON(stored, false)));
  // No row updated means no such node. Failing here comes before the peer rows are touched.
  if (r.affected() == 0) return fail(noSuchNode(nodeID));
  // The peers are replaced as a set: removing the old rows first makes those no longer found
  // disappear and lets the same ones be inserted again.
  VESK_TRY(c.q(ctx, "delete from tunnel_peer where node = $1", nodeID));
  for (const TunnelPeer& p : peers) {
    auto in = c.q(ctx, "insert into tunnel_peer (node, public_key, address) values ($1, $2, $3::inet)", nodeID,
                  p.PublicKey, p.Address);
    if (!in) return fail(wrap(in.error(), "recording the found tunnel's peer {}", shortKey(p.PublicKey)));
  }
  return {};
}

// host() drops the prefix length from the text, and ordering by the inet column sorts addresses by
// value, so one ending in .9 comes before one ending in .10.
Result<std::vector<TunnelPeer>> peersOf(const Context& ctx, store::Store& s, const std::string& nodeID) {
  VESK_ASSIGN_OR_RETURN(store::Rows r, s.q(ctx,
                                           "select public_key, host(address) from tunnel_peer where node = $1 "
                                           "order by address",
                                           nodeID));
  std::vector<TunnelPeer> out;
  for (int i = 0; i < r.size(); ++i) out.push_back(TunnelPeer{r.text(i, 0), r.text(i, 1)});
  return out;
}

}  // namespace

std::string TunnelJSON(const Tunnel& t, bool withPeers) {
  json doc = json::object();
  doc["interface"] = t.Interface;
  doc["unit"] = t.Unit;
  doc["config"] = t.Config;
  doc["port"] = t.Port;
  // An MTU of 0 stands for not known and is not written; ReadTunnel gets 0 back for the missing
  // key, so the value survives the round trip.
  if (t.MTU != 0) doc["mtu"] = t.MTU;
  doc["address"] = t.Address;
  doc["range"] = t.Range;
  doc["public_key"] = t.PublicKey;
  // recordIn passes false, because the peers it stores go to tunnel_peer.
  if (withPeers && !t.Peers.empty()) {
    json peers = json::array();
    for (const TunnelPeer& p : t.Peers) peers.push_back({{"public_key", p.PublicKey}, {"address", p.Address}});
    doc["peers"] = std::move(peers);
  }
  if (t.At) doc["at"] = formatTimeUTC(*t.At);
  return dumped(doc);
}

// Only text that is not a JSON object is an error. Fields that are absent or of the wrong type are
// left empty or 0, so callers that need them must check, as checked does.
Result<Tunnel> ReadTunnel(std::string_view text) {
  VESK_ASSIGN_OR_RETURN(json doc, parseObject(text, "a found tunnel"));
  Tunnel t;
  t.Interface = textOf(doc, "interface");
  t.Unit = textOf(doc, "unit");
  t.Config = textOf(doc, "config");
  t.Port = numberOf(doc, "port");
  t.MTU = numberOf(doc, "mtu");
  t.Address = textOf(doc, "address");
  t.Range = textOf(doc, "range");
  t.PublicKey = textOf(doc, "public_key");
  if (auto it = doc.find("peers"); it != doc.end() && it->is_array()) {
    for (const json& p : *it) {
      // Elements that are not objects are skipped, but an object lacking a key or an address still
      // becomes a peer with that part empty.
      if (p.is_object()) t.Peers.push_back(TunnelPeer{textOf(p, "public_key"), textOf(p, "address")});
    }
  }
  t.At = timeOf(doc, "at");
  return t;
}

// Here the peers are a count, not a list. Note, kept and time are written only when there is
// something to say, and ReadCarried reads their absence as empty.
std::string CarriedJSON(const Carried& c) {
  json doc = json::object();
  doc["interface"] = c.Interface;
  doc["port"] = c.Port;
  doc["range"] = c.Range;
  doc["peers"] = c.Peers;
  doc["state"] = c.State;
  if (!c.Note.empty()) doc["note"] = c.Note;
  if (!c.Kept.empty()) doc["kept"] = c.Kept;
  if (c.At) doc["at"] = formatTimeUTC(*c.At);
  return dumped(doc);
}

Result<Carried> ReadCarried(std::string_view text) {
  VESK_ASSIGN_OR_RETURN(json doc, parseObject(text, "an account of carrying a tunnel"));
  Carried c;
  c.Interface = textOf(doc, "interface");
  c.Port = numberOf(doc, "port");
  c.Range = textOf(doc, "range");
  c.Peers = numberOf(doc, "peers");
  c.State = textOf(doc, "state");
  c.Note = textOf(doc, "note");
  c.Kept = textOf(doc, "kept");
  c.At = timeOf(doc, "at");
  return c;
}

Status RecordTunnel(const Context& ctx, Inventory& inv, const std::string& nodeID, const Tunnel& tunnel) {
  // Validation needs no database, so a tunnel that fails it never opens a transaction.
  VESK_ASSIGN_OR_RETURN(auto peers, checked(tunnel));
  return inv.store().tx(ctx, [&](store::Conn& c) { return recordIn(ctx, c, nodeID, tunnel, peers); });
}

Result<Tunnel> TunnelOf(const Context& ctx, Inventory& inv, const std::string& name) {
  VESK_ASSIGN_OR_RETURN(store::Rows r, inv.store().q(ctx, "select id, tunnel::text from node where name = $1", name));
  if (r.empty()) return fail(noSuchNode(name));
  // The column is null until a tunnel is recorded, and that is kept apart from an unknown node,
  // which failed on the line before.
  if (r.isNull(0, 1)) return fail(wrapAfter(ErrNoTunnel, name));
  VESK_ASSIGN_OR_RETURN(Tunnel t, ReadTunnel(r.text(0, 1)));
  // The stored document has no peers, so they are filled in from the table, looked up by the id
  // selected along with it.
  VESK_ASSIGN_OR_RETURN(t.Peers, peersOf(ctx, inv.store(), r.text(0, 0)));
  return t;
}

// Looks for the hub that has a tunnel on record. TakenOver compares keys, and the coalesce makes a
// hub that has no overlay key yet count as not taken over.
Result<Adopted> AdoptedTunnel(const Context& ctx, Inventory& inv) {
  VESK_ASSIGN_OR_RETURN(store::Rows r,
                        inv.store().q(ctx,
                                      "select name, coalesce(overlay_key = tunnel->>'public_key', false) from node "
                                      "where is_hub and tunnel is not null"));
  Adopted out;
  // Having no such hub is not an error: the result is returned with its default values.
  if (r.empty()) return out;
  out.Hub = r.text(0, 0);
  out.TakenOver = r.boolean(0, 1);
  VESK_ASSIGN_OR_RETURN(out.Tunnel, TunnelOf(ctx, inv, out.Hub));
  return out;
}

// A node with a null overlay_key drops out too, because comparing null with the tunnel's key is
// not true.
Result<std::map<std::string, FoundTunnel>> Tunnels(const Context& ctx, Inventory& inv) {
  VESK_ASSIGN_OR_RETURN(store::Rows r, inv.store().q(ctx,
                                                     "select name, tunnel::text, adopted from node "
                                                     "where tunnel is not null and overlay_key = tunnel->>'public_key' "
                                                     "order by name collate \"C\""));
  std::map<std::string, FoundTunnel> out;
  for (int i = 0; i < r.size(); ++i) {
    VESK_ASSIGN_OR_RETURN(Tunnel t, ReadTunnel(r.text(i, 1)));
    // The peers are cleared so that a document that does contain some cannot pass for a peer list;
    // TunnelOf is the way to get them.
    t.Peers.clear();
    out.emplace(r.text(i, 0), FoundTunnel{std::move(t), r.boolean(i, 2)});
  }
  return out;
}

Result<std::vector<CarriedPeer>> CarriedPeers(const Context& ctx, Inventory& inv) {
  // Lists peers only while the hub runs on the tunnel's own key. A peer whose public key is some
  // node's overlay key has enrolled, and that node's name is given; the limit keeps the subquery
  // to one row, as a scalar subquery must be. Both names are empty when there is none.
  VESK_ASSIGN_OR_RETURN(store::Rows r,
                        inv.store().q(ctx,
                                      "select tp.public_key, host(tp.address), "
                                      "       coalesce((select e.name from node e where e.overlay_key = tp.public_key "
                                      "                  order by e.name collate \"C\" limit 1), ''), "
                                      "       coalesce(tp.named, '') "
                                      "  from tunnel_peer tp join node h on h.id = tp.node "
                                      " where h.is_hub and h.tunnel is not null "
                                      "   and h.overlay_key = h.tunnel->>'public_key' "
                                      " order by tp.address"));
  std::vector<CarriedPeer> out;
  for (int i = 0; i < r.size(); ++i) out.push_back(CarriedPeer{r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3)});
  return out;
}

Status NamePeer(const Context& ctx, Inventory& inv, const std::string& address, const std::string& name) {
  std::string at = address;
  // Brings the address to the parser's spelling, so that it can equal the text host() returns.
  // Text that does not parse is kept as it is and normally matches no peer below.
  if (auto a = parseAddr(trimSpace(address))) at = a->text();
  VESK_ASSIGN_OR_RETURN(auto peers, CarriedPeers(ctx, inv));
  const CarriedPeer* peer = nullptr;
  for (const CarriedPeer& p : peers) {
    if (p.Address == at) peer = &p;
  }
  // The peer itself is passed over, so giving it the name it already has is accepted. This runs
  // before the address is known to exist, so with a taken name and an unknown address it is the
  // name that is reported.
  for (const CarriedPeer& p : peers) {
    if (&p != peer && p.Named == name)
      return fail(errorf("the carried peer at {} is already named {} — one machine per name", p.Address, quote(name)));
  }
  if (peer == nullptr) return fail(errorf("no carried peer has the address {} — `overlay show` lists them", at));
  // Once a node has the peer's key, the node's name stands for the machine and no separate one is
  // taken.
  if (!peer->EnrolledAs.empty())
    return fail(errorf("the peer at {} enrolled as {} — its name is the node's now", at, quote(peer->EnrolledAs)));
  VESK_ASSIGN_OR_RETURN(store::Rows node, inv.store().q(ctx, "select 1 from node where name = $1", name));
  if (!node.empty())
    return fail(errorf("{} is a node of this vesk — a carried peer cannot be named after one", quote(name)));
  VESK_ASSIGN_OR_RETURN(store::Rows r,
                        inv.store().q(ctx, "update tunnel_peer set named = $2 where host(address) = $1", at, name));
  // The list was read in an earlier statement, so the peer may have gone by the time of the
  // update.
  if (r.affected() == 0) return fail(errorf("no carried peer has the address {}", at));
  return {};
}

// Switches a node to the tunnel's key, provided its present key is still `previous`; an empty
// `previous` stands for a node without a key. Key, tunnel, peers and the hub's address change in
// one transaction.
Status Rekey(const Context& ctx, Inventory& inv, const std::string& nodeID, const std::string& previous,
             const std::string& key, const Tunnel& tunnel) {
  if (key != tunnel.PublicKey)
    return fail("a rekey takes a tunnel over with the tunnel's own key, and this names another");
  VESK_ASSIGN_OR_RETURN(auto peers, checked(tunnel));
  return inv.store().tx(ctx, [&](store::Conn& c) -> Status {
    VESK_ASSIGN_OR_RETURN(store::Rows n, c.q(ctx,
                                             "select coalesce(overlay_key, ''), is_hub from node where id = $1 "
                                             "for update",
                                             nodeID));
    if (n.empty()) return fail(noSuchNode(nodeID));
    // The row lock makes concurrent rekeys take turns. If two calls both expect K1 and the first
    // writes K2, the second then reads K2 and fails as stale instead of overwriting it.
    if (n.text(0, 0) != previous) return fail(ErrStaleRekey);
    bool hub = n.boolean(0, 1);
    VESK_ASSIGN_OR_RETURN(store::Rows k, c.q(ctx, "update node set overlay_key = $2 where id = $1", nodeID, key));
    if (k.affected() == 0) return fail(noSuchNode(nodeID));
    // Its check that no other node has the tunnel's address must come before the hub takes that
    // address below.
    VESK_TRY(recordIn(ctx, c, nodeID, tunnel, peers));
    // Only a hub takes the tunnel's address as its overlay address; another node keeps the one it
    // has.
    if (hub) {
      // checked() read the address already.
      std::string host = parsePrefix(tunnel.Address)->addr.text();
      VESK_ASSIGN_OR_RETURN(store::Rows a,
                            c.q(ctx, "update node set overlay_address = $2::inet where id = $1", nodeID, host));
      if (a.affected() == 0) return fail(noSuchNode(nodeID));
    }
    return {};
  });
}

// The time kept is that of recording; one set by the caller is overwritten in the copy. Each
// account replaces the one before it.
Status RecordCarriedTunnel(const Context& ctx, Inventory& inv, const std::string& nodeID, const Carried& carried) {
  Carried stored = carried;
  stored.At = std::chrono::system_clock::now();
  VESK_ASSIGN_OR_RETURN(store::Rows r, inv.store().q(ctx, "update node set tunnel_carried = $2::jsonb where id = $1",
                                                     nodeID, CarriedJSON(stored)));
  if (r.affected() == 0) return fail(noSuchNode(nodeID));
  return {};
}

Result<std::optional<Carried>> CarriedTunnelOf(const Context& ctx, Inventory& inv, const std::string& name) {
  VESK_ASSIGN_OR_RETURN(store::Rows r,
                        inv.store().q(ctx, "select tunnel_carried::text from node where name = $1", name));
  if (r.empty()) return fail(noSuchNode(name));
  // An empty optional means that the node exists and has no account yet; an unknown node was
  // already refused as an error.
  if (r.isNull(0, 0)) return std::optional<Carried>();
  VESK_ASSIGN_OR_RETURN(Carried c, ReadCarried(r.text(0, 0)));
  return std::optional<Carried>(std::move(c));
}

}  // namespace vesk::inventory
