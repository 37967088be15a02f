/*
 * Runs named cron tasks from one loop thread that sleeps until the earliest next run, starts each
 * task due by then through the thread group and moves its previous and next run on. Registry edits
 * go through Changed(), which raises a flag and ends the loop's current wait, so the loop computes
 * the next runs afresh. The scheduler's mutex guards the registry and the flags, while each task
 * guards its own times and errors, so a running task does not hold up the registry. Starting and
 * stopping exclude each other through a separate mutex.
 */
#include "pkg/crontab/scheduler.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <utility>

#include "utils/logger.h"

namespace vireon::crontab {

namespace {

// "2006-01-02 15:04:05.123456789 +0100 CET".
std::string StatusTime(utils::TimePoint t) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the remainder at or above zero for times before 1970
  // too.
  const auto secs = floor<seconds>(t);
  const std::time_t tt = secs.time_since_epoch().count();
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[96];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  int64_t ns = duration_cast<nanoseconds>(t - secs).count();
  // A whole second prints no fraction. Otherwise 120000000 ns becomes ".120000000" and is cut to
  // ".12"; a nonzero digit is certain here, so the trimming stops before the point.
  if (ns > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  std::strftime(buf, sizeof buf, " %z %Z", &tm);
  return out + buf;
}

// How long the loop waits when nothing is due.
constexpr auto kIdleWait = std::chrono::hours(24 * 365 * 10);

}  // namespace

Task::Task(std::string name, std::string spec_text, Schedule spec, TaskFunc fn, int64_t workflow_id)
    : name_(std::move(name)),
      spec_text_(std::move(spec_text)),
      spec_(spec),
      fn_(std::move(fn)),
      workflow_id_(workflow_id) {}

// The function runs without the mutex, so the loop can read and move the task's times during a
// long run. An empty function counts as success. Once the limit is reached later errors are
// dropped, so the earliest ones stay.
Status Task::Run(utils::TimePoint due) {
  Status st = fn_ ? fn_(workflow_id_) : Status();
  if (!st.ok()) {
    std::lock_guard lock(mu_);
    if (errors_.size() < kErrLimit) errors_.push_back({due, st.message()});
  }
  return st;
}

utils::TimePoint Task::GetNext() const {
  std::lock_guard lock(mu_);
  return next_;
}

utils::TimePoint Task::GetPrev() const {
  std::lock_guard lock(mu_);
  return prev_;
}

// The search needs no lock because the schedule is const; only storing the result does.
void Task::SetNext(utils::TimePoint t) {
  const utils::TimePoint next = Next(spec_, t);
  std::lock_guard lock(mu_);
  next_ = next;
}

void Task::SetPrev(utils::TimePoint t) {
  std::lock_guard lock(mu_);
  prev_ = t;
}

std::string Task::GetStatus() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& e : errors_) out += StatusTime(e.t) + ":" + e.errinfo + "<br>";
  return out;
}

size_t Task::ErrorCount() const {
  std::lock_guard lock(mu_);
  return errors_.size();
}

Result<std::shared_ptr<Task>> NewTask(std::string name, std::string expression, TaskFunc fn,
                                      int64_t workflow_id) {
  auto spec = Parse(expression);
  if (!spec.ok()) return spec.status();
  return std::make_shared<Task>(std::move(name), std::move(expression), *spec, std::move(fn), workflow_id);
}

// The next run is set before the task enters the registry, so the loop does not find a new task
// there with a zero time. The lock must be released before Changed(), which takes the same
// non-recursive mutex.
void Scheduler::AddTask(const std::string& name, std::shared_ptr<Task> task) {
  if (!task) return;
  task->SetNext(utils::Now());
  {
    std::lock_guard lock(mu_);
    tasks_[name] = std::move(task);
  }
  Changed();
}

// The comparison with only and the erase happen under one lock, so a caller removing its own task
// cannot hit one that has just replaced it.
bool Scheduler::DeleteTask(const std::string& name, const Task* only) {
  {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(name);
    if (it == tasks_.end() || (only && it->second.get() != only)) return false;
    tasks_.erase(it);
  }
  Changed();
  return true;
}

std::shared_ptr<Task> Scheduler::GetTask(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(name);
  return it == tasks_.end() ? nullptr : it->second;
}

// The copy shares the tasks but not the map, so callers can walk it without holding the mutex.
std::map<std::string, std::shared_ptr<Task>> Scheduler::AdminTaskList() const {
  std::lock_guard lock(mu_);
  return tasks_;
}

