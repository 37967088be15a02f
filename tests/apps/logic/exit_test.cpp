/*
 * Exercises the nodes that publish a result, stop a run, fail it, filter repeated data or hold a
 * run variable. Each step builds a new node through its constructor row and runs it at once, so
 * what a later node sees was kept in the store and not in the node object. The run uid and the
 * workflow id in the node base decide which stored state two nodes share.
 */
#include "apps/logic/exit.h"

#include <gtest/gtest.h>

#include "apps/logic/node_fixture.h"
#include "models/delay.h"
#include "models/execution.h"
#include "models/variable.h"

namespace vireon::apps::logic {
namespace {

using apps::testing::LogicRow;

using apps::testing::Build;
using apps::testing::BuildError;
using apps::testing::Describe;
using base::Json;

class ExitNodesTest : public apps::testing::StoreTest {};

// The first description holds the required workflow_output and is still refused, because one extra
// parameter breaks the expected count. The second fails for having none.
TEST_F(ExitNodesTest, ConstructorMessages) {
  EXPECT_EQ(BuildError(LogicRow("workflow-output"),
                       Describe("workflow-output", {{"workflow_output", "a"}, {"x", 1}})),
            "workflow_output is required");
  EXPECT_EQ(BuildError(LogicRow("de-duplicate"), Describe("de-duplicate", Json::object())),
            "invalid parameters, data is required");
}

TEST_F(ExitNodesTest, LocalVariableReadsAndSetsTheRunValue) {
  models::LocalVariable num;
  num.WorkflowId = 7;
  num.User = "alice";
  num.VariableKey = "count";
  num.VariableType = "number";
  num.VariableValue = "1";
  ASSERT_TRUE(models::AddLocalVariable(num).ok());
  // The copy keeps the workflow, the user and the value "1", so the two variables differ just in
  // key and type.
  models::LocalVariable text = num;
  text.VariableKey = "label";
  text.VariableType = "string";
  ASSERT_TRUE(models::AddLocalVariable(text).ok());

  auto run = [](const std::string& uid, Json params) {
    return Build(LogicRow("local-variable"), Describe("local-variable", std::move(params)), uid)->Run();
  };
  EXPECT_EQ(run("r1", {{"operation", "get"}, {"key", "ghost"}}).error.message(),
            "ghost is not exist");
  EXPECT_EQ(run("r1", {{"operation", "get"}, {"key", "count"}}).output, Json("1"));
  // The type of the variable decides what a set accepts: "12a" is refused for the number "count"
  // but stored for the string "label".
  EXPECT_EQ(run("r1", {{"operation", "set"}, {"key", "count"}, {"value", "12a"}}).error.message(),
            "12a is not number format");
  EXPECT_TRUE(run("r1", {{"operation", "set"}, {"key", "label"}, {"value", "12a"}}).error.ok());
  EXPECT_TRUE(run("r1", {{"operation", "set"}, {"key", "count"}, {"value", "5"}}).error.ok());
  EXPECT_EQ(run("r1", {{"operation", "get"}, {"key", "count"}}).output, Json("5"));
  // The operation is matched with its case, so "SET" acts as a read: the 9 is dropped and the 5
  // set before comes back. A missing operation reads as well.
  EXPECT_EQ(run("r1", {{"operation", "SET"}, {"key", "count"}, {"value", "9"}}).output, Json("5"));
  // Run r1 has changed its value to 5, yet r2 still reads the default "1", since a set belongs to
  // one run.
  EXPECT_EQ(run("r2", {{"operation", "get"}, {"key", "count"}}).output, Json("1"));
  EXPECT_EQ(run("r1", {{"key", "label"}}).output, Json("12a"));
}

TEST_F(ExitNodesTest, WorkflowOutputAndStopActOnTheRun) {
  // The run has to be stored first, because both nodes write to it and the checks read its output
  // and status back by uid.
  const std::string uid = NewRun();
  // The saved parameter holds an expression; the resolved text is what is published.
  base::AppData d = Describe("workflow-output", {{"workflow_output", "hello 42"}},
                             {{"workflow_output", "hello {{n.output.0}}"}});
  EXPECT_TRUE(Build(LogicRow("workflow-output"), d, uid)->Run().error.ok());
  EXPECT_EQ(*models::GetExecutionOutput("alice", uid, "standard"), "hello 42");

  base::RunResult r = Build(LogicRow("stop"), Describe("stop"), uid)->Run();
  EXPECT_TRUE(r.finished && r.output.is_null() && r.error.ok());
  EXPECT_EQ(*models::GetExecutionCacheStatus(uid, "standard"), "stop");
}

TEST_F(ExitNodesTest, ThrowExceptionFailsWithItsJsonText) {
  auto r =
      Build(LogicRow("throw-exception"), Describe("throw-exception", {{"name", "E1"}, {"content", "bad"}}))
          ->Run();
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.error.message(), R"({"Name":"E1","Content":"bad"})");
  auto html =
      Build(LogicRow("throw-exception"), Describe("throw-exception", {{"name", "<a&b>"}, {"content", 5}}))
          ->Run();
  EXPECT_EQ(html.error.message(), R"j({"Name":"\u003ca\u0026b\u003e","Content":"%!s(number=5)"})j");
}

TEST_F(ExitNodesTest, DeDuplicatePassesDataOncePerWorkflow) {
  base::AppData d = Describe("de-duplicate", {{"data", "item-1"}});
  // The output tells whether the data was met before. "item-1" is new in r1 and repeated in r2, so
  // the memory spans the runs of workflow 7.
  EXPECT_EQ(Build(LogicRow("de-duplicate"), d, "r1")->Run().output, Json(false));
  EXPECT_EQ(Build(LogicRow("de-duplicate"), d, "r2")->Run().output, Json(true));
  // The lambda is called on the spot to make a base that differs in its workflow id. Under
  // workflow 8 the same "item-1" counts as new.
  auto other = LogicRow("de-duplicate")(&d, [&] {
    base::BaseApp b = apps::testing::BaseOf(d, "r3");
    b.WorkflowId = 8;
    return b;
  }());
  EXPECT_EQ((*other)->Run().output, Json(false));
}

}  // namespace
}  // namespace vireon::apps::logic
