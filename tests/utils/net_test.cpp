/*
 * Checks the conversion of IPv4 text to a number and the choice of a local address, on fixed
 * inputs and then on the host's own addresses.
 */
#include "utils/net.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vireon::utils {
namespace {

TEST(NetTest, Ip2Long) {
  struct Case {
    const char* ip;
    uint32_t want;
  } cases[] = {
      {"10.1.2.3", 167838211u},
      {"255.255.255.255", 4294967295u},
      {"0.0.0.0", 0u},
      {"::ffff:10.1.2.3", 167838211u},
      {"localhost", 0u},
      {"", 0u},
      {"::1", 0u},
      {"2001:db8::1", 0u},
      {"10.1.2", 0u},
      {"10.1.2.256", 0u},
      {"10.1.2.3 ", 0u},
  };
  for (const auto& c : cases) EXPECT_EQ(Ip2Long(c.ip), c.want) << c.ip;
}

TEST(NetTest, PickPrefersFirstAddressOtherThanLoopback) {
  using V = std::vector<std::string>;
  EXPECT_EQ(PickLocalIpV4(V{"127.0.0.1", "10.0.0.5", "192.168.1.2"}), "10.0.0.5");
  // Loopback is the fallback when the list holds nothing else.
  EXPECT_EQ(PickLocalIpV4(V{"127.0.0.1", "127.0.0.1"}), "127.0.0.1");
  EXPECT_EQ(PickLocalIpV4(V{}), "");
}

TEST(NetTest, LocalAddressesIncludeLoopback) {
  auto ips = GetLocalIpsV4();
  EXPECT_NE(std::find(ips.begin(), ips.end(), "127.0.0.1"), ips.end());
  // Nonzero rules out both unparsable text and 0.0.0.0.
  for (const auto& ip : ips) EXPECT_NE(Ip2Long(ip), 0u) << ip;
  EXPECT_EQ(GetLocalIpV4(), PickLocalIpV4(ips));
}

}  // namespace
}  // namespace vireon::utils
