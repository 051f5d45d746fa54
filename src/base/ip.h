// IPv4 and IPv6 addresses and network prefixes, and the arithmetic on them that allocating
// addresses needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk {

// One IPv4 or IPv6 address. An IPv4 address keeps its 32 bits in the low bits.
struct IPAddr {
  bool v6 = false;
  unsigned __int128 bits = 0;

  // The number of bits an address of this family has: 32 or 128.
  int width() const { return v6 ? 128 : 32; }
  // The address as it is usually written ("10.40.0.1", "fd00::1").
  std::string text() const;
  bool operator==(const IPAddr& o) const { return v6 == o.v6 && bits == o.bits; }
  // IPv4 before IPv6, then by value.
  bool operator<(const IPAddr& o) const { return v6 != o.v6 ? !v6 : bits < o.bits; }
};

// A network prefix: an address and how many leading bits of it name the network.
struct IPPrefix {
  IPAddr addr;
  int length = 0;

  // The first address of the network (the address with its host bits cleared).
  IPAddr network() const;
  // The last address of the network (the address with its host bits set).
  IPAddr last() const;
  // Whether a is of the prefix's family and inside its network.
  bool contains(const IPAddr& a) const;
  // Whether the prefix names a single host (its length is the whole address).
  bool single() const { return length == addr.width(); }
  // The prefix as written: "10.40.0.0/16".
  std::string text() const;
};

// Reads an address without a prefix length ("10.40.0.1", "fd00::1"); fails with a sentence
// saying what is wrong with it.
Result<IPAddr> parseAddr(std::string_view s);
// Reads an address with a prefix length ("10.40.0.0/16"); the address keeps its host bits.
Result<IPPrefix> parsePrefix(std::string_view s);

// A port written in decimal digits only, from 1 to 65535; nothing for anything else.
std::optional<int64_t> decimalPort(std::string_view s);

}  // namespace vesk
