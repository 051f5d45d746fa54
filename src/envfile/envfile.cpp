/*
 * Resolves a setting from the environment and, where asked, moves it to another port. Placed() is
 * the full path: Value() reads the setting directly or from a file, Port() reads and checks the
 * override, and WithPort() rewrites the value in whichever of its forms it has. An unset setting
 * or port is an empty string and not an error, so callers must test for empty themselves.
 */
#include "envfile/envfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/text.h"

namespace vesk::envfile {

// Copies the text at once, since a later change to the environment may invalidate the pointer
// getenv returned. A variable set to nothing looks the same as one that is unset.
std::string getenvOr(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

// Binary mode keeps line endings as they are in the file; Value() strips the trailing ones itself.
// An empty file gives an empty string.
Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(errorf("open {}: {}", path, std::strerror(errno)));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return fail(errorf("read {}: {}", path, std::strerror(errno)));
  return buf.str();
}

Result<std::string> Value(const std::string& name) {
  std::string direct(trimSpace(getenvOr(name)));
  std::string fileVar = getenvOr(name + "_FILE");
  std::string path(trimSpace(fileVar));
  // Both are trimmed before this test, so a variable holding only spaces counts as unset and does
  // not clash with the other.
  if (!direct.empty() && !path.empty())
    return fail(errorf("both {} and {}_FILE are set; one of them, not both", name, name));
  if (!path.empty()) {
    auto content = readFile(path);
    if (!content) return fail(wrap(content.error(), "{}_FILE names {}, which cannot be read", name, fileVar));
    // Only line ends are taken off the end, so a secret in a file keeps its other spaces, unlike a
    // direct value, which is trimmed on both sides.
    std::string v = std::move(*content);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    return v;
  }
  return direct;
}

Result<std::string> Port(const std::string& name, std::ostream* warn) {
  const std::string var = name + "_PORT";
  std::string v(trimSpace(getenvOr(var)));
  if (v.empty()) return std::string();
  // The whole value must be one placeholder: the first closing brace has to be the last character.
  // "${PORT}" is ignored with a warning, while "${A}${B}" falls through and is refused as not a
  // port.
  if (v.size() >= 3 && v.starts_with("${") && v.back() == '}' && v.find('}') == v.size() - 1) {
    (warn ? *warn : std::cerr) << fmt::format(
        "{} is {}, a placeholder nothing filled in — ignored; the port in {} stands. The control plane "
        "composing this declaration is older than the manifest naming it: rebuild and push it\n",
        var, quote(v), name);
    return std::string();
  }
  // Signs, spaces and letters are refused here, before strtol could accept part of the text. Ten
  // digits at most keeps the number within reach of the range test below.
  bool digits = !v.empty() && v.size() <= 10;
  for (char c : v) digits = digits && c >= '0' && c <= '9';
  long n = digits ? std::strtol(v.c_str(), nullptr, 10) : 0;
  if (!digits || n < 1 || n > 65535) return fail(errorf("{} is {}, which is not a port", var, quote(v)));
  // Printed back from the number, so "08080" becomes "8080".
  return std::to_string(n);
}

Result<std::string> Placed(const std::string& name, std::ostream* warn) {
  VESK_ASSIGN_OR_RETURN(std::string value, Value(name));
  VESK_ASSIGN_OR_RETURN(std::string port, Port(name, warn));
  // Without an override the value is returned as it is and its form is not examined. With one, an
  // empty value is an error from WithPort().
  if (port.empty()) return value;
  auto placed = WithPort(value, port);
  if (!placed)
    return fail(wrap(placed.error(),
                     "{}_PORT names a port to move {} to, and {} could not be read as something "
                     "with a port in it",
                     name, name, name));
  return placed;
}

namespace {

// Drops the port a host may have and puts the new one on. "db:5432" and "db" both give "db:6000";
// "[::1]:5432" and a bare "::1" both give "[::1]:6000", since more than one colon means an IPv6
// address.
Result<std::string> hostWithPort(std::string_view host, const std::string& port) {
  std::string h(host);
  // Split off an existing port.
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close != std::string::npos) h = h.substr(1, close - 1);
  } else if (auto colon = h.rfind(':'); colon != std::string::npos && h.find(':') == colon) {
    h = h.substr(0, colon);  // exactly one colon: host:port
  }
  if (h.empty()) return fail("there is no host to put a port on");
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + port;
  return h + ":" + port;
}

}  // namespace

Result<std::string> WithPort(const std::string& raw, const std::string& port) {
  std::string value(trimSpace(raw));
  if (value.empty()) return fail("the value is empty");
  if (auto scheme = value.find("://"); scheme != std::string::npos) {
    std::size_t start = scheme + 3;
    std::size_t end = value.find_first_of("/?#", start);
    if (end == std::string::npos) end = value.size();
    std::string authority = value.substr(start, end - start);
    std::string userinfo, host = authority;
    if (auto at = authority.rfind('@'); at != std::string::npos) {
      userinfo = authority.substr(0, at + 1);
      host = authority.substr(at + 1);
    }
    VESK_ASSIGN_OR_RETURN(std::string placed, hostWithPort(host, port));
    return value.substr(0, start) + userinfo + placed + value.substr(end);
  }
  if (value.find('=') == std::string::npos || value.find('/') != std::string::npos) return hostWithPort(value, port);
  // keyword/value: replace every port= word, or append one.
  std::string out;
  bool replaced = false;
  std::size_t i = 0;
  while (i < value.size()) {
    bool wordStart =
        i == 0 || value[i - 1] == ' ' || value[i - 1] == '\t' || value[i - 1] == '\n' || value[i - 1] == '\r';
    // Matches only at the start of a word, so a key that merely ends in "port=" is left alone.
    // "host=db port=5432 user=x" becomes "host=db port=6000 user=x".
    if (wordStart && value.compare(i, 5, "port=") == 0) {
      std::size_t j = i + 5;
      while (j < value.size() && value[j] != ' ' && value[j] != '\t' && value[j] != '\n' && value[j] != '\r') ++j;
      out += "port=" + port;
      replaced = true;
      i = j;
      continue;
    }
    out += value[i++];
  }
  if (!replaced) out += " port=" + port;
  return out;
}

}  // namespace vesk::envfile
