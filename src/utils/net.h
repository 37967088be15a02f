#pragma once
// The host's IPv4 addresses and the numeric form of an address.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vireon::utils {

// a.b.c.d (also written ::ffff:a.b.c.d) as a*2^24 + b*2^16 + c*2^8 + d; 0 for any other text,
// IPv6 addresses included.
uint32_t Ip2Long(std::string_view ip);

// The IPv4 addresses of all interfaces in the order the system lists them, loopback
// included; empty when the interfaces cannot be read.
std::vector<std::string> GetLocalIpsV4();

// The first address of GetLocalIpsV4 that is not "127.0.0.1"; when all are, the first;
// "" when there is none.
std::string GetLocalIpV4();
// GetLocalIpV4 as this thread read it within the last second: reading the interfaces takes a
// dozen system calls, too many for every run a trigger makes.
std::string RecentLocalIpV4();
// The same choice among the given addresses.
std::string PickLocalIpV4(const std::vector<std::string>& ips);

}  // namespace vireon::utils
