#include "broker/principals.h"

#include <algorithm>
#include <set>

#include "base/text.h"

namespace vesk::broker {

namespace {

bool isSafeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

Error widens(std::string_view name) {
  return errorf("{} cannot be part of a subject: a permission is a subject pattern, and this would widen it",
                quote(name));
}

// A name from a manifest or a person's invokes joined into a subject: every dot-separated
// token of it must be safe, so that no "*", ">" or empty token can widen the subject.
Status literalTokens(std::string_view name) {
  if (name.empty()) return fail(widens(name));
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    std::string_view piece = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!safeSubject(piece)) return fail(widens(name));
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

Status literalSeat(const Seat& s) {
  VESK_TRY(literalTokens(s.Name));
  for (const auto& v : s.Accepts) VESK_TRY(literalTokens(v));
  for (const auto& v : s.Emits) VESK_TRY(literalTokens(v));
  for (const auto& v : s.Serves) VESK_TRY(literalTokens(v));
  return {};
}

std::string inboxOf(const std::string& part) { return "_INBOX." + part + ".>"; }

void sortList(std::vector<std::string>& v) { std::sort(v.begin(), v.end()); }

Status modulePermissions(const Principal& p, Permissions& out) {
  const std::string P = "vesk.mod." + p.Module;
  for (const auto& e : p.Emits) {
    VESK_TRY(literalTokens(e));
    out.Publish.push_back(P + ".event." + e);
  }
  for (const auto& t : p.Serves) {
    VESK_TRY(literalTokens(t));
    out.Subscribe.push_back(P + ".tool." + t);
  }
  for (const auto& c : p.Consumes) {
    VESK_ASSIGN_OR_RETURN(std::string subject, consumedSubject(c));
    out.Subscribe.push_back(std::move(subject));
  }
  for (const auto& s : p.Watches) {
    VESK_TRY(literalSeat(s));
    for (const auto& e : s.Emits) out.Subscribe.push_back("vesk.seat." + s.Name + ".event." + e);
  }
  for (const auto& s : p.Holds) {
    VESK_TRY(literalSeat(s));
    for (const auto& a : s.Accepts) out.Subscribe.push_back("vesk.seat." + s.Name + ".accept." + a);
    for (const auto& e : s.Emits) out.Publish.push_back("vesk.seat." + s.Name + ".event." + e);
    for (const auto& t : s.Serves) out.Subscribe.push_back("vesk.seat." + s.Name + ".tool." + t);
  }
  for (const auto& s : p.Uses) {
    VESK_TRY(literalSeat(s));
    for (const auto& a : s.Accepts) out.Publish.push_back("vesk.seat." + s.Name + ".accept." + a);
    for (const auto& t : s.Serves) out.Publish.push_back("vesk.seat." + s.Name + ".tool." + t);
  }
  return {};
}

std::size_t eventFilterCount(const std::vector<std::string>& subscribe) {
  std::set<std::string> filters;
  for (const auto& s : subscribe) {
    if (s.find(".event.") != std::string::npos) filters.insert(s);
  }
  return filters.size();
}

}  // namespace

const std::vector<std::string>& SeatsTheControllerUses() {
  static const std::vector<std::string> seats{"vesk-build-machine"};
  return seats;
}

const std::vector<std::string>& ControllerFollows() {
  static const std::vector<std::string> follows{"vesk.mod.vesk-catalog.event.upgraded",
                                                "vesk.mod.vesk-catalog.event.catching-up",
                                                "vesk.seat.vesk-build-machine.event.built"};
  return follows;
}

bool safeSubject(std::string_view name) { return !name.empty() && std::all_of(name.begin(), name.end(), isSafeChar); }

std::string ModuleDurable(const std::string& node, const std::string& module) { return node + "_" + module; }

std::string Principal::Username() const {
  if (Kind == kNode) return "node." + Node;
  if (Kind == kModule) return Node + "." + Module;
  if (Kind == kPerson) return "person." + Module;
  if (Kind == kEnrolment) return "enrol." + Node;
  if (Kind == kController) return "controller";
  return "";
}

Result<std::string> consumedSubject(std::string_view pattern) {
  if (pattern == "**") return std::string("vesk.mod.*.event.>");
  std::size_t dot = pattern.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == pattern.size()) {
    return fail(
        errorf("{} does not name an emitter and an event: a consumed event is <emitter>.<event>, or {} for every event",
               quote(pattern), quote("**")));
  }
  std::string_view emitter = pattern.substr(0, dot);
  std::string_view event = pattern.substr(dot + 1);
  if (emitter == "**") {
    return fail(errorf("{} stands for the rest of a name, so it cannot name the emitter", quote(emitter)));
  }
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t d = event.find('.', start);
    std::string_view piece = event.substr(start, d == std::string_view::npos ? std::string_view::npos : d - start);
    if (piece == "*") pieces.emplace_back("*");
    else if (piece == "**") pieces.emplace_back(">");
    else if (safeSubject(piece)) pieces.emplace_back(piece);
    else return fail(errorf("{} cannot be part of a subject: it would widen the permission", quote(piece)));
    if (d == std::string_view::npos) break;
    start = d + 1;
  }
  if (emitter != "*" && !safeSubject(emitter)) {
    return fail(errorf("{} cannot name an emitter: it would widen the permission", quote(emitter)));
  }
  return "vesk.mod." + std::string(emitter) + ".event." + joinWords(pieces, ".");
}

