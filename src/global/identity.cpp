/*
 * Settles the address before the snowflake node number, because without a NodeNumber setting the
 * number is cut from that address.
 */
#include "global/identity.h"

#include "env/settings.h"
#include "utils/net.h"
#include "utils/snowflake.h"

namespace vireon::global {

std::string LocalIp;

void InitIdentity() {
  const auto& f = env::RunTimeCmdFlag;
  LocalIp = f.LocalIp.empty() ? utils::GetLocalIpV4() : f.LocalIp;
  utils::SnowflakeNodeNumber =
      f.NodeNumber >= 0 ? f.NodeNumber : (utils::Ip2Long(LocalIp) & utils::kSnowflakeNodeMask);
}

}  // namespace vireon::global
