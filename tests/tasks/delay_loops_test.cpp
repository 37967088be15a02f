/*
 * Drives the table loop and the Redis loop that move due delays onto an engine's instance queue,
 * on a fake clock, and checks what reaches the queue and what stays behind. A test stores delays
 * around a fixed now, runs a loop on its own thread until the loop pauses for a chosen length,
 * then drains the queue. The sleep hook ties this together: it records each pause in the calling
 * thread's watch and requests the stop there, so the watch must be set before the loop starts.
 */
#include "tasks/delay_loops.h"

#include <gtest/gtest.h>

#include <set>
#include <stop_token>
#include <thread>

#include "models/app_inst.h"
#include "models/delay.h"
#include "tasks/tasks_fixture.h"
#include "testing/fake_clock.h"
#include "utils/queue.h"

namespace vireon::tasks {
namespace {

using std::chrono::seconds;

constexpr int64_t kNow = 1'800'000'000;

class DelayLoopTest : public testing::TasksTest {
 protected:
  void SetUp() override {
    TasksTest::SetUp();
    time_.Set(utils::TimePoint(seconds(kNow)));
    // The pauses of the loop run by this thread's RunUntilPause.
    time_.OnSleep([](std::chrono::nanoseconds d) {
      // The hook captures nothing and reads the sleeping thread's own watch, so a sleep outside
      // RunUntilPause is ignored.
      if (!watch) return;
      watch->pauses.push_back(d);
      // Only a pause of exactly the wanted length stops the loop; other lengths are recorded and
      // the loop goes on.
      if (d == watch->want) watch->stop.request_stop();
    });
  }

  static void AddRow(const std::string& engine, const std::string& uid, const std::string& node,
                     int64_t index, int64_t loop, int64_t ts) {
    models::DelayAppinstQueue d;
    d.Engine = engine;
    d.ExecutionUid = uid;
    d.AppInstId = node;
    d.Index = index;
    d.LoopIndex = loop;
    d.WorkflowUser = "alice";
    d.Name = "wait";
    d.Ts = ts;
    ASSERT_TRUE(models::AddDelayAppinstQueue(d).ok());
  }
  struct PauseWatch {
    std::chrono::milliseconds want;
    std::stop_source stop;
    std::vector<std::chrono::nanoseconds> pauses;
  };
  // One per thread, so two competing loops record and stop independently.
  static inline thread_local PauseWatch* watch = nullptr;

