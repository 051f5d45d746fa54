// Addresses and prefixes as operators and machines write them; what reads must print and read
// back as the same value.
#include "base/ip.h"
#include "fuzz/harness.h"

VESK_FUZZ_TARGET(ip) {
  std::string_view s = vesk::fuzz::text(data, size);
  if (auto a = vesk::parseAddr(s)) {
    auto again = vesk::parseAddr(a->text());
    if (!again || !(*again == *a)) __builtin_trap();
  }
  if (auto p = vesk::parsePrefix(s)) {
    auto again = vesk::parsePrefix(p->text());
    if (!again || !(again->addr == p->addr) || again->length != p->length) __builtin_trap();
    if (!p->contains(p->network()) || !p->contains(p->last())) __builtin_trap();
    (void)p->single();
  }
  (void)vesk::decimalPort(s);
  return 0;
}