Result<Permissions> PermissionsFor(const Principal& p) {
  if (!p.Node.empty() && !safeSubject(p.Node)) return fail(widens(p.Node));
  if (!p.Module.empty() && !safeSubject(p.Module)) return fail(widens(p.Module));
  Permissions out;
  if (p.Kind == kNode) {
    out.Publish.push_back("vesk.control." + p.Node + ".>");
    out.Subscribe.push_back("vesk.node." + p.Node + ".declare");
  } else if (p.Kind == kModule) {
    VESK_TRY(modulePermissions(p, out));
  } else if (p.Kind == kPerson) {
    for (const auto& entry : p.Invokes) {
      if (entry == "*") {
        out.Publish.emplace_back("vesk.mod.*.tool.>");
        continue;
      }
      std::size_t dot = entry.find('.');
      if (dot == std::string::npos) {
        return fail(
            errorf("{} does not name a tool: a person invokes <module>.<tool>, or * for every one", quote(entry)));
      }
      std::string m = entry.substr(0, dot), t = entry.substr(dot + 1);
      if (!safeSubject(m) || !literalTokens(t)) return fail(widens(entry));
      out.Publish.push_back("vesk.mod." + m + ".tool." + t);
    }
  } else if (p.Kind == kEnrolment) {
    if (p.Node.empty()) {
      return fail(
          "an enrolment user names no node, so its inbox would be shared with every other enrolment: a token is "
          "issued for a node record, and that record's name is the token's id");
    }
    out.Publish.emplace_back("vesk.control.enrol");
    out.Subscribe.push_back(inboxOf("enrol." + p.Node));
  } else if (p.Kind == kController) {
    out.Publish = {"vesk.control.>", "vesk.node.>", "$JS.API.>"};
    for (const auto& s : SeatsTheControllerUses()) out.Publish.push_back("vesk.seat." + s + ".accept.>");
    out.Publish.emplace_back("$JS.ACK.EVENTS.controller.>");
    out.Publish.emplace_back("_INBOX.enrol.>");
    out.Subscribe = {"vesk.control.>", "$JS.API.>"};
    for (const auto& s : ControllerFollows()) out.Subscribe.push_back(s);
  }
  if (p.Kind == kPerson) out.Subscribe.push_back(inboxOf("person." + p.Module));
  if (p.Kind == kModule || p.Kind == kNode || p.Kind == kController) {
    out.Subscribe.push_back(inboxOf(p.Username()));
    if (p.Kind == kNode) {
      out.Publish.push_back("$JS.ACK.NODES." + p.Node + ".>");
    } else if (p.Kind == kModule) {
      const std::string durable = ModuleDurable(p.Node, p.Module);
      out.Publish.push_back("$JS.ACK.EVENTS." + durable + ".>");
      // A server that holds one filter per consumer gets one durable per filter, named the
      // durable, "_" and the filter's position: the module acknowledges on each of them.
      std::size_t filters = eventFilterCount(out.Subscribe);
      if (filters > 1) {
        for (std::size_t i = 1; i <= filters; ++i) {
          out.Publish.push_back(fmt::format("$JS.ACK.EVENTS.{}_{}.>", durable, i));
        }
      }
    } else {
      out.Publish.emplace_back("$JS.ACK.CONTROL.controller.>");
      // Its event consumer, split per filter on a server that keeps one filter per consumer.
      for (std::size_t i = 1; i <= ControllerFollows().size(); ++i) {
        out.Publish.push_back(fmt::format("$JS.ACK.EVENTS.controller_{}.>", i));
      }
    }
  }
  sortList(out.Publish);
  sortList(out.Subscribe);
  out.AllowResponses = (p.Kind == kModule && (!p.Serves.empty() || !p.Holds.empty())) || p.Kind == kController;
  return out;
}

