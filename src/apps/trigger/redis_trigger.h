#pragma once
// The Redis-list trigger ("redis-trigger"): a listener (tasks/redis_trigger.h) turns every
// element pushed onto the node's list into a run; the node outputs that element.

#include <cstdint>
#include <span>
#include <string>

#include "base/app.h"
#include "base/node_type.h"
#include "credentials/kinds.h"
#include "utils/status.h"

namespace vireon::apps::trigger {

// The node's settings, read and checked as the node's constructor does.
struct RedisTriggerSettings {
  credentials::Redis Cred;
  std::string Method;  // "LPUSH" or "RPUSH"
  int64_t DbIndex = 0;
  std::string Key;
  std::string DebugData;
};
Result<RedisTriggerSettings> NewRedisTrigger(const base::AppData* data, const base::BaseApp& base);

// Whether host:port with database db is this server's own Redis database (RedisIp and
// RedisPort, loopback names counting as one).
bool IsServersOwnRedis(const std::string& host, int64_t port, int64_t db);

// The row of "redis-trigger".
std::span<const base::NodeType> RedisNodes();

}  // namespace vireon::apps::trigger
