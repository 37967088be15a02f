/*
 * Registers a parsed document under a run id and its exact text, and checks that only a matching
 * pair can take it, once, while the holder lives.
 */
#include "apps/trigger/handed_trigger_data.h"

#include <gtest/gtest.h>

namespace vireon::apps::trigger {
namespace {

TEST(HandedTriggerDataTest, TakenOnceForItsRunAndItsTextWhileHeld) {
  const json::Json doc = json::Json::parse(R"({"Body":{"id":1}})");
  {
    HandedTriggerData held("run-1", R"({"Body":{"id":1}})", doc);
    EXPECT_FALSE(TakeHandedTriggerData("run-2", R"({"Body":{"id":1}})"));  // another run
    EXPECT_FALSE(TakeHandedTriggerData("run-1", R"({"Body":{"id":2}})"));  // another text
    // The two refused attempts above must not have used up the document.
    auto taken = TakeHandedTriggerData("run-1", R"({"Body":{"id":1}})");
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, doc);
    EXPECT_FALSE(TakeHandedTriggerData("run-1", R"({"Body":{"id":1}})"));  // once
  }
  {
    // The holder is destroyed at the end of this block without its document having been taken.
    HandedTriggerData held("run-3", "{}", json::Json::object());
  }
  EXPECT_FALSE(TakeHandedTriggerData("run-3", "{}"));  // withdrawn with its holder
}

}  // namespace
}  // namespace vireon::apps::trigger
