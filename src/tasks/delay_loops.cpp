#include "tasks/delay_loops.h"

#include <thread>

#include "models/app_inst.h"
#include "models/delay.h"
#include "utils/logger.h"
#include "utils/redis_pool.h"
#include "utils/timefmt.h"

namespace vireon::tasks {

namespace {

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(utils::Now().time_since_epoch()).count();
}

void Pause(const DelayLoopOptions& o, std::chrono::milliseconds d) {
  if (o.sleep) {
    o.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// A row or member names a node instance when its execution uid and node id are set and its
// index is not negative.
bool ValidDelay(const std::string& execution_uid, const std::string& node_id, int64_t index) {
  return !execution_uid.empty() && !node_id.empty() && index >= 0;
}

// Removes the due row in front when it names no node instance; true when one was removed.
bool DropInvalidRow(int64_t now) {
  auto d = models::GetExpiredDelayAppinst(now);
  if (!d.ok() || ValidDelay(d->ExecutionUid, d->AppInstId, d->Index)) return false;
  log::Error("===>invalid member:", "{id:", d->Id, " engine:", d->Engine, " execution_uid:",
             d->ExecutionUid, " app_inst_id:", d->AppInstId, " index:", d->Index, "}");
  (void)models::DeleteDelayAppInstQueue(d->Id);
  return true;
}

// Removes the due member in front when it is not a node-instance element; true when one
// was removed. Another process may remove it first; either way nothing is queued.
bool DropInvalidMember(utils::RedisPool& pool, int64_t now) {
  auto h = pool.Borrow();
  auto due = h.Command({"ZRANGEBYSCORE", models::kDelayZSet, "-inf", std::to_string(now), "LIMIT",
                        "0", "1"});
  if (!due.ok() || due->elements.empty()) return false;
  const std::string member = due->elements[0].str;
  auto e = models::ParseAppInstElement(member);
  if (e.ok() && ValidDelay(e->ExecutionUid, e->NodeId, e->Index)) return false;
  if (!e.ok()) {
    log::Error(std::string(models::kDelayZSet), now, "无效格式:", member);
  } else {
    log::Error("===>invalid member:", member, " in queue:", std::string(models::kAppInstQueue));
  }
  (void)h.Command({"ZREM", models::kDelayZSet, member});
  return true;
}

}  // namespace

void RunDelayTableLoop(const DelayLoopOptions& o) {
  log::Info("Start IntervalMngTaskLocal...");
  while (!o.stop.stop_requested()) {
    const int64_t now = NowUnix();
    if (DropInvalidRow(now)) continue;
    // A released row, or one another process took: the next due row follows at once.
    auto r = models::ReleaseExpiredDelayAppInst(now);
    if (r.ok()) continue;
    if (!r.status().IsNotFound()) log::Error("IntervalMngTaskLocal=>release delay error:", r.status());
    Pause(o, kDelayTablePause);
  }
}

void RunDelayRedisLoop(const DelayLoopOptions& o) {
  log::Info("Start IntervalMngTask...");
  auto pool = utils::RdsPool();
  if (!pool) {
    log::Error("get redis client error", "redis is not in use");
  } else if (auto h = pool->Borrow(); !h.ok()) {
    log::Error("get redis client error", h.status());
  } else {
    // Each release borrows its own connection; one that Redis dropped is not reused.
    while (!o.stop.stop_requested()) {
      const int64_t now = NowUnix();
      if (DropInvalidMember(*pool, now)) continue;
      auto r = models::ReleaseExpiredDelayMember(now);
      if (r.ok()) continue;
      if (r.status().IsNotFound()) {
        Pause(o, kDelayRedisIdlePause);
        continue;
      }
      log::Error("DelayMngTask error:", "zcount", std::string(models::kDelayZSet), now, "-inf",
                 r.status());
      Pause(o, kDelayRedisErrorPause);
    }
  }
  log::Info("End IntervalMngTask...");
}

void IntervalMngTaskLocal() { std::thread([] { RunDelayTableLoop(); }).detach(); }
void IntervalMngTask() { std::thread([] { RunDelayRedisLoop(); }).detach(); }

}  // namespace vireon::tasks
