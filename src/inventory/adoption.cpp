/*
 * Keeps a node's adoption state in its node row and the modules taken over in the taken table. A
 * report comes in as structs, is stored by RecordAdoption as JSON text through heldJSON and
 * reachJSON, and comes back through readHeld and readReach in AdoptionOf. Take and Converge each
 * run in a transaction that locks the node row first, so the adopted flag cannot change between
 * their check and their writes. Converge also clears the report columns that RecordAdoption fills.
 */
#include "inventory/adoption.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "inventory/epoch.h"
#include "inventory/lookup.h"
#include "inventory/modules.h"
#include "inventory/nodes.h"
#include "store/store.h"

namespace vesk::inventory {

namespace {

using nlohmann::json;

// A missing key and a JSON null both read as empty. A value of another type comes back as its JSON
// text, so the number 8080 reads as "8080" instead of failing.
std::string textOf(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

int64_t numberOf(const json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Optional members are written only when they are set, and readHeld gives the same empty values
// back for a missing key. An empty list is stored as "[]".
Result<std::string> heldJSON(const std::vector<adoption::Held>& held) {
  json list = json::array();
  for (const auto& h : held) {
    json o = {{"id", h.ID}, {"module", h.Module}, {"kind", h.Kind}, {"target", h.Target}};
    if (h.Since) o["since"] = formatTimeUTC(*h.Since);
    if (!h.Changed.empty()) o["changed"] = h.Changed;
    if (!h.Kept.empty()) o["kept"] = h.Kept;
    list.push_back(std::move(o));
  }
  // dump throws on a string that is not valid UTF-8. The exception is turned into an error here,
  // because callers expect failures in the Result.
  try {
    return list.dump();
  } catch (const json::exception&) {
    return fail("a node reported what it holds in text that is not UTF-8");
  }
}

// The keys by, published and container-port are left out at their default values. An entry with
// ContainerPort 0 is stored without that key, and readReach's numberOf makes it 0 again.
Result<std::string> reachJSON(const std::vector<adoption::Reach>& reachable) {
  json list = json::array();
  for (const auto& r : reachable) {
    json o = {{"protocol", r.Protocol}, {"address", r.Address}, {"port", r.Port}};
    if (!r.By.empty()) o["by"] = r.By;
    if (r.Published) o["published"] = true;
    if (r.ContainerPort != 0) o["container-port"] = r.ContainerPort;
    list.push_back(std::move(o));
  }
  try {
    return list.dump();
  } catch (const json::exception&) {
    return fail("a node reported what is reachable on it in text that is not UTF-8");
  }
}

// Empty text is an empty list, not an error. One entry that is not an object fails the whole list,
// so a caller never gets part of a report as if it were complete.
Result<std::vector<adoption::Held>> readHeld(const std::string& text) {
  std::vector<adoption::Held> out;
  if (text.empty()) return out;
  // With exceptions turned off, text that does not parse gives a discarded value. That is not an
  // array either, so the next check covers both cases.
  json doc = json::parse(text, nullptr, false);
  if (!doc.is_array()) return fail("what the node reported it holds cannot be read");
  for (const json& e : doc) {
    if (!e.is_object()) return fail("what the node reported it holds cannot be read");
    adoption::Held h;
    h.ID = textOf(e, "id");
    h.Module = textOf(e, "module");
    h.Kind = textOf(e, "kind");
    h.Target = textOf(e, "target");
    if (auto since = textOf(e, "since"); !since.empty()) {
      // A time that cannot be parsed leaves Since unset; the rest of the entry is still used.
      if (auto t = parseTime(since)) h.Since = *t;
    }
    h.Changed = textOf(e, "changed");
    h.Kept = textOf(e, "kept");
    out.push_back(std::move(h));
  }
  return out;
}

Result<std::vector<adoption::Reach>> readReach(const std::string& text) {
  std::vector<adoption::Reach> out;
  if (text.empty()) return out;
  json doc = json::parse(text, nullptr, false);
  if (!doc.is_array()) return fail("what the node reported reachable on it cannot be read");
  for (const json& e : doc) {
    if (!e.is_object()) return fail("what the node reported reachable on it cannot be read");
    adoption::Reach r;
    r.Protocol = textOf(e, "protocol");
    r.Address = textOf(e, "address");
    r.Port = numberOf(e, "port");
    r.By = textOf(e, "by");
    auto p = e.find("published");
    // Only a JSON true counts as published; a missing key or the string "true" reads as false.
    r.Published = p != e.end() && p->is_boolean() && p->get<bool>();
    r.ContainerPort = numberOf(e, "container-port");
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

Status SetAdopted(const Context& ctx, Inventory& inv, const std::string& name, bool adopted) {
  // The name is resolved first so that a missing node is reported. The updates below cannot tell,
  // since matching no row also means the node is in the wanted state already.
  VESK_ASSIGN_OR_RETURN(std::string id, detail::nodeID(ctx, inv.store(), name));
  if (adopted) {
    // The "not adopted" condition keeps the first adopted_since when this is called twice.
    VESK_TRY(
        inv.store().q(ctx, "update node set adopted = true, adopted_since = now() where id = $1 and not adopted", id));
  } else {
    VESK_TRY(inv.store().q(
        ctx, "update node set adopted = false, adopted_since = null, converged_at = now() where id = $1 and adopted",
        id));
  }
  return {};
}

Status Take(const Context& ctx, Inventory& inv, const std::string& node, const std::string& module) {
  return inv.store().tx(ctx, [&](store::Conn& c) -> Status {
    // The share lock lets several Takes run side by side but holds off Converge, which wants the
    // row for update, until this transaction ends.
    VESK_ASSIGN_OR_RETURN(store::Rows n, c.q(ctx, "select id, adopted from node where name = $1 for share", node));
    if (n.empty()) return fail(wrapAfter(ErrNoSuchNode, node));
    const std::string id = n.text(0, 0);
    // The module is looked up before the adopted flag is judged, so an unknown module name is
    // reported as such even on a converged node.
    VESK_ASSIGN_OR_RETURN(store::Rows m, c.q(ctx, "select 1 from module where name = $1", module));
    if (m.empty()) return fail(wrapAfter(ErrNoSuchModule, module));
    if (!n.boolean(0, 1)) return fail(wrapAfter(ErrNotAdopted, node));
    // The share lock keeps the assignment row from being deleted before the insert below commits.
    VESK_ASSIGN_OR_RETURN(store::Rows a,
                          c.q(ctx, "select 1 from assignment where node = $1 and module = $2 for share", id, module));
    if (a.empty())
      return fail(wrapAfter(ErrNotAssigned, fmt::format("{} is not on {}; assign it first", module, node)));
    VESK_TRY(c.q(ctx, "insert into taken (node, module) values ($1, $2) on conflict do nothing", id, module));
    return {};
  });
}

Result<std::vector<std::string>> Converge(const Context& ctx, Inventory& inv, const std::string& node) {
  return inv.store().inTx<std::vector<std::string>>(ctx, [&](store::Conn& c) -> Result<std::vector<std::string>> {
    // The update lock waits for running Takes to finish and keeps new ones, and a second Converge,
    // out until this commits.
    VESK_ASSIGN_OR_RETURN(store::Rows n, c.q(ctx, "select id, adopted from node where name = $1 for update", node));
    if (n.empty()) return fail(wrapAfter(ErrNoSuchNode, node));
    if (!n.boolean(0, 1)) return fail(errorf("{} is converged already", node));
    const std::string id = n.text(0, 0);
    // Returning lists only the rows this statement inserted. With a and b assigned and a taken
    // earlier, the result is just b.
    VESK_ASSIGN_OR_RETURN(store::Rows took, c.q(ctx,
                                                "insert into taken (node, module) "
                                                "select node, module from assignment where node = $1 "
                                                "on conflict do nothing returning module",
                                                id));
    std::vector<std::string> out;
    for (int i = 0; i < took.size(); ++i) out.push_back(took.text(i, 0));
    // The database promises no order for returned rows, so they are sorted here, by bytes as in
    // Taken.
    std::sort(out.begin(), out.end());
    VESK_TRY(c.q(ctx,
                 "update node set adopted = false, adopted_since = null, converged_at = now(), held = null, "
                 "reachable = null, firewall = null, adoption_reported = null where id = $1",
                 id));
    return out;
  });
}

Result<std::vector<std::string>> Taken(const Context& ctx, Inventory& inv, const std::string& node) {
  VESK_ASSIGN_OR_RETURN(std::string id, detail::nodeID(ctx, inv.store(), node));
  VESK_ASSIGN_OR_RETURN(
      store::Rows r, inv.store().q(ctx, "select module from taken where node = $1 order by module collate \"C\"", id));
  std::vector<std::string> out;
  for (int i = 0; i < r.size(); ++i) out.push_back(r.text(i, 0));
  return out;
}

Status RecordAdoption(const Context& ctx, Inventory& inv, const std::string& nodeID,
                      const std::vector<adoption::Held>& held, const std::string& firewall,
                      const std::vector<adoption::Reach>& reachable) {
  // Both lists are turned into text before anything is written, so a report that cannot be encoded
  // leaves the previous one in place.
  VESK_ASSIGN_OR_RETURN(std::string heldText, heldJSON(held));
  VESK_ASSIGN_OR_RETURN(std::string reachText, reachJSON(reachable));
  store::Param fw = firewall.empty() ? store::Param() : store::Param(firewall);
  VESK_ASSIGN_OR_RETURN(store::Rows r, inv.store().q(ctx,
                                                     "update node set held = $2::jsonb, firewall = $3, "
                                                     "reachable = $4::jsonb, adoption_reported = now(), "
                                                     "last_seen = now() where id = $1",
                                                     nodeID, heldText, fw, reachText));
  // The update doubles as the check that the node exists: no row changed means no node has this
  // id.
  if (r.affected() == 0) return fail(wrapAfter(ErrNoSuchNode, nodeID));
  return {};
}

Result<Adoption> AdoptionOf(const Context& ctx, Inventory& inv, const std::string& name) {
  // One statement reads all four columns, so the parts belong to the same report. The column
  // positions 0 to 3 are used below.
  VESK_ASSIGN_OR_RETURN(store::Rows r, inv.store().q(ctx,
                                                     "select held::text, firewall, reachable::text, "
                                                     "extract(epoch from adoption_reported)::text "
                                                     "from node where name = $1",
                                                     name));
  if (r.empty()) return fail(wrapAfter(ErrNoSuchNode, name));
  Adoption a;
  VESK_ASSIGN_OR_RETURN(a.Held, readHeld(r.text(0, 0)));
  a.Firewall = r.text(0, 1);
  VESK_ASSIGN_OR_RETURN(a.Reachable, readReach(r.text(0, 2)));
  a.At = detail::epochAt(r, 0, 3);
  return a;
}

}  // namespace vesk::inventory
