/*
 * Checks how an interval node reads its delay and where it parks itself until the delay is over.
 * AddDelayZSet puts the node instance into a Redis sorted set, or into a database table when there
 * is no Redis or it cannot be reached. A fixed process clock makes the due time exact, so the
 * tests can look one second before it and right at it.
 */
#include "apps/logic/interval.h"

#include <gtest/gtest.h>

#include "apps/logic/node_fixture.h"
#include "models/app_inst.h"
#include "models/delay.h"
#include "testing/fake_clock.h"
#include "utils/queue.h"

namespace vireon::apps::logic {
namespace {

using apps::testing::LogicRow;

using apps::testing::BaseOf;
using apps::testing::BuildError;
using apps::testing::Describe;
using base::Json;

constexpr int64_t kNow = 1'700'000'000;

class IntervalTest : public apps::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The clock is set before it becomes the process time source, so no reader sees its initial
    // time.
    clock_.Set(utils::TimePoint(std::chrono::seconds(kNow)));
    utils::SetProcessTimeSource(&clock_);
  }
  void TearDown() override {
    // The process holds a bare pointer to a member of this fixture, so it is cleared before the
    // fixture goes away.
    utils::SetProcessTimeSource(nullptr);
    StoreTest::TearDown();
  }
  std::unique_ptr<Interval> Make(Json interval, int64_t index = 2, int64_t loop = 0) {
    base::AppData d = Describe("interval", {{"interval", std::move(interval)}});
    d.inst_id = "q7x";
    d.index = index;
    d.loop_index = loop;
    auto node = LogicRow("interval")(&d, BaseOf(d, "123"));
    EXPECT_TRUE(node.ok()) << node.status().message();
    // Ownership leaves the result through release and passes to the returned pointer, which has
    // the concrete type so that tests can call AddDelayZSet and IntervalSeconds.
    return std::unique_ptr<Interval>(dynamic_cast<Interval*>(node->release()));
  }
  vireon::testing::FakeTimeSource clock_;
};

TEST_F(IntervalTest, ReadsTheDelayAndRefusesOtherParameterCounts) {
  // A numeric string is parsed, a fraction is cut off (1.9 gives 1), and text that is no number
  // counts as 0 without an error.
  EXPECT_EQ(Make("30")->IntervalSeconds(), 30);
  EXPECT_EQ(Make(1.9)->IntervalSeconds(), 1);
  EXPECT_EQ(Make("abc")->IntervalSeconds(), 0);
  EXPECT_EQ(BuildError(LogicRow("interval"), Describe("interval", {{"interval", 1}, {"x", 1}})),
            "invalid parameters, interval is required");
  base::RunResult r = Make(5)->Run();
  EXPECT_TRUE(r.finished && r.output.is_null() && r.error.ok());
}

TEST_F(IntervalTest, WithoutRedisWritesADelayRow) {
  ASSERT_TRUE(Make(60, 2, 3)->AddDelayZSet().status.ok());
  // The due time is inclusive: a delay of 60 is not found at kNow + 59 and is found at kNow + 60.
  EXPECT_TRUE(models::GetExpiredDelayAppinst(kNow + 59).status().IsNotFound());
  auto row = models::GetExpiredDelayAppinst(kNow + 60);
  ASSERT_TRUE(row.ok()) << row.status().message();
  EXPECT_EQ(row->Ts, kNow + 60);
  EXPECT_EQ(row->Engine, "standard");
  EXPECT_EQ(row->LoopIndex, 3);
  // A negative delay is due at once instead of never.
  ASSERT_TRUE(Make(-5, 4)->AddDelayZSet().status.ok());
  // The earlier row is due only at kNow + 60, so the row found at kNow must be the new one with
  // index 4.
  EXPECT_EQ(models::GetExpiredDelayAppinst(kNow)->Index, 4);
}

TEST_F(IntervalTest, WithRedisAddsTheNodeInstanceElementAndItIsReleasedWhole) {
  OpenStore(true);
  ASSERT_TRUE(Make(60)->AddDelayZSet().status.ok());
  // The member joins user, run uid, node id, index and loop index with #, and its score is the due
  // time in seconds.
  auto score =
      pool_->Borrow().Command({"ZSCORE", "delay_appinst_queue", "appInst#alice#123#q7x#2#0"});
  ASSERT_TRUE(score.ok());
  EXPECT_EQ(score->str, std::to_string(kNow + 60));

  // This element is due at kNow + 10 and the first at kNow + 60, so the release moves this one to
  // the queue, with its text unchanged.
  ASSERT_TRUE(Make(10, 1, 4)->AddDelayZSet().status.ok());
  EXPECT_TRUE(models::ReleaseExpiredDelayMember(kNow + 9).status().IsNotFound());
  ASSERT_TRUE(*models::ReleaseExpiredDelayMember(kNow + 10));
  EXPECT_EQ(utils::LPopQueue(models::kAppInstQueue, "standard")->value_or(""),
            "appInst#alice#123#q7x#1#4");
}

TEST_F(IntervalTest, AnUnreachableRedisFallsBackToTheDelayTable) {
  // Redis is configured here but each connection attempt fails, so the row in the table shows that
  // the delay was not lost.
  utils::SetRdsPool(std::make_shared<utils::RedisPool>(
      utils::RedisPoolOptions{}, []() -> Result<std::unique_ptr<utils::RedisConnection>> {
        return Status::Error("connection refused");
      }));
  ASSERT_TRUE(Make(0)->AddDelayZSet().status.ok());
  EXPECT_EQ(models::GetExpiredDelayAppinst(kNow)->AppInstId, "q7x");
}

}  // namespace
}  // namespace vireon::apps::logic