  // Runs the loop until it first pauses for want (nothing left to do); its pauses move the
  // fake clock.
  static std::vector<std::chrono::nanoseconds> RunUntilPause(void (*loop)(const DelayLoopOptions&),
                                                             std::chrono::milliseconds want) {
    PauseWatch w{want, {}, {}};
    watch = &w;
    loop(DelayLoopOptions{w.stop.get_token()});
    watch = nullptr;
    return w.pauses;
  }
  // Every element on the queue of the engine, in order (in process or in Redis).
  static std::vector<std::string> Drain(std::string_view engine) {
    std::vector<std::string> out;
    for (;;) {
      auto r = utils::LPopQueue(models::kAppInstQueue, engine);
      // A failed pop ends the drain just as an empty queue does.
      if (!r.ok() || !*r) return out;
      out.push_back(**r);
    }
  }
  int64_t Rows() {
    return db_->QueryRow("select count(*) as n from delay_appinst_queue")->Int("n");
  }

};

TEST_F(DelayLoopTest, TableLoopReleasesDueRowsToTheirEngine) {
  AddRow("fast", "e1", "n1", 2, 3, kNow);
  // A row with an empty engine is expected on the "standard" queue.
  AddRow("", "e2", "n2", 0, 0, kNow - 5);
  AddRow("standard", "e3", "", 0, 0, kNow - 1);  // no node: dropped
  AddRow("fast", "e4", "n4", 0, 0, kNow + 1);    // not due yet
  RunUntilPause(&RunDelayTableLoop, kDelayTablePause);
  EXPECT_EQ(Drain("fast"), std::vector<std::string>{"appInst#alice#e1#n1#2#3"});
  EXPECT_EQ(Drain("standard"), std::vector<std::string>{"appInst#alice#e2#n2#0#0"});
  // Only e4 is left: the row without a node was deleted although nothing was queued for it.
  EXPECT_EQ(Rows(), 1);
  // Now equals e4's time, and a delay is due once its time is reached, not just passed.
  time_.Advance(seconds(1));
  RunUntilPause(&RunDelayTableLoop, kDelayTablePause);
  EXPECT_EQ(Drain("fast"), std::vector<std::string>{"appInst#alice#e4#n4#0#0"});
}

TEST_F(DelayLoopTest, RedisLoopReleasesValidMembersAndDropsOthers) {
  Open(true);
  const std::string due = std::to_string(kNow);
  Redis({"ZADD", models::kDelayZSet, due, "appInst#alice#e1#n1#2#3"});
  Redis({"ZADD", models::kDelayZSet, due, "alice#7#e1#n1#2"});        // five parts
  Redis({"ZADD", models::kDelayZSet, due, "appInst#alice#e1##0#0"});  // no node
  Redis({"ZADD", models::kDelayZSet, std::to_string(kNow + 60), "appInst#alice#e9#n9#0#0"});
  RunUntilPause(&RunDelayRedisLoop, kDelayRedisIdlePause);
  EXPECT_EQ(Drain("standard"), std::vector<std::string>{"appInst#alice#e1#n1#2#3"});
  auto left = Redis({"ZRANGE", models::kDelayZSet, "0", "-1"});
  ASSERT_EQ(left.elements.size(), 1u);
  EXPECT_EQ(left.elements[0].str, "appInst#alice#e9#n9#0#0");
}

TEST_F(DelayLoopTest, RedisErrorPausesTenSeconds) {
  Open(true);
  // A plain string under the key makes Redis refuse sorted set commands with a type error.
  Redis({"SET", models::kDelayZSet, "not a sorted set"});
  auto pauses = RunUntilPause(&RunDelayRedisLoop, kDelayRedisErrorPause);
  // The wanted pause is the one that stops the loop, so it is the last recorded.
  EXPECT_EQ(pauses.back(), kDelayRedisErrorPause);
}

TEST_F(DelayLoopTest, RedisLoopWithoutRedisEnds) {
  // No Open(true) here: the loop must return by itself, before any pause could request a stop.
  auto pauses = RunUntilPause(&RunDelayRedisLoop, kDelayRedisIdlePause);
  EXPECT_TRUE(pauses.empty());
}

// Two loops, as of two processes, over the same due delays: each is queued exactly once.
TEST_F(DelayLoopTest, EachDelayIsReleasedOnceByCompetingLoops) {
  for (bool redis : {false, true}) {
    SCOPED_TRACE(redis ? "redis" : "table");
    Open(redis);
    constexpr int kDelays = 40;
    for (int i = 0; i < kDelays; ++i) {
      const std::string uid = std::string("e").append(std::to_string(i));
      if (redis) {
        // Scores run from kNow down to kNow - 39, so all forty are due at the start.
        Redis({"ZADD", models::kDelayZSet, std::to_string(kNow - i),
               models::FormatAppInstElement({"alice", uid, "n", 0, 0})});
      } else {
        AddRow("standard", uid, "n", 0, 0, kNow - i);
      }
    }
    auto loop = redis ? &RunDelayRedisLoop : &RunDelayTableLoop;
    auto idle = redis ? kDelayRedisIdlePause : kDelayTablePause;
    std::thread a([&] { RunUntilPause(loop, idle); });
    std::thread b([&] { RunUntilPause(loop, idle); });
    a.join();
    b.join();
    auto got = Drain("standard");
    // The size shows a lost or repeated delay, and the set of distinct elements shows a repeat
    // that would hide a loss.
    EXPECT_EQ(got.size(), static_cast<size_t>(kDelays));
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), static_cast<size_t>(kDelays));
  }
}

}  // namespace
}  // namespace vireon::tasks
