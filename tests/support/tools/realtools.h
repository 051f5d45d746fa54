// Checks of composed text by the real programs that read it on a machine: a WireGuard
// configuration through `wg-quick strip` and `wg setconf`, an nftables rule set through
// `nft -c -f`. Each says whether the tool could run at all, and why not when it could not.
#pragma once

#include <string>

namespace vesk::testsupport {

struct ToolVerdict {
  bool ran = false;       // false: the tool is missing or cannot run here (see output)
  bool accepted = false;  // the tool read the text and found nothing wrong
  std::string output;     // what the tool said, or why it could not run
};

// wg-quick strip on the configuration (as vesk0.conf), then `wg setconf` on what it strips to
// against an interface that does not exist: the file is parsed whole before the interface is
// looked for, so "Configuration parsing error" is a refusal and anything else an acceptance.
// Endpoints must resolve without a network (addresses, or localhost).
ToolVerdict wireguardAccepts(const std::string& config);

// nft -c -f on the rule set, inside an unprivileged network namespace when nft needs one.
ToolVerdict nftAccepts(const std::string& ruleSet);

// systemd-analyze verify on a unit file of that name. It reads the unit offline; any line it
// says it ignored counts as a refusal.
ToolVerdict systemdAccepts(const std::string& name, const std::string& unit);

}  // namespace vesk::testsupport
