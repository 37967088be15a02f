#include "apps/script/watcher.h"

#include <gtest/gtest.h>

#include <atomic>

#include "models/execution.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace vireon::apps::script {
namespace {

using namespace std::chrono_literals;

// The watcher's rounds on a clock that moves by its sleeps: the status each round reads is
// scripted, so a test sees what every answer does.
TEST(StopWatcherTest, WhatEachStatusDoes) {
  struct Case {
    std::vector<std::string> answers;  // one per round; "!" a failed read; then "doing"
    std::chrono::seconds limit;
    int cancels;
    std::string logged;  // "" nothing
  };
  for (const Case& c : {Case{{"doing", "!", "stop"}, 60s, 1, "e1 receive stop command, cancel()"},
                        Case{{"doing", "done"}, 60s, 0, ""},
                        Case{{"error"}, 60s, 0, ""},
                        Case{{}, 1s, 1, "e1 timeout, cancel()"}}) {
    vireon::testing::FakeTimeSource time;
    std::atomic<size_t> round{0};
    StopWatcher watcher(time, [&](const std::string& uid, const std::string& engine) -> Result<std::string> {
      EXPECT_EQ(uid, "e1");
      EXPECT_EQ(engine, "fast");
      size_t i = round++;
      if (i >= c.answers.size()) return std::string("doing");
      if (c.answers[i] == "!") return Status::Error("no such key");
      return c.answers[i];
    });
    vireon::testing::LogCapture logs;
    std::atomic<int> cancels{0};
    watcher.Watch("e1", "fast", c.limit, [&] { ++cancels; });
    watcher.WaitIdle();  // the thread ends with its last watch
    EXPECT_EQ(cancels.load(), c.cancels);
    EXPECT_EQ(watcher.Watching(), 0u);
    int found = 0;
    for (const std::string& line : logs.lines()) {
      found += !c.logged.empty() && line.find(c.logged) != std::string::npos;
    }
    EXPECT_EQ(found, c.logged.empty() ? 0 : 1) << c.logged;
    EXPECT_GE(time.SleepCount(200ms), 1u);
    EXPECT_EQ(time.SleepCount(200ms), time.Sleeps().size()) << "every pause is 200 ms";
  }
}

// A stop node caches "stop" for its own branch; the scripts of the run's other branches run
// on. Only a stop request reads "stop".
TEST(StopWatcherTest, OnlyAStopRequestReadsStop) {
  for (const char* engine : {"standard", "fast"}) {
    const std::string uid = std::string("watched-") + engine;
    auto read = [&] {
      auto r = models::StopWatchStatus(uid, engine);
      return r.ok() ? *r : "error: " + r.status().message();
    };
    ASSERT_TRUE(models::SetExecutionStatusCache(uid, engine, "doing").ok());
    EXPECT_EQ(read(), "doing");
    ASSERT_TRUE(models::SetExecutionStatusCache(uid, engine, "stop").ok());
    EXPECT_EQ(read(), "doing") << "a stop node's mark";
    ASSERT_TRUE(models::RequestExecutionStop(uid, engine).ok());
    EXPECT_EQ(read(), "stop");
  }
}

TEST(StopWatcherTest, AStopOfTheWatcherCancelsEveryRunAndLaterOnes) {
  vireon::testing::FakeTimeSource time;
  std::atomic<int> reads{0};
  StopWatcher watcher(time, [&](const std::string&, const std::string&) -> Result<std::string> {
    ++reads;
    return std::string("doing");
  });
  std::atomic<int> cancels{0};
  watcher.Watch("a", "standard", 3600s, [&] { ++cancels; });
  watcher.Watch("a", "standard", 3600s, [&] { ++cancels; });
  const uint64_t gone = watcher.Watch("b", "standard", 3600s, [&] { ++cancels; });
  watcher.Unwatch(gone);
  watcher.Stop();
  EXPECT_EQ(cancels.load(), 2);
  watcher.Watch("c", "standard", 3600s, [&] { ++cancels; });
  EXPECT_EQ(cancels.load(), 3);
  EXPECT_EQ(watcher.Watching(), 0u);
}

}  // namespace
}  // namespace vireon::apps::script