Result<std::vector<std::string>> EventFilters(const Principal& p) {
  if (p.Kind != kModule || (p.Consumes.empty() && p.Watches.empty())) return std::vector<std::string>{};
  VESK_ASSIGN_OR_RETURN(Permissions perms, PermissionsFor(p));
  std::set<std::string> filters;
  for (const auto& s : perms.Subscribe) {
    if (s.find(".event.") != std::string::npos) filters.insert(s);
  }
  return std::vector<std::string>(filters.begin(), filters.end());
}

Result<std::vector<Principal>> Users(const Records& records) {
  std::vector<Principal> out;
  out.push_back(Principal{.Kind = kController});
  std::vector<std::string> nodes = records.Nodes;
  std::sort(nodes.begin(), nodes.end());
  for (const auto& node : nodes) {
    out.push_back(Principal{.Kind = kNode, .Node = node});
    auto it = records.Assigned.find(node);
    if (it == records.Assigned.end()) continue;
    for (const Declared& d : it->second) {
      out.push_back(Principal{.Kind = kModule,
                              .Node = node,
                              .Module = d.Module,
                              .Emits = d.Emits,
                              .Consumes = d.Consumes,
                              .Serves = d.Serves,
                              .Holds = d.Holds,
                              .Uses = d.Uses,
                              .Watches = d.Watches});
    }
  }
  std::vector<std::string> enrolling = records.Enrolling;
  std::sort(enrolling.begin(), enrolling.end());
  for (const auto& node : enrolling) out.push_back(Principal{.Kind = kEnrolment, .Node = node});
  for (const auto& [name, invokes] : records.People) {
    out.push_back(Principal{.Kind = kPerson, .Module = name, .Invokes = invokes});
  }
  std::map<std::string, std::string> kinds;
  for (const Principal& p : out) {
    std::string name = p.Username();
    if (name.empty() || name == ".") {
      return fail(errorf("a {} user has no name, so nothing could authenticate as it", p.Kind));
    }
    auto [it, fresh] = kinds.emplace(name, p.Kind);
    if (!fresh) {
      return fail(
          errorf("two users would be called {} (a {} and a {}): the server would read the file as one of them, "
                 "and which one depends on the order",
                 quote(name), it->second, p.Kind));
    }
  }
  return out;
}

std::pair<std::vector<Principal>, std::vector<std::string>> WithPasswords(
    std::vector<Principal> principals, const std::map<std::string, std::string>& hashes) {
  std::vector<Principal> kept;
  std::vector<std::string> missing;
  for (Principal& p : principals) {
    std::string name = p.Username();
    auto it = hashes.find(name);
    if (it == hashes.end() || it->second.empty()) {
      missing.push_back(std::move(name));
      continue;
    }
    p.PasswordHash = it->second;
    kept.push_back(std::move(p));
  }
  return {std::move(kept), std::move(missing)};
}

namespace {

// "allow: [...]" with each subject quoted, or a deny of everything for an empty list.
std::string rule(const std::vector<std::string>& subjects) {
  if (subjects.empty()) return fmt::format("deny: [{}]", quote(">"));
  std::vector<std::string> quoted;
  quoted.reserve(subjects.size());
  for (const auto& s : subjects) quoted.push_back(quote(s));
  return fmt::format("allow: [{}]", joinWords(quoted, ", "));
}

}  // namespace

Result<std::string> ComposeAccounts(std::vector<Principal> principals) {
  std::stable_sort(principals.begin(), principals.end(),
                   [](const Principal& a, const Principal& b) { return a.Username() < b.Username(); });
  std::string out =
      "# The vesk's users, composed by the controller. Do not edit: the next\n"
      "# composition overwrites it. Permissions are derived from what each module\n"
      "# declares and nothing else (ulvert/hq ADR 0043, design 29 §2).\n"
      "\n"
      "accounts {\n"
      "  VESK {\n"
      "    jetstream: enabled\n"
      "    users = [\n";
  for (const Principal& p : principals) {
    VESK_ASSIGN_OR_RETURN(Permissions perms, PermissionsFor(p));
    if (p.PasswordHash.empty()) {
      return fail(errorf("{} has no password hash: a user without one is a user anybody is", p.Username()));
    }
    out +=
        fmt::format("      {{ user: {}, password: {}, permissions: {{\n", quote(p.Username()), quote(p.PasswordHash));
    out += fmt::format("        publish: {{ {} }}\n", rule(perms.Publish));
    out += fmt::format("        subscribe: {{ {} }}\n", rule(perms.Subscribe));
    if (perms.AllowResponses) out += "        allow_responses: { max: 1, ttl: \"1m\" }\n";
    out += "      } }\n";
  }
  out += "    ]\n  }\n}\n";
  return out;
}

}  // namespace vesk::broker