// A stopped loop needs no mark, since RunLoop begins by recomputing every task. With changes at
// 10:00:00 and 10:00:05 before the loop looks, the first time is kept, so a run due at 10:00:03 is
// still found.
void Scheduler::Changed() {
  std::lock_guard lock(mu_);
  if (!started_) return;
  // The loop takes a change a moment later (or much later when busy): its next runs count
  // from the change, so a task due right after it is not passed over.
  if (!changed_) changed_at_ = utils::Now();
  changed_ = true;
  wake_.request_stop();
}

bool Scheduler::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

void Scheduler::StartTask() {
  std::lock_guard start(start_mu_);
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
    changed_ = false;
  }
  group_.Reopen();
  group_.Start([this](std::stop_token stop) { Loop(stop); });
}

// The mutex is released before the join because the loop takes it too; joining under it would
// deadlock.
void Scheduler::StopTask() {
  std::lock_guard start(start_mu_);
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    started_ = false;
    wake_.request_stop();
  }
  group_.StopAndJoin();
}

// If a task already ran for 10:00:05 and the change dates from 10:00:04, counting from the change
// would yield 10:00:05 again; the later of the two times prevents the second run.
void Scheduler::Recompute(utils::TimePoint from) {
  for (const auto& [name, task] : AdminTaskList()) task->SetNext(std::max(from, task->GetPrev()));
}

std::vector<std::shared_ptr<Task>> Scheduler::Sorted() const {
  std::vector<std::shared_ptr<Task>> out;
  for (const auto& [name, task] : AdminTaskList()) out.push_back(task);
  // A task with no next run sorts after every task with one.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    // The zero time would compare as very early, so it is handled before the plain comparison.
    // Equal times keep the registry's name order.
    const auto x = a->GetNext(), y = b->GetNext();
    if (x == utils::TimePoint{}) return false;
    if (y == utils::TimePoint{}) return true;
    return x < y;
  });
  return out;
}

void Scheduler::Loop(std::stop_token stop) {
  // A loop that ends by a failure is started again: the timers must not stop silently.
  while (!stop.stop_requested()) {
    try {
      RunLoop(stop);
    } catch (const std::exception& e) {
      log::Error("run() crontab error occurred, err:", e.what());
    } catch (...) {
      log::Error("run() crontab error occurred, err:", "unknown");
    }
  }
  log::Debug("run() crontab end...");
}

void Scheduler::RunLoop(std::stop_token stop) {
  Recompute(utils::Now());
  utils::TimeSource& clock = utils::ProcessTimeSource();
  while (!stop.stop_requested()) {
    const auto sorted = Sorted();
    const utils::TimePoint first = sorted.empty() ? utils::TimePoint{} : sorted.front()->GetNext();
    const utils::TimePoint wake_at = first == utils::TimePoint{} ? clock.Now() + kIdleWait : first;
    std::stop_source wake;
    bool changed = false;
    utils::TimePoint changed_at{};
    {
      // Taking the flag and publishing this pass's stop source under one lock leaves no gap: an
      // earlier change is seen in the flag, a later one ends the coming wait.
      std::lock_guard lock(mu_);
      changed = std::exchange(changed_, false);
      changed_at = changed_at_;
      if (!changed) wake_ = wake;
    }
    if (changed) {
      Recompute(changed_at);
      continue;
    }
    std::stop_callback on_stop(stop, [&wake] { wake.request_stop(); });
    const bool due = clock.WaitUntil(wake_at, wake.get_token());
    if (stop.stop_requested()) return;
    if (!due) continue;  // changed: looked at again above
    // The registry as it is now: a task replaced or removed while the loop waited is gone.
    for (const auto& task : Sorted()) {
      // The list is sorted, so the first task that is not due ends the pass.
      const utils::TimePoint next = task->GetNext();
      if (next == utils::TimePoint{} || next > wake_at) break;
      // The run holds its own reference to the task and a copy of the due time, because the task
      // may be removed and its next run moves on below.
      group_.Run([task, next] {
        try {
          (void)task->Run(next);
        } catch (const std::exception& e) {
          log::Error("crontab task ", task->Name(), " failed: ", e.what());
        }
      });
      task->SetPrev(next);
      // Counting from the planned wake time, not the clock, keeps runs that came due during a slow
      // pass: after a 10:00:00 wake, an every-second task gets 10:00:01 even if it is already
      // 10:00:02.
      task->SetNext(wake_at);
    }
  }
}

Scheduler& ProcessScheduler() {
  static auto* scheduler = new Scheduler;  // never freed: the process ends with _exit
  return *scheduler;
}

}  // namespace vireon::crontab
