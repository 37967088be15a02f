#pragma once
// This node's identity: its IPv4 address and the node number of the id generator.

#include <string>

namespace vireon::global {

// This node's IPv4 address ("" when the host has none). Set once by InitIdentity, before
// other threads start; read without locking afterwards.
extern std::string LocalIp;

// LocalIp = the setting LocalIp when given, else the first local IPv4 address other than
// 127.0.0.1; the snowflake node number = the setting NodeNumber when given (0 to 1023), else
// the low 10 bits of the address. The settings let several processes share one host
// without minting colliding ids.
void InitIdentity();

}  // namespace vireon::global
