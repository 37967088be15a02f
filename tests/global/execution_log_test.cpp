/*
 * Checks the lines that the workflow log functions write, by capturing them and comparing the text
 * behind the logger's prefix. The address at the end of a line comes from the process-wide
 * LocalIp, so the fixture sets it before each test and clears it afterwards.
 */
#include "global/execution_log.h"

#include <gtest/gtest.h>

#include "global/identity.h"
#include "testing/log_capture.h"

namespace vireon::global {
namespace {

class ExecutionLogTest : public ::testing::Test {
 protected:
  void SetUp() override { LocalIp = "10.0.0.5"; }
  void TearDown() override { LocalIp.clear(); }

  // The message part of each captured line, after the logger's level and time.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    // The first " - " ends the prefix, so a later one inside the message would stay in the result.
    for (const auto& line : capture_.lines()) out.push_back(line.substr(line.find(" - ") + 3));
    return out;
  }

  testing::LogCapture capture_;
};

TEST_F(ExecutionLogTest, LinesCarryUidMessagesAndAddress) {
  // The arguments after the uid are joined by single spaces, numbers and booleans as words; with
  // none, the brackets stay empty.
  WorkflowInfo("42", "start", "node A");
  WorkflowWarn("42");
  WorkflowError("7", "code", 3, true);
  WorkflowDebug("", "x");
  EXPECT_EQ(Messages(), (std::vector<std::string>{"[42] [start node A] ## 10.0.0.5",
                                                  "[42] [] ## 10.0.0.5",
                                                  "[7] [code 3 true] ## 10.0.0.5",
                                                  "[] [x] ## 10.0.0.5"}));
  auto lines = capture_.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with("[INFO]: "));
  EXPECT_TRUE(lines[1].starts_with("[WARNING]: "));
  EXPECT_TRUE(lines[2].starts_with("[ERROR]: "));
  EXPECT_TRUE(lines[3].starts_with("[DEBUG]: "));
}

TEST_F(ExecutionLogTest, EmptyAddressLeavesTheTailEmpty) {
  LocalIp.clear();
  WorkflowInfo("42", "start");
  EXPECT_EQ(Messages(), (std::vector<std::string>{"[42] [start] ## "}));
}

}  // namespace
}  // namespace vireon::global
