/*
 * Turns a context name into the connection string for its store, read from the environment.
 * settingsFor takes the string from the variable itself or from the file its _FILE companion
 * names, exactly one of which must be set, then lets the _PORT companion put in a port. Alongside
 * the string it builds source, a description for messages that names the variable or file but not
 * the value.
 */
#include "store/settings.h"

#include <algorithm>

#include "base/text.h"
#include "envfile/envfile.h"

namespace vesk::store {

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return s;
}

}  // namespace

Result<Settings> settingsFor(const std::string& name, std::ostream* warn) {
  const std::string plainVar = "VESK_STORE_" + upper(name);
  const std::string fileVar = plainVar + "_FILE";
  const std::string portVar = plainVar + "_PORT";
  // A variable holding only white space counts as unset, since the value is trimmed before the
  // tests below.
  std::string plain(trimSpace(envfile::getenvOr(plainVar)));
  std::string path(trimSpace(envfile::getenvOr(fileVar)));
  Settings s;
  if (!plain.empty() && !path.empty()) {
    return fail(errorf(
        "this process has both {} and {}, and they may name different databases. Exactly one of them says where the "
        "{} store's connection settings come from — unset whichever is not the one you meant; picking one here "
        "would leave the other looking like the one in force",
        plainVar, fileVar, name));
  }
  if (!path.empty()) {
    auto content = envfile::readFile(path);
    if (!content)
      return fail(wrap(content.error(),
                       "{} names {} as where the {} store's connection settings are, and it cannot be read", fileVar,
                       path, name));
    std::string v = std::move(*content);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.pop_back();
    if (v.empty())
      return fail(
          errorf("{} names {} as where the {} store's connection settings are, and that file holds nothing. "
                 "Write the connection string into it, or unset {} and set {} instead",
                 fileVar, path, name, fileVar, plainVar));
    s.conninfo = std::move(v);
    s.source = fmt::format("{} ({})", fileVar, path);
  } else if (!plain.empty()) {
    s.conninfo = plain;
    s.source = plainVar;
  } else {
    return fail(
        errorf("this process has neither {} nor {}, so it was not granted the {} store. A context reaches only "
               "the store it exclusively owns (ulvert/hq ADR 0008), so this is either the wrong context or a "
               "missing grant — it is never something to work around by reusing another context's connection",
               plainVar, fileVar, name));
  }
  VESK_ASSIGN_OR_RETURN(std::string port, envfile::Port(plainVar, warn));
  if (port.empty()) return s;
  auto placed = envfile::WithPort(s.conninfo, port);
  if (!placed)
    return fail(wrap(placed.error(),
                     "{} says this machine put the {} store on port {}, and the connection settings in {} could not "
                     "be read as something with a port in them",
                     portVar, name, port, s.source));
  s.conninfo = std::move(*placed);
  // Changed only now, because the error above names the source as it was found. On success it
  // reads, say, "VESK_STORE_HQ, on port 5433 as VESK_STORE_HQ_PORT says".
  s.source = fmt::format("{}, on port {} as {} says", s.source, port, portVar);
  return s;
}

// "hq2" passes; "2hq", "Hq" and "hq_port" do not. Barring the underscore also keeps one name from
// running into another's companions: "hq_port" would give VESK_STORE_HQ_PORT, the port variable of
// "hq".
bool usableContextName(const std::string& name) {
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

}  // namespace vesk::store
