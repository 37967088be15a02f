#pragma once
// The once-only marks of a run's joins: of two calls that reach one join with one key, the first
// sets the mark and queues the join, the second finds it, clears it and skips.
//
// With Redis the marks live there, shared by the cluster's processes, and each is read and
// written in one atomic step on a connection the node call holds from its start to its end;
// without Redis they live in this process's memory cache for a few seconds. Which of the two is
// chosen once, when the call opens its marks.
//
// Thread-safety: one object serves one node call on one thread; calls in parallel each open
// their own, and the in-process marks are guarded among them.

#include <cstdint>
#include <optional>
#include <string>

#include "utils/redis_pool.h"
#include "utils/status.h"

namespace vireon::models {

class JoinMarks {
 public:
  // Borrows the call's Redis connection when Redis is configured; a failed borrow is the error.
  static Result<JoinMarks> Open();

  // True when this call set the mark; false when it found one (and cleared it).
  // memory_seconds: how long an in-process mark lasts.
  Result<bool> Take(const std::string& key, int64_t memory_seconds);

 private:
  explicit JoinMarks(std::optional<utils::RedisHandle> redis) : redis_(std::move(redis)) {}
  std::optional<utils::RedisHandle> redis_;
};

}  // namespace vireon::models
