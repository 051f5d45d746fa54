// Addresses and prefixes: reading them, writing them back, and the network arithmetic.
#include "base/ip.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(IP, PrefixesAndTheirNetworks) {
  struct Case {
    std::string text, network, last;
    bool single;
  };
  for (const Case& c : std::vector<Case>{
           {"10.40.0.0/16", "10.40.0.0", "10.40.255.255", false},
           {"10.40.7.9/30", "10.40.7.8", "10.40.7.11", false},
           {"10.8.0.3/32", "10.8.0.3", "10.8.0.3", true},
           {"0.0.0.0/0", "0.0.0.0", "255.255.255.255", false},
           {"fd00:40::5/64", "fd00:40::", "fd00:40::ffff:ffff:ffff:ffff", false},
           {"::/0", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
           {"fd00::1/128", "fd00::1", "fd00::1", true},
       }) {
    auto p = parsePrefix(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error().text();
    EXPECT_EQ(p->text(), c.text);
    EXPECT_EQ(p->network().text(), c.network) << c.text;
    EXPECT_EQ(p->last().text(), c.last) << c.text;
    // True only when the length covers the whole address: 32 bits for IPv4, 128 for IPv6.
    EXPECT_EQ(p->single(), c.single) << c.text;
    EXPECT_TRUE(p->contains(p->last()));
  }
  auto p = parsePrefix("10.8.0.1/24");
  ASSERT_TRUE(p);
  // A /24 fixes the first three bytes, and the third is 1 here, not 0.
  EXPECT_FALSE(p->contains(*parseAddr("10.8.1.1")));
  EXPECT_FALSE(p->contains(*parseAddr("::ffff:10.8.0.1"))) << "another family";
}

// The upper limit in the message follows the family of the address. An empty length and one with a
// leading zero are refused with the same text as a length that is too large.
TEST(IP, WhatDoesNotRead) {
  struct Case {
    std::string text, error;
  };
  for (const Case& c : std::vector<Case>{
           {"10.40.0.0", "\"10.40.0.0\" has no prefix length after a \"/\""},
           {"10.40.0.256/16", "\"10.40.0.256\" is not an IPv4 address"},
           {"fd00::g/64", "\"fd00::g\" is not an IPv6 address"},
           {"10.40.0.0/33", "the prefix length \"33\" is not a number from 0 to 32"},
           {"fd00::/129", "the prefix length \"129\" is not a number from 0 to 128"},
           {"10.40.0.0/", "the prefix length \"\" is not a number from 0 to 32"},
           {"10.40.0.0/016", "the prefix length \"016\" is not a number from 0 to 32"},
           {"/16", "an address cannot be empty"},
       }) {
    auto p = parsePrefix(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().text(), c.error);
  }
}

}  // namespace
}  // namespace vesk
