// The approval waiter: one thread, started with the first wait, that looks at every waiting
// e-mail approval once per pause. It holds no consumer slot, so waiting approvals never keep
// other runs from their node instances.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "apps/email/email.h"
#include "apps/email/waits.h"
#include "models/app_inst.h"
#include "models/execution.h"
#include "utils/logger.h"
#include "utils/thread_group.h"
#include "utils/time_source.h"
#include "utils/timefmt.h"
#include "utils/vocabulary.h"

namespace vireon::apps::email {
namespace {

constexpr std::chrono::seconds kLook{5};

bool DefaultPause(std::stop_token stop) { return utils::SleepFor(kLook, std::move(stop)); }

class Waiter {
 public:
  void Add(Wait w) {
    std::lock_guard l(mu_);
    for (const Wait& x : waits_) {
      if (x.Key() == w.Key()) return;
    }
    waits_.push_back(std::move(w));
    if (!running_ && !stopped_) {
      running_ = true;
      group_.Start([this](std::stop_token stop) { Loop(stop); });
    }
    cv_.notify_all();
  }
  size_t Count() const {
    std::lock_guard l(mu_);
    return waits_.size();
  }
  void Stop() {
    {
      std::lock_guard l(mu_);
      stopped_ = true;
    }
    group_.StopAndJoin();
    std::lock_guard l(mu_);
    waits_.clear();
    running_ = false;
    stopped_ = false;  // a later wait (tests) starts it again
    group_.Reopen();
  }
  void SetPause(LookPause p) {
    std::lock_guard l(mu_);
    pause_ = p ? std::move(p) : LookPause(&DefaultPause);
  }

 private:
  void Remove(const std::string& key) {
    std::lock_guard l(mu_);
    waits_.erase(std::remove_if(waits_.begin(), waits_.end(), [&](const Wait& w) { return w.Key() == key; }),
                 waits_.end());
  }

  // Before a round's looks: a wait whose run was stopped is cancelled, one whose time is up ends
  // "stopped".
  void BeforePause(std::vector<Wait>& round) {
    for (auto it = round.begin(); it != round.end();) {
      auto status = models::GetExecutionCacheStatus(it->uid, it->engine);
      if (status.ok() && *status == utils::kStatusStop) {
        Cancel(*it);
        it = round.erase(it);
      } else if (it->counter > it->timeout) {
        log::Warn("[", it->uid, "] email approval ", it->approval_id, " ", it->title, " timeout, more than ",
                  it->timeout);
        Finish(*it, kStopped, {});
        it = round.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Look(Wait& w) {
    auto ops = models::GetEmailApprovalOperationsByApprovalId(w.approval_id);
    if (!ops.ok()) {
      Finish(w, 0, ops.status());
      return;
    }
    log::Info("[", w.uid, "] email approval ", w.approval_id, " ", w.type, " waiting...");
    if (int64_t decided = Decide(w.type, *ops); decided != 0) {
      Finish(w, decided, {});
      return;
    }
    w.counter += kLook.count();
    std::lock_guard l(mu_);
    for (Wait& x : waits_) {
      if (x.Key() == w.Key()) x.counter = w.counter;
    }
  }

  // The approval's end is recorded, then the node is queued again to answer it.
  void Finish(const Wait& w, int64_t status, const Status& read_error) {
    Status st = EndApproval(w.approval_id, status, read_error);
    if (!st.ok()) log::Error("[", w.uid, "] email approval ", w.approval_id, " end error:", st.message());
    auto r = models::ResumeWaitingNode(w.user, w.uid, w.node_id, w.index, w.loop_index);
    if (!r.pushed.ok()) log::Error("[", w.uid, "] email approval ", w.approval_id, " queue error:", r.pushed.message());
    Remove(w.Key());  // once queued: a wait counted is one not handed back yet
  }

  // A stopped run: the approval ends as stopped and the node as cancelled; nothing is queued
  // (the stop queues what the run still needs to end).
  void Cancel(const Wait& w) {
    log::Warn("[", w.uid, "] email approval ", w.approval_id, " ", w.title, " is terminated");
    (void)EndApproval(w.approval_id, kStopped, {});
    if (w.engine == utils::kEngineStandard) {
      auto inst = models::GetAppInst(w.user, w.uid, w.node_id, w.index, w.loop_index, w.engine);
      if (inst.ok()) (void)models::CancelAppInst(w.uid, *inst);
    }
    Remove(w.Key());  // as in Finish: counted until all of it is done
  }

  void Loop(std::stop_token stop) {
    for (;;) {
      std::vector<Wait> round;
      LookPause pause;
      {
        std::unique_lock l(mu_);
        if (!cv_.wait(l, stop, [this] { return !waits_.empty(); })) return;
        round = waits_;
        pause = pause_;
      }
      BeforePause(round);
      if (round.empty()) continue;
      if (!pause(stop)) return;
      for (Wait& w : round) Look(w);
    }
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Wait> waits_;
  LookPause pause_{&DefaultPause};
  bool running_ = false;
  bool stopped_ = false;
  utils::ThreadGroup group_;
};

Waiter& TheWaiter() {
  static Waiter* w = new Waiter();  // stopped by the shutdown step, never destroyed
  return *w;
}

}  // namespace

void AddWait(Wait w) { TheWaiter().Add(std::move(w)); }
void SetLookPause(LookPause pause) { TheWaiter().SetPause(std::move(pause)); }
size_t WaitingApprovals() { return TheWaiter().Count(); }
void StopApprovalWaiter() { TheWaiter().Stop(); }

Status EndApproval(const std::string& approval_id, int64_t status, const Status& read_error) {
  auto row = models::GetEmailApproval(approval_id);
  if (!row.ok()) return row.status();
  row->Status = status;
  row->EndAt = utils::FormatLocalTime(utils::Now());
  auto written = models::UpdateEmailApproval(*row);
  if (!written.ok()) return written.status();
  return read_error;
}

}  // namespace vireon::apps::email
