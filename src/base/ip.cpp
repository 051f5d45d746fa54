/*
 * Converts addresses between text and numbers and works out the range a prefix covers. An address
 * is one integer with its first byte most significant, IPv4 in the low 32 bits, so network(),
 * last() and contains() are plain bit operations with hostMask(). parsePrefix() builds on
 * parseAddr() and takes the length's upper limit from the address family.
 */
#include "base/ip.h"

#include <arpa/inet.h>

#include <charconv>

#include "base/text.h"

namespace vesk {

namespace {

unsigned __int128 hostMask(const IPPrefix& p) {
  int host = p.addr.width() - p.length;
  if (host <= 0) return 0;
  if (host >= 128) return ~static_cast<unsigned __int128>(0);
  return (static_cast<unsigned __int128>(1) << host) - 1;
}

}  // namespace

std::string IPAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v6) {
    unsigned char b[16];
    for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(bits >> (8 * (15 - i)));
    ::inet_ntop(AF_INET6, b, buf, sizeof buf);
  } else {
    unsigned char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(bits >> (8 * (3 - i)));
    ::inet_ntop(AF_INET, b, buf, sizeof buf);
  }
  return buf;
}

IPAddr IPPrefix::network() const { return IPAddr{addr.v6, addr.bits & ~hostMask(*this)}; }

IPAddr IPPrefix::last() const { return IPAddr{addr.v6, addr.bits | hostMask(*this)}; }

// The family must match as well, since an IPv4 address and a low IPv6 one can hold equal bits.
bool IPPrefix::contains(const IPAddr& a) const {
  return a.v6 == addr.v6 && (a.bits & ~hostMask(*this)) == network().bits;
}

std::string IPPrefix::text() const { return addr.text() + "/" + std::to_string(length); }

Result<IPAddr> parseAddr(std::string_view s) {
  std::string text(s);
  if (text.empty()) return fail("an address cannot be empty");
  IPAddr a;
  if (text.find(':') != std::string::npos) {
    unsigned char b[16];
    if (::inet_pton(AF_INET6, text.c_str(), b) != 1) return fail(errorf("{} is not an IPv6 address", quote(text)));
    a.v6 = true;
    for (unsigned char c : b) a.bits = (a.bits << 8) | c;
    return a;
  }
  unsigned char b[4];
  if (::inet_pton(AF_INET, text.c_str(), b) != 1) return fail(errorf("{} is not an IPv4 address", quote(text)));
  for (unsigned char c : b) a.bits = (a.bits << 8) | c;
  return a;
}

Result<IPPrefix> parsePrefix(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return fail(errorf("{} has no prefix length after a \"/\"", quote(s)));
  VESK_ASSIGN_OR_RETURN(IPAddr a, parseAddr(s.substr(0, slash)));
  std::string_view len = s.substr(slash + 1);
  int n = -1;
  auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
  if (len.empty() || ec != std::errc() || p != len.data() + len.size() || n < 0 || n > a.width() ||
      (len.size() > 1 && len[0] == '0'))
    return fail(errorf("the prefix length {} is not a number from 0 to {}", quote(len), a.width()));
  return IPPrefix{a, n};
}

// At most five characters keep v far from overflow; 00080 reads as 80, while 0 and 65536 are
// refused.
std::optional<int64_t> decimalPort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 1 || v > 65535) return std::nullopt;
  return v;
}

}  // namespace vesk
