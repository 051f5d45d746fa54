/*
 * Hands composed text to the real command-line tools and turns their exit status and output into a
 * verdict. Each check first looks for its tool, then writes the text to a fresh temporary
 * directory, runs the tool through the shell and removes the directory. A tool that is missing or
 * cannot work here leaves ran false, so a caller can tell that apart from a refusal of the text.
 */
#include "tools/realtools.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace vesk::testsupport {

namespace {

struct Run {
  // Stays -1 when the shell could not be started or ended by a signal, so it never passes for
  // success.
  int status = -1;
  std::string output;
};

Run run(const std::string& line) {
  Run r;
  FILE* p = ::popen((line + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool have(const std::string& tool) { return run("command -v " + tool + " >/dev/null").status == 0; }

// A fresh directory holding one file with the text, mode 0600.
std::string written(const std::string& name, const std::string& text) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/vesk-tool-XXXXXX";
  if (!::mkdtemp(dir)) return "";
  std::string path = std::string(dir) + "/" + name;
  // The temporary stream closes at the end of this statement, so the whole text is on disk before
  // a tool reads it.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0600);
  return path;
}

// Removes the directory that holds path, not just the file: "/tmp/d/vesk.nft" removes "/tmp/d",
// along with anything written beside the file.
void removeDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return;
  run("rm -rf '" + path.substr(0, slash) + "'");
}

}  // namespace

ToolVerdict wireguardAccepts(const std::string& config) {
  ToolVerdict v;
  if (!have("wg-quick") || !have("wg")) {
    v.output = "wireguard-tools is not installed (scripts/setup installs it)";
    return v;
  }
  std::string path = written("vesk0.conf", config);
  if (path.empty()) {
    v.output = "no temporary directory could be made";
    return v;
  }
  Run strip = run("wg-quick strip '" + path + "'");
  v.ran = true;
  if (strip.status != 0) {
    v.output = "wg-quick strip: " + strip.output;
    removeDir(path);
    return v;
  }
  // Lies in the same directory as the configuration, so one removeDir clears both.
  std::string stripped = path + ".stripped";
  std::ofstream(stripped) << strip.output;
  Run set = run("timeout 60 wg setconf vesk-absent0 '" + stripped + "'");
  removeDir(path);
  // The exit status alone cannot decide, since setconf also fails on the absent interface. Only a
  // parsing error counts, or 124, the status timeout gives when it had to end the command.
  if (set.output.find("Configuration parsing error") != std::string::npos || set.status == 124) {
    v.output = "wg setconf: " + set.output;
    return v;
  }
  v.accepted = true;
  v.output = strip.output;
  return v;
}

ToolVerdict nftAccepts(const std::string& ruleSet) {
  ToolVerdict v;
  if (!have("nft")) {
    v.output = "nftables is not installed (scripts/setup installs it)";
    return v;
  }
  std::string path = written("vesk.nft", ruleSet);
  if (path.empty()) {
    v.output = "no temporary directory could be made";
    return v;
  }
  Run direct = run("nft -c -f '" + path + "'");
  Run used = direct;
  // A failure for lack of privileges says nothing about the rule set, so it leads to a second try
  // instead of a refusal.
  bool denied = direct.status != 0 && (direct.output.find("Operation not permitted") != std::string::npos ||
                                       direct.output.find("Permission denied") != std::string::npos ||
                                       direct.output.find("cache initialization failed") != std::string::npos);
  if (denied) {
    if (!have("unshare")) {
      v.output = "nft -c needs privileges this machine does not give, and unshare is missing: " + direct.output;
      removeDir(path);
      return v;
    }
    // -r maps the user to root in a new user namespace and -n adds a network namespace, which
    // gives nft the rights it lacked without touching the host's rules.
    used = run("unshare -rn nft -c -f '" + path + "'");
    if (used.status != 0 && (used.output.find("Operation not permitted") != std::string::npos ||
                             used.output.find("unshare:") != std::string::npos)) {
      v.output = "nft -c cannot run here, not even in an unprivileged network namespace: " + used.output;
      removeDir(path);
      return v;
    }
  }
  removeDir(path);
  v.ran = true;
  v.accepted = used.status == 0;
  v.output = used.output;
  return v;
}

ToolVerdict systemdAccepts(const std::string& name, const std::string& unit) {
  ToolVerdict v;
  if (!have("systemd-analyze")) {
    v.output = "systemd-analyze is not installed (it comes with systemd)";
    return v;
  }
  std::string path = written(name, unit);
  if (path.empty()) {
    v.output = "no temporary directory could be made";
    return v;
  }
  ::chmod(path.c_str(), 0644);
  Run verify = run("timeout 60 systemd-analyze verify '" + path + "'");
  removeDir(path);
  // 124 means that timeout ended the command, so there is no verdict.
  v.ran = verify.status != 124;
  // It exits 0 even when it ignores a line it cannot read; whatever it says about the file is a refusal.
  v.accepted = verify.status == 0 && verify.output.find(path) == std::string::npos;
  v.output = verify.output;
  return v;
}

}  // namespace vesk::testsupport
