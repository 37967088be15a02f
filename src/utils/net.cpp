/*
 * Turns address text into a host-order number and chooses one IPv4 address for this host. The
 * choice runs from the interface list through the loopback filter into a per-thread cache, so
 * callers share no state and need no lock.
 */
#include "utils/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <memory>

namespace vireon::utils {

uint32_t Ip2Long(std::string_view ip) {
  std::string text(ip);  // inet_pton needs a terminated text
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return ntohl(v4.s_addr);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    const uint8_t* b = v6.s6_addr + 12;
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  }
  return 0;
}

std::vector<std::string> GetLocalIpsV4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
  std::vector<std::string> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    in_addr addr{};
    std::memcpy(&addr, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, sizeof addr);
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &addr, buf, sizeof buf)) out.emplace_back(buf);
  }
  return out;
}

std::string PickLocalIpV4(const std::vector<std::string>& ips) {
  for (const auto& ip : ips) {
    if (ip != "127.0.0.1") return ip;
  }
  return ips.empty() ? std::string() : ips.front();
}

std::string GetLocalIpV4() { return PickLocalIpV4(GetLocalIpsV4()); }

std::string RecentLocalIpV4() {
  using Clock = std::chrono::steady_clock;
  thread_local std::string ip;
  thread_local Clock::time_point read_at;
  thread_local bool read = false;
  const Clock::time_point now = Clock::now();
  // The flag forces the first read, since a default read_at may lie within a second of a young
  // steady clock. An empty result is kept for the second too.
  if (!read || now - read_at >= std::chrono::seconds(1)) {
    ip = GetLocalIpV4();
    read_at = now;
    read = true;
  }
  return ip;
}

}  // namespace vireon::utils
