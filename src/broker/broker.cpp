/*
 * Takes broker and bus addresses apart by plain string search, and refuses settings that name two
 * buses. BareAddress builds on CredentialIn, so both cut the user information at the same place,
 * while UsableURL does its own parse and looks for "@" only inside the authority. The functions
 * share no state and can be called in any order.
 */
#include "broker/broker.h"

#include <cctype>
#include <string>

#include "base/text.h"

namespace vesk::broker {

bool UsableURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  for (char c : url.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  // An IPv6 host keeps its brackets, so the colons inside are not taken for the port: "[::1]:5671"
  // gives "[::1]". Without a closing "]", npos + 1 wraps to 0 and the empty host is refused below.
  if (!host.empty() && host.front() == '[') host = host.substr(0, host.find(']') + 1);
  else host = host.substr(0, host.rfind(':'));
  return !host.empty() && host != "[]" && host.find_first_of(" \t") == std::string_view::npos;
}

}  // namespace vesk::broker

namespace vesk::broker {

Credential CredentialIn(std::string_view address) {
  std::size_t sep = address.find("://");
  std::string_view scheme = sep == std::string_view::npos ? "" : address.substr(0, sep + 3);
  std::string_view rest = sep == std::string_view::npos ? address : address.substr(sep + 3);
  std::size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return Credential{"", "", std::string(address)};
  std::string_view info = rest.substr(0, at);
  Credential c;
  std::size_t colon = info.find(':');
  c.User = std::string(info.substr(0, colon));
  if (colon != std::string_view::npos) c.Password = std::string(info.substr(colon + 1));
  c.Bare = std::string(scheme) + std::string(rest.substr(at + 1));
  return c;
}

std::string BareAddress(std::string_view address) {
  std::string bare = CredentialIn(address).Bare;
  if (bare.find("://") == std::string::npos) bare = "nats://" + bare;
  return bare;
}

Status MustBeOneBus(std::string_view current, std::string_view next) {
  // A value of nothing but white space counts as unset.
  if (trimSpace(current).empty() || trimSpace(next).empty()) return {};
  return fail(errorf(
      "this control plane is told about both buses ({} and {}) and can only be on one. A vesk half on each is one "
      "where a declaration goes out on one and the report comes back on the other, and every component reports "
      "success while it happens. The rollout moves every node at once: unset {} to stay, or unset {} to move",
      kAMQPVariable, kNATSVariable, kNATSVariable, kAMQPVariable));
}

}  // namespace vesk::broker
