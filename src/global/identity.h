#pragma once
// This node's identity: its IPv4 address and the node number of the id generator.

#include <string>

namespace vireon::global {

// This node's IPv4 address ("" when the host has none). Set once by InitIdentity.
extern std::string LocalIp;

// LocalIp = the setting LocalIp when given, else the first local IPv4 address that is not
// loopback; the snowflake node number = the setting NodeNumber when given, else the low
// 10 bits of the address.
void InitIdentity();

}  // namespace vireon::global
