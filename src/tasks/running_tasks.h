#pragma once
// A process-wide set of names of running tasks. Thread-safe: every operation takes the
// lock exclusively.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

namespace vireon::tasks {

class RunningTasks {
 public:
  void AddTask(const std::string& name);
  // A name that is not in the set is left alone.
  void DeleteTask(const std::string& name);
  bool Exist(const std::string& name);

 private:
  std::map<std::string, bool> task;
  std::shared_mutex lock;
};

// Made empty by start-up (MakeRunningCrontabTasks); nullptr before.
extern std::shared_ptr<RunningTasks> RunningCrontabTasks;
void MakeRunningCrontabTasks();

}  // namespace vireon::tasks
