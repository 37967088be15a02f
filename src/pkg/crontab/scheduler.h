#pragma once
// The cron scheduler: a registry of named tasks, each a schedule and a function, and one loop
// that waits until the earliest next run on the process's time source, starts every task due
// then in a thread of its own, and looks again when the registry changes. Workflow timers are
// registered under the workflow id in decimal; built-in tasks under names of their own.
//
// Thread-safety: every member may be called from any thread. A change never waits for the
// loop: it marks the registry changed and wakes the loop, which may be busy or stopped.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "pkg/crontab/schedule.h"
#include "utils/status.h"
#include "utils/thread_group.h"
#include "utils/time_source.h"

namespace vireon::crontab {

// The function of a task, given the task's workflow id (-1 for tasks of no workflow).
using TaskFunc = std::function<Status(int64_t workflow_id)>;

class Task {
 public:
  // A run's error is kept with its due time, up to this many.
  static constexpr size_t kErrLimit = 100;

  Task(std::string name, std::string spec_text, Schedule spec, TaskFunc fn, int64_t workflow_id);

  // Calls the function with the workflow id; an error is kept (up to kErrLimit) with due.
  Status Run(utils::TimePoint due);

  const std::string& Name() const { return name_; }
  const std::string& GetSpec() const { return spec_text_; }
  int64_t WorkflowId() const { return workflow_id_; }
  utils::TimePoint GetNext() const;
  utils::TimePoint GetPrev() const;
  // Next becomes the schedule's next time after t (zero when there is none).
  void SetNext(utils::TimePoint t);
  void SetPrev(utils::TimePoint t);
  // The kept errors, each "<time>:<error><br>", the time with its fraction, zone offset and
  // zone name.
  std::string GetStatus() const;
  size_t ErrorCount() const;

 private:
  struct TaskErr {
    utils::TimePoint t;
    std::string errinfo;
  };
  const std::string name_;
  const std::string spec_text_;
  const Schedule spec_;
  const TaskFunc fn_;
  const int64_t workflow_id_;
  mutable std::mutex mu_;
  utils::TimePoint prev_{}, next_{};
  std::deque<TaskErr> errors_;
};

// A task from an expression; fails with the parser's message.
Result<std::shared_ptr<Task>> NewTask(std::string name, std::string expression, TaskFunc fn,
                                      int64_t workflow_id);

class Scheduler {
 public:
  Scheduler() = default;
  ~Scheduler() { StopTask(); }
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers the task under the name, replacing the task of that name, with its next run
  // computed from now.
  void AddTask(const std::string& name, std::shared_ptr<Task> task);
  // False when no task has the name (or, with only, when another task has it now).
  bool DeleteTask(const std::string& name, const Task* only = nullptr);
  std::shared_ptr<Task> GetTask(const std::string& name) const;
  // The registry at this moment, by name.
  std::map<std::string, std::shared_ptr<Task>> AdminTaskList() const;

  // Starts the loop in a thread of its own; does nothing while it runs.
  void StartTask();
  // Ends the loop and waits for it and for the runs it started; does nothing when stopped.
  // The tasks stay registered; StartTask may start the loop again.
  void StopTask();
  bool Started() const;

 private:
  void Loop(std::stop_token stop);
  void RunLoop(std::stop_token stop);
  // Every task's next run from now.
  // Every task's next run after `from`, and never at or before its last run.
  void Recompute(utils::TimePoint from);
  std::vector<std::shared_ptr<Task>> Sorted() const;
  void Changed();

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Task>> tasks_;
  bool started_ = false;
  bool changed_ = false;
  utils::TimePoint changed_at_{};  // the first change the loop has not taken yet
  std::stop_source wake_;  // the loop's current wait
  std::mutex start_mu_;    // StartTask and StopTask, one at a time
  utils::ThreadGroup group_;
};

// The process's scheduler and its short forms.
Scheduler& ProcessScheduler();
inline void AddTask(const std::string& name, std::shared_ptr<Task> task) {
  ProcessScheduler().AddTask(name, std::move(task));
}
inline std::map<std::string, std::shared_ptr<Task>> AdminTaskList() {
  return ProcessScheduler().AdminTaskList();
}
inline void StartTask() { ProcessScheduler().StartTask(); }
inline void StopTask() { ProcessScheduler().StopTask(); }

}  // namespace vireon::crontab
