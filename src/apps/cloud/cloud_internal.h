#pragma once
// What the cloud nodes' sources share, for them alone.

#include <cstdint>

namespace vireon::apps::cloud {

// The bound of connecting to the service, for each of the nodes' calls.
inline constexpr int64_t kConnectMs = 10000;

}  // namespace vireon::apps::cloud
