/*
 * An interval node is scheduled by turning its seconds into a due time and storing its identity
 * under that time. AddDelayZSet tries the Redis sorted set first and falls back to a database row
 * when there is no pool, no connection, or the command fails. Success in Redis returns at once, so
 * the row is written only if the first way did not work.
 */
#include "apps/logic/interval.h"

#include <chrono>

#include "base/app_params.h"
#include "models/app_inst.h"
#include "models/delay.h"
#include "utils/redis_pool.h"
#include "utils/timefmt.h"

namespace vireon::apps::logic {
namespace {

// The row holds as separate fields what the Redis member packs into one string, plus the engine,
// workflow id and name. Only the status of the insert is kept.
Status AddDelayRow(const base::BaseApp& b, int64_t due) {
  models::DelayAppinstQueue row;
  row.Index = b.Index;
  row.LoopIndex = b.LoopIndex;
  row.Engine = b.Engine;
  row.ExecutionUid = b.ExecutionUid;
  row.WorkflowId = b.WorkflowId;
  row.WorkflowUser = b.User;
  row.AppInstId = b.AppInstId;
  row.Name = b.Name;
  row.Ts = due;
  return models::AddDelayAppinstQueue(row).status();
}

}  // namespace

Interval::Interval(const base::AppData& data, base::BaseApp base) : IApp(std::move(base)) {
  Interval_ = base::ParamInt(base::ResolvedParams(data), "interval");
}

base::DelayAdded Interval::AddDelayZSet() {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(utils::Now().time_since_epoch()).count();
  int64_t due = now + Interval_;
  // Only a negative interval gets here: at 1000 with an interval of -5, due is 995 and is raised
  // to 1000. An interval of 0 is due now without the warning.
  if (due < now) {
    // Not scheduling it would leave the instance counted as queued for ever: it is due now.
    log::Warn("ZADD delay zset timestamp:", due, " is < current timestamp:", now,
              ", release it now");
    due = now;
  }
  // Index and loop index are part of the member, so separate iterations of one node get separate
  // entries. Adding the same member again only moves its score.
  const std::string member = models::FormatAppInstElement(
      {base_.User, base_.ExecutionUid, base_.AppInstId, base_.Index, base_.LoopIndex});
  if (auto pool = utils::RdsPool()) {
    utils::RedisHandle conn = pool->Borrow();
    if (!conn.ok()) {
      log::Error("get redis client error ", conn.status());
    } else {
      auto r = conn.Command({"ZADD", models::kDelayZSet, std::to_string(due), member});
      if (r.ok()) {
        log::Warn("ZADD delay zset member:", member, ", score:", due, " success");
        return {};
      }
      log::Error("ZADD delay zset member:", member, ", score:", due, " error:", r.status());
    }
    // The table loop runs in every process, so a row still releases the instance.
  }
  return {0, 0, AddDelayRow(base_, due)};
}

namespace {

Result<std::unique_ptr<base::IApp>> NewInterval(const base::AppData* data, base::BaseApp base) {
  if (!data) return base::NilAppData();
  // Exactly one parameter must be present; its name is not checked here.
  if (base::ParamCount(base::ResolvedParams(*data)) != 1) {
    return Status::Error("invalid parameters, interval is required");
  }
  return base::New<Interval>(data, std::move(base));
}

}  // namespace

std::span<const base::NodeType> IntervalNodes() {
  static constexpr base::NodeType kRows[] = {
      {.template_ = "interval",
       .construct = &NewInterval,
       .expires_instance_keys = true,
       .delayed = true,
       .queued_doing = true,
       .standard_only = true,
       .on_cancel = base::OnCancel::kDropDelay,
       .sample = {R"({"interval":0})"}},
  };
  return kRows;
}

}  // namespace vireon::apps::logic
