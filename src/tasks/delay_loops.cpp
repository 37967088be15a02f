#include "tasks/delay_loops.h"

#include <optional>
#include <string>

#include "global/execution_log.h"
#include "models/app_inst.h"
#include "models/delay.h"
#include "utils/logger.h"
#include "utils/redis_pool.h"
#include "utils/thread_group.h"
#include "utils/timefmt.h"

namespace vireon::tasks {

namespace {

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(utils::Now().time_since_epoch()).count();
}

void Pause(const DelayLoopOptions& o, std::chrono::milliseconds d) { utils::SleepFor(d, o.stop); }

// A row or member names a node instance when its execution uid and node id are set and its
// index is not negative.
bool ValidDelay(const std::string& execution_uid, const std::string& node_id, int64_t index) {
  return !execution_uid.empty() && !node_id.empty() && index >= 0;
}

// One step of the table loop; false when it should pause.
bool TableStep(int64_t now) {
  // The due row in front: logged, dropped when it names no node instance, else released.
  auto d = models::GetExpiredDelayAppinst(now);
  if (!d.ok()) {
    if (!d.status().IsNotFound()) log::Error("IntervalMngTaskLocal=>get delay error:", d.status());
    return false;
  }
  log::Debug("handle delay engine:", d->Engine, ", executionUid:", d->ExecutionUid,
             ", appInstId:", d->AppInstId, ", index:", d->Index);
  if (!ValidDelay(d->ExecutionUid, d->AppInstId, d->Index)) {
    log::Error("===>invalid member:", "{id:", d->Id, " engine:", d->Engine,
               " execution_uid:", d->ExecutionUid, " app_inst_id:", d->AppInstId,
               " index:", d->Index, "}");
    (void)models::DeleteDelayAppInstQueue(d->Id);
    return true;
  }
  // Only the process whose delete removed the row pushes it.
  auto r = models::ReleaseExpiredDelayAppInst(now);
  if (r.ok() && !*r) return true;  // another process took it
  if (r.ok() || !r.status().IsNotFound()) {
    global::WorkflowInfo(
        d->ExecutionUid,
        log::Sprint({"push interval appinst([", std::to_string(d->Index), "] interval-", d->Name,
                     ") back to appinst queue: ", models::kAppInstQueue,
                     " , result:", ErrText(r.status())}));
  }
  return r.ok();
}

// The due member in front, or nullopt when none is due; an error of Redis as the status.
Result<std::optional<std::string>> DueMember(utils::RedisPool& pool, int64_t now) {
  auto due = pool.Borrow().Command(
      {"ZRANGEBYSCORE", models::kDelayZSet, "-inf", std::to_string(now), "LIMIT", "0", "1"});
  if (!due.ok()) return due.status();
  if (due->elements.empty()) return std::optional<std::string>();
  return std::optional<std::string>(due->elements[0].str);
}

// One step of the Redis loop: the pause it asks for, zero for none.
std::chrono::milliseconds RedisStep(utils::RedisPool& pool, int64_t now) {
  auto front = DueMember(pool, now);
  Status error = front.status();
  if (front.ok() && !*front) return kDelayRedisIdlePause;
  if (front.ok()) {
    const std::string member = **front;
    auto e = models::ParseAppInstElement(member);
    if (!e.ok() || !ValidDelay(e->ExecutionUid, e->NodeId, e->Index)) {
      if (!e.ok()) {
        log::Error(std::string(models::kDelayZSet), now, "无效格式:", member);
      } else {
        log::Error("===>invalid member:", member, " in queue:", std::string(models::kAppInstQueue));
      }
      // Whoever removes it, nothing is queued for it.
      (void)pool.Borrow().Command({"ZREM", models::kDelayZSet, member});
      return std::chrono::milliseconds::zero();
    }
    log::Debug("handle delay task:", member, " execution_uid:", e->ExecutionUid,
               ", appinstid:", e->NodeId, ", index:", e->Index, ", in ",
               std::string(models::kAppInstQueue));
    // Only the process whose ZREM removed the member pushes it.
    auto r = models::ReleaseExpiredDelayMember(now);
    if (r.ok() ? *r : !r.status().IsNotFound()) {
      global::WorkflowInfo(
          e->ExecutionUid,
          log::Sprint({"push interval appinst(", member, ") back to ", models::kAppInstQueue,
                       " queue, result:", ErrText(r.status())}));
    }
    if (r.ok() || r.status().IsNotFound()) return std::chrono::milliseconds::zero();
    error = r.status();
  }
  log::Error("DelayMngTask error:", "zcount", std::string(models::kDelayZSet), now, "-inf", error);
  return kDelayRedisErrorPause;
}

}  // namespace

void RunDelayTableLoop(const DelayLoopOptions& o) {
  log::Info("Start IntervalMngTaskLocal...");
  while (!o.stop.stop_requested()) {
    if (!TableStep(NowUnix())) Pause(o, kDelayTablePause);
  }
}

void RunDelayRedisLoop(const DelayLoopOptions& o) {
  log::Info("Start IntervalMngTask...");
  auto pool = utils::RdsPool();
  Status reachable = pool ? pool->Borrow().status() : Status::Error("redis is not in use");
  if (!reachable.ok()) {
    log::Error("get redis client error", reachable);
  } else {
    // Each step borrows its own connections; one that Redis dropped is not reused.
    while (!o.stop.stop_requested()) {
      auto pause = RedisStep(*pool, NowUnix());
      if (pause > std::chrono::milliseconds::zero()) Pause(o, pause);
    }
  }
  log::Info("End IntervalMngTask...");
}

void IntervalMngTaskLocal(utils::ThreadGroup& group) {
  group.Start([](std::stop_token stop) { RunDelayTableLoop({stop}); });
}
void IntervalMngTask(utils::ThreadGroup& group) {
  group.Start([](std::stop_token stop) { RunDelayRedisLoop({stop}); });
}

}  // namespace vireon::tasks
