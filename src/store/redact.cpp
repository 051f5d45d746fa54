/*
 * Collects the forms and fragments in which a connection string's password may appear in a
 * message, and masks them in text. passwordPieces gathers candidates both from the string as
 * written and from libpq's parse, so a string libpq rejects can still yield its password; it then
 * adds decoded and split forms and sorts them. redact works through that list in the order given,
 * which matters: a whole password has to be replaced before its fragments. No state is kept
 * between calls.
 */
#include "store/redact.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vesk::store {

namespace {

constexpr std::string_view kHidden = "[hidden]";
constexpr std::string_view kSeparators = "@:/?#&=";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "s3cr%40t" into "s3cr@t" (4 * 16 + 0 = 64, the code of "@"). A "%" without two hex digits
// after it is kept as it stands, so malformed input passes through unchanged.
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool isURL(std::string_view s) { return s.starts_with("postgresql://") || s.starts_with("postgres://"); }

// The passwords a URL carries: in its user information (up to the last "@", which is what the
// writer meant even where libpq stops at the first) and in a "password" query parameter.
void urlPasswords(std::string_view url, std::vector<std::string>& out) {
  std::string_view rest = url.substr(url.find("://") + 3);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    if (auto colon = userinfo.find(':'); colon != std::string_view::npos) out.emplace_back(userinfo.substr(colon + 1));
  }
  while (!query.empty()) {
    std::string_view param = query.substr(0, query.find('&'));
    query = param.size() < query.size() ? query.substr(param.size() + 1) : std::string_view();
    if (param.starts_with("password=")) out.emplace_back(param.substr(9));
  }
}

// The password as libpq reads the string, when it reads it at all.
void parsedPassword(std::string_view conninfo, std::vector<std::string>& out) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(std::string(conninfo).c_str(), &err);
  if (err) PQfreemem(err);
  if (!opts) return;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (std::strcmp(o->keyword, "password") == 0 && o->val) out.emplace_back(o->val);
  }
  PQconninfoFree(opts);
}

// The keyword form's password word as written, up to the next white space (libpq may read less
// of it when its quoting is broken).
void keywordPassword(std::string_view s, std::vector<std::string>& out) {
  for (std::size_t p = s.find("password"); p != std::string_view::npos; p = s.find("password", p + 1)) {
    if (p > 0 && !std::isspace(static_cast<unsigned char>(s[p - 1]))) continue;
    std::size_t v = p + 8;
    while (v < s.size() && std::isspace(static_cast<unsigned char>(s[v]))) ++v;
    if (v >= s.size() || s[v] != '=') continue;
    ++v;
    while (v < s.size() && std::isspace(static_cast<unsigned char>(s[v]))) ++v;
    std::size_t end = v;
    // The quotes stay part of the word. A backslash takes the next byte with it, so an escaped
    // quote does not end the value; that step can overshoot a string ending in a backslash, hence
    // the min below.
    if (end < s.size() && s[end] == '\'') {
      ++end;
      while (end < s.size() && s[end] != '\'') end += s[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, s.size());
    } else {
      while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
    }
    out.emplace_back(s.substr(v, end - v));
  }
}

bool standsApart(const std::string& msg, std::size_t at, std::size_t len) {
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  return (at == 0 || !word(msg[at - 1])) && (at + len >= msg.size() || !word(msg[at + len]));
}

}  // namespace

std::vector<std::string> passwordPieces(std::string_view conninfo) {
  std::vector<std::string> whole;
  if (isURL(conninfo)) urlPasswords(conninfo, whole);
  else keywordPassword(conninfo, whole);
  parsedPassword(conninfo, whole);
  std::vector<std::string> out;
  for (const std::string& w : whole) {
    for (const std::string& form : {w, percentDecoded(w)}) {
      if (form.empty()) continue;
      out.push_back(form);
      std::size_t start = 0;
      // i runs one past the last byte so that the final piece is added too: "s3cr@t" gives "s3cr"
      // at i = 4 and "t" at i = 6.
      for (std::size_t i = 0; i <= form.size(); ++i) {
        if (i == form.size() || kSeparators.find(form[i]) != std::string_view::npos) {
          if (i > start) out.push_back(form.substr(start, i - start));
          start = i + 1;
        }
      }
    }
  }
  // Longest first, so a whole password goes before its pieces.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    // Ordering equal lengths by text puts duplicates side by side, which std::unique below needs
    // to remove them.
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string redact(std::string msg, const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces) {
    if (piece.empty()) continue;
    bool anywhere = piece.size() >= 4;
    for (std::size_t at = msg.find(piece); at != std::string::npos; at = msg.find(piece, at)) {
      if (anywhere || standsApart(msg, at, piece.size())) {
        msg.replace(at, piece.size(), kHidden);
        // Skipping the marker keeps the search from finding a piece such as "hidden" inside it,
        // which would never end.
        at += kHidden.size();
      } else {
        at += 1;
      }
    }
  }
  return msg;
}

}  // namespace vesk::store
