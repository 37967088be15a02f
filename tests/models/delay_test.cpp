/*
 * Tests delayed node instances in their two forms: database rows, released onto the queue of the
 * engine each row names, and members of a Redis sorted set, released onto the standard queue. A
 * case adds delays, calls a release function with a time of its choice and pops the engine queue
 * to see what came out. The last case covers the marks for data a workflow has already seen.
 */
#include "models/delay.h"

#include <gtest/gtest.h>

#include "models/app_inst.h"
#include "models/execution_store_fixture.h"
#include "utils/queue.h"

namespace vireon::models {
namespace {

using exec_testing::StoreTest;

class DelayTest : public StoreTest {};

// Released, a delay for node a becomes appInst#alice#500#a#1#2: user, run, node, index, loop
// index.
DelayAppinstQueue Delay(const std::string& engine, const std::string& node, int64_t ts) {
  DelayAppinstQueue d;
  d.Engine = engine;
  d.ExecutionUid = "500";
  d.WorkflowId = 3;
  d.WorkflowUser = "alice";
  d.AppInstId = node;
  d.Index = 1;
  d.LoopIndex = 2;
  d.Ts = ts;
  return d;
}

TEST_P(DelayTest, DueRowsAreReleasedOnceOntoTheirEngineQueue) {
  ASSERT_TRUE(AddDelayAppinstQueue(Delay("fast", "a", 100)).ok());
  ASSERT_TRUE(AddDelayAppinstQueue(Delay("standard", "b", 200)).ok());
  // The argument plays the current time: at 150 the row due at 100 counts, at 50 none does.
  EXPECT_EQ(GetExpiredDelayAppinst(150)->AppInstId, "a");
  EXPECT_TRUE(GetExpiredDelayAppinst(50).status().IsNotFound());

  auto r = ReleaseExpiredDelayAppInst(150);
  ASSERT_TRUE(r.ok() && *r) << r.status().message();
  EXPECT_EQ(utils::LPopQueue(kAppInstQueue, "fast")->value_or(""), "appInst#alice#500#a#1#2");
  // Node b is due at 200, so NotFound here also shows that a's row left the table.
  EXPECT_TRUE(ReleaseExpiredDelayAppInst(150).status().IsNotFound());
  ASSERT_TRUE(*ReleaseExpiredDelayAppInst(250));
  EXPECT_EQ(utils::LPopQueue(kAppInstQueue, "standard")->value_or(""), "appInst#alice#500#b#1#2");
}

TEST_P(DelayTest, DropsEveryPendingDelayOfANode) {
  ASSERT_TRUE(AddDelayAppinstQueue(Delay("fast", "n", 100)).ok());
  ASSERT_TRUE(AddDelayAppinstQueue(Delay("fast", "n", 300)).ok());
  ASSERT_TRUE(AddDelayAppinstQueue(Delay("fast", "other", 300)).ok());
  // Both delays of n go whatever their due time; the one of the other node is not counted.
  auto [n, st] = DeleteAllDelayZSet("fast", 3, "500", "n");
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(n, 2);
  if (!GetParam().redis) return;
  for (auto m : {"appInst#alice#500#n#0#0", "appInst#alice#500#n#1#0", "appInst#alice#501#n#0#0"}) {
    ASSERT_TRUE(pool_->Borrow().Command({"ZADD", "delay_appinst_queue", "100", m}).ok());
  }
  // The two members of run 500 go at either index; run 501's stays and is the 1 that ZCARD
  // reports.
  auto [m, mst] = DeleteAllDelayZSet("standard", 3, "500", "n");
  EXPECT_EQ(m, 2);
  EXPECT_EQ(pool_->Borrow().Command({"ZCARD", "delay_appinst_queue"})->integer, 1);
  auto released = ReleaseExpiredDelayMember(150);
  ASSERT_TRUE(released.ok() && *released);
  EXPECT_EQ(utils::LPopQueue(kAppInstQueue, "standard")->value_or(""), "appInst#alice#501#n#0#0");
  EXPECT_TRUE(ReleaseExpiredDelayMember(150).status().IsNotFound());

  // Several due at once: the latest due goes first; one not yet due stays.
  for (auto [score, m] :
       {std::pair{"90", "appInst#a#1#n#0#0"}, std::pair{"120", "appInst#a#1#n#1#0"},
        std::pair{"200", "appInst#a#1#n#2#0"}}) {
    ASSERT_TRUE(pool_->Borrow().Command({"ZADD", "delay_appinst_queue", score, m}).ok());
  }
  ASSERT_TRUE(*ReleaseExpiredDelayMember(150));
  ASSERT_TRUE(*ReleaseExpiredDelayMember(150));
  EXPECT_TRUE(ReleaseExpiredDelayMember(150).status().IsNotFound());
  EXPECT_EQ(utils::LPopQueue(kAppInstQueue, "standard")->value_or(""), "appInst#a#1#n#1#0");
  EXPECT_EQ(utils::LPopQueue(kAppInstQueue, "standard")->value_or(""), "appInst#a#1#n#0#0");
}

TEST_P(DelayTest, MarksDataPerWorkflow) {
  EXPECT_FALSE(IsDuplicated(1, "item"));
  ASSERT_TRUE(Add(21, "item").ok());
  EXPECT_FALSE(IsDuplicated(1, "item"));
  EXPECT_TRUE(IsDuplicated(21, "item"));
  // Case has to count, which a MySQL column with a case-insensitive collation would not give.
  EXPECT_FALSE(IsDuplicated(21, "ITEM"));
  ASSERT_TRUE(Add(1, "").ok());
  EXPECT_TRUE(IsDuplicated(1, ""));
}

VIREON_STORE_SIDES(DelayTest);

}  // namespace
}  // namespace vireon::models
