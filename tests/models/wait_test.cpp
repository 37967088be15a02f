/*
 * Tests the rows that record what an execution waits for: a button press, a reply, or a child
 * execution. Each test adds rows, closes or updates them, and checks that a second claim on the
 * same thing is refused.
 */
#include "models/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "models/execution_store_fixture.h"

namespace vireon::models {
namespace {

using exec_testing::StoreTest;

class WaitTest : public StoreTest {};

TEST_P(WaitTest, APressClosesItsMessageOnce) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    InlineKeyboardAppInst k;
    // All three buttons share this execution and node, which makes them one group: pressing one
    // cancels the others.
    k.ExecutionUid = "700";
    k.NodeId = "tg";
    k.BtnType = "appinst";
    k.BtnName = "b" + std::to_string(i);
    ids.push_back(AddInlineKeyboardAppInst(k));
    ASSERT_GT(ids.back(), 0);
  }
  std::atomic<int> wins{0};
  {
    // The vector lives in its own block because jthread joins on destruction; leaving the block
    // waits for all four presses before wins is read.
    std::vector<std::jthread> presses;
    for (int i = 0; i < 4; ++i) {
      presses.emplace_back([&] {
        if (SetInlineKeyboardAppInstDone(ids[1]).ok()) ++wins;
      });
    }
  }
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(GetInlineKeyboardAppInst(ids[0])->Status, "cancel");
  EXPECT_EQ(GetInlineKeyboardAppInst(ids[1])->Status, "done");
  EXPECT_EQ(GetInlineKeyboardAppInst(ids[2])->Status, "cancel");
  EXPECT_FALSE(SetInlineKeyboardAppInstDone(ids[0]).ok());
  EXPECT_TRUE(GetInlineKeyboardAppInst(9999).status().IsNotFound());
}

TEST_P(WaitTest, OneReplyWaitPerBotAndReceiverUntilClosed) {
  WaitForReplyAppInst w{0, "800", "tg", 0, std::string(32, 'a'), "42", "", "", "", "alice"};
  ASSERT_TRUE(AddWaitForReplyAppInst(w).ok());
  // A wait is identified by CredHash and Receiver. The same pair is refused while open, but
  // receiver 43 of the same bot gets its own.
  auto again = AddWaitForReplyAppInst(w);
  EXPECT_EQ(again.status().message(), "previous reply task is not finished");
  WaitForReplyAppInst other = w;
  other.Receiver = "43";
  other.LoopIndex = 2;
  EXPECT_TRUE(AddWaitForReplyAppInst(other).ok());
  EXPECT_EQ(GetWaitForReplyAppInst(w.CredHash, "42")->ExecutionUid, "800");
  EXPECT_EQ(GetWaitForReplyAppInst(w.CredHash, "42")->LoopIndex, 0);
  EXPECT_EQ(GetWaitForReplyAppInst(w.CredHash, "43")->LoopIndex, 2) << "the waiting turn";
  // The last argument is the turn. Turn 1 matches no row, yet the call reports success, so an ok
  // status does not prove that a wait was closed.
  ASSERT_TRUE(CloseWaitForReplyAppInst("800", "tg", 0, 1).ok());
  EXPECT_FALSE(AddWaitForReplyAppInst(w).ok()) << "another turn's close leaves it";
  ASSERT_TRUE(CloseWaitForReplyAppInst("800", "tg", 0, 0).ok());
  EXPECT_TRUE(AddWaitForReplyAppInst(w).ok());
}

TEST_P(WaitTest, LinksParentsToChildren) {
  SubExecution s;
  s.PWorkflowId = 1;
  s.PUid = "p1";
  s.PNodeId = "we";
  s.CUid = "c1";
  auto id = AddSubExecution(s);
  ASSERT_TRUE(id.ok());
  EXPECT_FALSE(AddSubExecution(s).ok()) << "one link per parent node instance";
  EXPECT_EQ(GetSubExecution(1, "p1", 0, 0, "we")->CUid, "c1");
  // One index differs from the stored link, so the parent's uid and node alone do not find it.
  EXPECT_TRUE(GetSubExecution(1, "p1", 1, 0, "we").status().IsNotFound());
  ASSERT_TRUE(UpdateSubExecution(*id, "done").ok());
  EXPECT_EQ(GetSubExecutionByCUid("c1")->CStatus, "done");
}

VIREON_STORE_SIDES(WaitTest);

}  // namespace
}  // namespace vireon::models
