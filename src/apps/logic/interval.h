#pragma once
// The delay node ("interval"): the executor schedules it instead of queuing it, and it runs
// (finishing at once) when a delay loop releases it.

#include <span>

#include "base/app.h"
#include "base/node_type.h"

namespace vireon::apps::logic {

class Interval : public base::IApp, public base::IDelayApp {
 public:
  Interval(const base::AppData& data, base::BaseApp base);
  base::RunResult Run() override { return {true, base::Json(), {}}; }
  int64_t IntervalSeconds() const override { return Interval_; }
  // Schedules the node-instance element "appInst#user#uid#node#index#loop" at now + the
  // interval: a member of the Redis sorted set when Redis is in use, else a delay row. The
  // counts are always 0; the status is that of the write.
  base::DelayAdded AddDelayZSet() override;

  int64_t Interval_ = 0;  // seconds
};

// The row of "interval".
std::span<const base::NodeType> IntervalNodes();

}  // namespace vireon::apps::logic
