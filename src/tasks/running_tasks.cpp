/*
 * Keeps a locked set of task names; MakeRunningCrontabTasks must run before RunningCrontabTasks is
 * used, and calling it again puts a new empty set in its place.
 */
#include "tasks/running_tasks.h"

#include <mutex>

namespace vireon::tasks {

std::shared_ptr<RunningTasks> RunningCrontabTasks;

void RunningTasks::AddTask(const std::string& name) {
  std::unique_lock l(lock);
  task[name] = true;
}

void RunningTasks::DeleteTask(const std::string& name) {
  std::unique_lock l(lock);
  task.erase(name);
}

bool RunningTasks::Exist(const std::string& name) {
  std::unique_lock l(lock);
  return task.count(name) > 0;
}

void MakeRunningCrontabTasks() { RunningCrontabTasks = std::make_shared<RunningTasks>(); }

}  // namespace vireon::tasks
