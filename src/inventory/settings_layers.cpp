/*
 * Stores one JSON layer of settings per module for the whole vesk and one per module and node, and
 * guards the machine ports that node layers give out. SetSettings turns the values into text, has
 * givenIn read and check their ports, and for a node locks its row, compares the ports with those
 * of other holders, writes the layer and drops the port assignments it overrides. SettingsFor
 * reads the layers back in the order they apply. The port readers share portsIn, which skips
 * malformed entries, so refusals are left to givenIn and refuseCollisions.
 */
#include "inventory/settings_layers.h"

#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "inventory/lookup.h"
#include "inventory/modules.h"
#include "inventory/nodes.h"
#include "inventory/ports.h"

namespace vesk::inventory {

using detail::layerValues;

namespace {

using json = nlohmann::json;

constexpr std::string_view kPorts = "ports";

// The whole text must be one decimal integer: "8080" gives 8080, while "80a", " 80", "+80", the
// empty string and a number too large for 64 bits give nothing. Comparing the end pointer is what
// catches trailing characters, since from_chars stops at them without an error.
std::optional<int64_t> integerKey(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The pairs of a layer's "ports" member, wanted port → machine port, with nothing refused.
std::map<int64_t, int64_t> portsIn(const catalogue::Values& layer) {
  std::map<int64_t, int64_t> out;
  auto it = layer.find(std::string(kPorts));
  // A layer without ports is an ordinary case and gives an empty map, which callers read as no
  // port given.
  if (it == layer.end() || !it->second->is_object()) return out;
  for (const auto& [key, value] : it->second->items()) {
    auto wanted = integerKey(key);
    if (!wanted || !value.is_number()) continue;
    int64_t machine = 0;
    if (value.is_number_float()) {
      // Converting a double beyond the integers' range is undefined: such a number is no port.
      double d = value.get<double>();
      // The bound is half open because -2^63 fits an int64_t and 2^63 is one too many. Within it
      // the cast drops the fraction, so 8080.0 and 8080.7 both become 8080.
      constexpr double limit = 9223372036854775808.0;  // 2^63
      if (!(d >= -limit && d < limit)) continue;
      machine = static_cast<int64_t>(d);
    } else {
      machine = value.get<int64_t>();
    }
    // Two spellings of one port, such as "80" and "080", share an entry here, and the one read
    // later stays.
    out[*wanted] = machine;
  }
  return out;
}

std::string layerJSON(const catalogue::Values& values) {
  json doc = json::object();
  for (const auto& [k, v] : values) doc[k] = v.get();
  // Text that is not UTF-8 is stored with U+FFFD in place of what cannot be read, never thrown.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A violation of this foreign key means the module named has no row, so it becomes
// ErrNoSuchModule. Other errors pass through unchanged.
Error storeError(const Error& err, const std::string& module) {
  if (store::constraintOf(err) == "settings_module_fkey") return wrapAfter(ErrNoSuchModule, module);
  return err;
}

// Refuses a node layer whose given ports another holder on the node has (see SetSettings).
Status refuseCollisions(const Context& ctx, store::Conn& c, const std::string& nodeID, const std::string& node,
                        const std::string& module, const std::map<int64_t, int64_t>& given) {
  struct Holder {
    std::string module;
    int64_t wanted = 0;
  };
  // Machine port → who has it on this node. Assignments go in first and the stored layers after
  // them, so where both name a port the layer's entry is the one compared.
  std::map<int64_t, Holder> holders;
  VESK_ASSIGN_OR_RETURN(store::Rows assigned, c.q(ctx,
                                                  "select module, wanted, machine from port_assignment where node = $1 "
                                                  "order by module collate \"C\", wanted",
                                                  nodeID));
  for (int i = 0; i < assigned.size(); ++i) {
    VESK_ASSIGN_OR_RETURN(int64_t wanted, assigned.integer(i, 1));
    VESK_ASSIGN_OR_RETURN(int64_t machine, assigned.integer(i, 2));
    holders[machine] = {assigned.text(i, 0), wanted};
  }
  // The module's own stored layer is left out because the new one replaces it, but its own
  // assignments were included above.
  VESK_ASSIGN_OR_RETURN(store::Rows layers, c.q(ctx,
                                                "select module, \"values\"::text from settings "
                                                "where node = $1 and module <> $2 order by module collate \"C\"",
                                                nodeID, module));
  for (int i = 0; i < layers.size(); ++i) {
    VESK_ASSIGN_OR_RETURN(catalogue::Values values, layerValues(layers.text(i, 1)));
    for (const auto& [wanted, machine] : portsIn(values)) holders[machine] = {layers.text(i, 0), wanted};
  }
  for (const auto& [wanted, machine] : given) {
    auto it = holders.find(machine);
    if (it == holders.end()) continue;
    const Holder& h = it->second;
    // The module may keep a port for the same wanted port, or move it between its wanted ports if
    // the layer moves the old one too. With 80 → 8080 assigned, giving just 443 → 8080 is refused,
    // since 80 would still hold it; giving 80 → 9000 and 443 → 8080 together passes.
    if (h.module == module && (h.wanted == wanted || given.contains(h.wanted))) continue;
    return fail(
        wrapAfter(ErrPortTaken, fmt::format("{} cannot be given {} on {} for its {} — {} already has it for its {}",
                                            module, machine, node, wanted, h.module, h.wanted)));
  }
  return {};
}

}  // namespace

namespace detail {

// Both failures speak of the layer as stored, because the text comes from the database and not
// from the caller's input.
Result<catalogue::Values> layerValues(const std::string& raw) {
  auto doc = catalogue::Json::Parse(raw);
  if (!doc) return fail(wrap(doc.error(), "a settings layer as stored cannot be read"));
  if (!(*doc)->is_object()) return fail("a settings layer as stored is not a JSON object");
  catalogue::Values out;
  for (const auto& [k, v] : (*doc)->items()) out.emplace(k, catalogue::Json(v));
  return out;
}

// Used on what is already stored, so port 22 or a doubled machine port is returned as it stands,
// not reported.
Result<std::map<int64_t, int64_t>> storedPorts(const std::string& raw) {
  VESK_ASSIGN_OR_RETURN(catalogue::Values values, layerValues(raw));
  return portsIn(values);
}

}  // namespace detail

Result<std::map<int64_t, int64_t>> givenIn(const std::string& module, const catalogue::Values& layer) {
  std::map<int64_t, int64_t> out;
  std::map<int64_t, int64_t> holderOf;  // machine port → the first wanted port given it
  for (const auto& [wanted, machine] : portsIn(layer)) {
    if (machine == 22)
      return fail(errorf("{} cannot be given port {} for its {}: that is ssh's, the one port a machine may never lose",
                         module, machine, wanted));
    // The map is walked by ascending wanted port, so `it->second` is the smaller of the two: 80 →
    // 9000 and 443 → 9000 is reported as 80, then 443.
    if (auto it = holderOf.find(machine); it != holderOf.end())
      return fail(errorf("{} gives machine port {} to both its {} and its {}; a machine port has one holder", module,
                         machine, it->second, wanted));
    holderOf[machine] = wanted;
    out[wanted] = machine;
  }
  return out;
}

Status SetSettings(const Context& ctx, Inventory& inv, const std::string& node, const std::string& module,
                   const catalogue::Values& values) {
  std::string doc = layerJSON(values);
  // Ports are checked before the database is touched, so a layer refused here leaves nothing half
  // done.
  VESK_ASSIGN_OR_RETURN(auto given, givenIn(module, values));
  if (node.empty()) {
    if (!given.empty())
      return fail(
          errorf("{}: {} is given per node — a port is a fact about one machine; set it with --node", module, kPorts));
    // A unique index treats nulls as distinct, so rows without a node need a conflict target of
    // their own, limited to `node is null`. With it a second write replaces the first layer
    // instead of adding another.
    auto r = inv.store().q(ctx,
                           "insert into settings (node, module, \"values\") values (null, $1, $2::jsonb) "
                           "on conflict (module) where node is null do update set \"values\" = excluded.\"values\", "
                           "set_at = now()",
                           module, doc);
    if (!r) return fail(storeError(r.error(), module));
    return {};
  }
  return inv.store().tx(ctx, [&](store::Conn& c) -> Status {
    // The node's row is held to the end, so two layers written for one node at once cannot both
    // pass the check below with the same port.
    VESK_ASSIGN_OR_RETURN(store::Rows n, c.q(ctx, "select id from node where name = $1 for update", node));
    if (n.empty()) return fail(wrapAfter(ErrNoSuchNode, node));
    std::string id = n.text(0, 0);
    // This must come after the row lock and before the write. A layer that gives no ports cannot
    // collide and skips the reads.
    if (!given.empty()) VESK_TRY(refuseCollisions(ctx, c, id, node, module, given));
    auto r = c.q(ctx,
                 "insert into settings (node, module, \"values\") values ($1, $2, $3::jsonb) "
                 "on conflict (node, module) where node is not null do update set \"values\" = excluded.\"values\", "
                 "set_at = now()",
                 id, module, doc);
    if (!r) return fail(storeError(r.error(), module));
    // The wanted ports are written as a PostgreSQL array literal: 80 and 443 become "{80,443}". A
    // size above 1 means something already follows the brace, so a comma is due. Assignments for
    // wanted ports the layer does not give are kept.
    if (!given.empty()) {
      std::string wanted = "{";
      for (const auto& [w, m] : given) wanted += (wanted.size() > 1 ? "," : "") + std::to_string(w);
      wanted += "}";
      VESK_TRY(c.q(ctx, "delete from port_assignment where node = $1 and module = $2 and wanted = any($3::integer[])",
                   id, module, wanted));
    }
    return {};
  });
}

// Only the settings row is deleted; port assignments are not touched here.
Status ClearSettings(const Context& ctx, Inventory& inv, const std::string& node, const std::string& module) {
  if (node.empty()) {
    VESK_TRY(inv.store().q(ctx, "delete from settings where node is null and module = $1", module));
    return {};
  }
  // The name is resolved first so that an unknown node is an error, where a delete alone would
  // match nothing and look like success.
  VESK_ASSIGN_OR_RETURN(std::string id, detail::nodeID(ctx, inv.store(), node));
  VESK_TRY(inv.store().q(ctx, "delete from settings where node = $1 and module = $2", id, module));
  return {};
}

Result<std::vector<catalogue::Layer>> SettingsFor(const Context& ctx, Inventory& inv, const std::string& node,
                                                  const std::string& module) {
  VESK_ASSIGN_OR_RETURN(std::string id, detail::nodeID(ctx, inv.store(), node));
  // The null node sorts first, which puts the whole vesk's layer before the node's. Either may be
  // absent, so the result can be empty.
  VESK_ASSIGN_OR_RETURN(store::Rows r, inv.store().q(ctx,
                                                     "select node is null, \"values\"::text from settings "
                                                     "where module = $1 and (node is null or node = $2) "
                                                     "order by node nulls first",
                                                     module, id));
  std::vector<catalogue::Layer> out;
  for (int i = 0; i < r.size(); ++i) {
    VESK_ASSIGN_OR_RETURN(catalogue::Values values, layerValues(r.text(i, 1)));
    out.push_back({r.boolean(i, 0) ? std::string(catalogue::WholeVesk) : node, std::move(values)});
  }
  return out;
}

}  // namespace vesk::inventory
