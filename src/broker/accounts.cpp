/*
 * Builds the regular expressions that say which broker names an account may configure, write and
 * read, and checks the names used for accounts. The patterns are anchored at both ends, and
 * literal parts pass through esc, so a dot in them matches only a dot. The permission builders do
 * not check their arguments themselves.
 */
#include "broker/accounts.h"

#include "base/text.h"

namespace vesk::broker {

bool safeName(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // A dash may not come first: "web-1" passes, while "-web" and "Web" do not.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && c == '-');
    if (!ok) return false;
  }
  return true;
}

std::string esc(std::string_view x) {
  std::string out;
  out.reserve(x.size() * 2);
  for (char c : x) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

Scope NodePermissions(const std::string& node) {
  std::string own = "^" + esc("node." + node) + "$";
  return Scope{own, "^(" + esc("vesk") + "|" + esc("node." + node) + ")$", own};
}

Scope BuilderPermissions() {
  std::string own = "^" + esc("builds") + "$";
  return Scope{own, "^(" + esc("vesk") + "|" + esc("vesk.events") + ")$", own};
}

Scope ModulePermissions(const std::string& node, const std::string& module, bool emits, bool consumes) {
  const std::string Q = esc(node + "." + module + ".events");
  // The open tail covers every name below the module's prefix: module "web" matches "serve.web.x"
  // but not "serve.web2.x".
  const std::string T = "serve\\." + esc(module) + "\\..*";
  Scope s;
  s.Configure = "^(" + Q + "|" + T + ")$";
  s.Write = "^(" + Q + "|" + T + "|" + esc("vesk.rpc") + (emits ? "|" + esc("vesk.events") : "") + ")$";
  s.Read = "^(" + Q + "|" + T + "|" + esc("vesk.rpc") + (consumes ? "|" + esc("vesk.events") : "") + ")$";
  return s;
}

Result<std::string> ModuleAccount(const std::string& node, const std::string& module) {
  for (const auto* part : {&node, &module}) {
    if (!safeName(*part)) {
      return fail(errorf("{} cannot be part of a broker account: it is a permission pattern", quote(*part)));
    }
  }
  std::string account = node + "-" + module;
  // The joined name is checked again because two valid parts can exceed 63 characters together: 40
  // + 1 + 40 is 81.
  if (!safeName(account)) return fail(errorf("{} is not a usable broker account name", quote(account)));
  return account;
}

Status CheckAccountName(const std::string& name) {
  if (!safeName(name)) {
    return fail(
        errorf("{} cannot be a broker account name: it becomes part of a permission pattern, so it is lower-case "
               "letters, digits and dashes",
               quote(name)));
  }
  return {};
}

}  // namespace vesk::broker
