/*
 * Checks that the set of running task names holds each name once and stands up to use from several
 * threads.
 */
#include "tasks/running_tasks.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vireon::tasks {
namespace {

TEST(RunningTasksTest, AddDeleteExist) {
  RunningTasks t;
  EXPECT_FALSE(t.Exist("cron#1"));
  t.AddTask("cron#1");
  t.AddTask("cron#1");
  EXPECT_TRUE(t.Exist("cron#1"));
  t.DeleteTask("cron#1");  // one entry: gone after one delete
  EXPECT_FALSE(t.Exist("cron#1"));
  // Deleting an unknown name does nothing.
  t.DeleteTask("never added");
  MakeRunningCrontabTasks();
  ASSERT_NE(RunningCrontabTasks, nullptr);
  EXPECT_FALSE(RunningCrontabTasks->Exist("cron#1"));
}

TEST(RunningTasksTest, ConcurrentUse) {
  RunningTasks t;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&t, i] {
      for (int j = 0; j < 200; ++j) {
        std::string name = std::to_string(i) + "#" + std::to_string(j);
        // Names differ between threads, so the outcome does not depend on their timing: even j
        // stay, odd ones go, hence 3#10 but not 3#11.
        t.AddTask(name);
        if (j % 2) t.DeleteTask(name);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(t.Exist("3#10"));
  EXPECT_FALSE(t.Exist("3#11"));
}

}  // namespace
}  // namespace vireon::tasks
