/*
 * Checks how workflow data is read from and written to JSON, and how nodes on a cycle are found.
 * The JSON tests compare dumped text with an exact string, so key order, number form and the
 * difference between null and an empty list all count. The loop tests build small graphs whose
 * edges are lists of instance ids, then ask IsInLoop about one node at a time or LoopMarks about
 * the whole graph. Each test builds its own data, so their order does not matter.
 */
#include "base/workflow.h"

#include <gtest/gtest.h>

namespace vireon::base {
namespace {

// A graph as the editor stores it: one node with a runtime record, one without.
constexpr const char* kGraph =
    R"({"uid":"7","workflowId":12,"name":"IF-ELSE","desc":"x <b> & \"y\"","startAppInstId":"start",)"
    R"("endAppInstId":"","engine":"standard","status":"todo","user":"vireon","executor":"vireon",)"
    R"("mode":"test","triggerData":"{\"a\":1}","apps":[)"
    R"({"index":0,"loopIndex":0,"instId":"start","name":"Start","desc":"","template":"start-trigger",)"
    R"("positions":[120.5,-40],"connections":["if1",""],"parameters":{"B":[1,2.5e-7],"a":{"y":"{{x}}","z":null}},)"
    R"("isInLoop":false,"errorHandler":{"operation":"retry","retryCount":2,"retryInterval":5},)"
    R"("loopHandler":{"loopType":"for","maxIteration":3,"stopCond":{"index":1,"type":"t","value1":"a",)"
    R"("operation":"==","value2":"b"}},"isIgnore":false,"enableDistributedLock":true,"eventGateway":"",)"
    R"("runtime":{"parameters":{},"output":[{"k":"v"},null],"startAt":"2024-01-01 10:00:00.123",)"
    R"("endAt":"2024-01-01 10:00:01","error":"","status":"done","index":0,"loopIndex":0,)"
    R"("template":"start-trigger","name":"Start","cost":877}},)"
    R"({"index":1,"loopIndex":2,"instId":"if1","name":"中文","desc":"","template":"IF","positions":[],)"
    R"("connections":null,"parameters":null,"isInLoop":true,"errorHandler":{"operation":"","retryCount":0,)"
    R"("retryInterval":0},"loopHandler":{"loopType":"","maxIteration":0,"stopCond":{"index":0,"type":"",)"
    R"("value1":"","operation":"","value2":""}},"isIgnore":true,"enableDistributedLock":false,)"
    R"("eventGateway":"gw","runtime":null}]})";

// The text holds spellings a JSON writer could change without changing the meaning: <, > and &
// unescaped, 中文 as plain UTF-8, 2.5e-7 with its exponent, -40 without a fraction.
TEST(WorkflowData, RoundTripsByteForByte) {
  WorkflowData wf;
  ASSERT_TRUE(json::Unmarshal(kGraph, &wf).ok());
  ASSERT_EQ(wf.apps.size(), 2u);
  EXPECT_EQ(wf.apps[0].connections, List<std::string>({"if1", ""}));
  EXPECT_EQ(wf.apps[0].loop_handler.stop_cond.value2, "b");
  ASSERT_TRUE(wf.apps[0].runtime.has_value());
  EXPECT_EQ(wf.apps[0].runtime->cost, 877);
  EXPECT_FALSE(wf.apps[1].runtime.has_value());
  // Null and [] stay apart: this node has null connections but empty positions, and the dump must
  // give each back as it came.
  EXPECT_TRUE(wf.apps[1].connections.is_null());
  EXPECT_FALSE(wf.apps[1].positions.is_null());
  EXPECT_EQ(json::Dump(wf), kGraph);

  WorkflowData again;
  ASSERT_TRUE(json::Unmarshal(json::Dump(wf), &again).ok());
  EXPECT_EQ(again, wf);
}

// Keys match whatever their case, so INSTID fills instId. Absent lists, parameters and runtime
// come back as null, while the nested handlers are written out in full with zero values.
TEST(AppData, MissingKeysReadAsZeroAndAreWrittenBack) {
  AppData app;
  ASSERT_TRUE(json::Unmarshal(R"({"INSTID":"a","template":"IF"})", &app).ok());
  EXPECT_EQ(json::Dump(app),
            R"({"index":0,"loopIndex":0,"instId":"a","name":"","desc":"","template":"IF",)"
            R"("positions":null,"connections":null,"parameters":null,"isInLoop":false,)"
            R"("errorHandler":{"operation":"","retryCount":0,"retryInterval":0},)"
            R"("loopHandler":{"loopType":"","maxIteration":0,"stopCond":{"index":0,"type":"",)"
            R"("value1":"","operation":"","value2":""}},"isIgnore":false,)"
            R"("enableDistributedLock":false,"eventGateway":"","runtime":null})");
}

// Each text has one value of the wrong type, the second of them inside runtime. The string "1" is
// not converted to a number.
TEST(AppData, ParametersMustBeAnObject) {
  AppData app;
  EXPECT_FALSE(json::Unmarshal(R"({"parameters":[1]})", &app).ok());
  EXPECT_FALSE(json::Unmarshal(R"({"runtime":{"parameters":"x"}})", &app).ok());
  EXPECT_FALSE(json::Unmarshal(R"({"positions":["1"]})", &app).ok());
}

TEST(AppData, ToStringDesc) {
  AppData app;
  app.name = "Check";
  app.inst_id = "if1";
  app.template_ = "IF";
  app.index = 3;
  app.loop_index = 1;
  EXPECT_EQ(app.ToStringDesc(), "AppInst(name:Check, instid:if1, template:IF, index:3-1)");
}

// Unset fields are written as empty strings rather than left out, and the time is kept as text,
// with its fraction and offset.
TEST(ErrorData, KeysBeginWithCapitals) {
  ErrorData e;
  e.workflow_id = 4;
  e.error = "boom";
  e.create_at = "2024-10-25T10:40:37.5+08:00";
  EXPECT_EQ(json::Dump(e),
            R"({"WorkflowId":4,"WorkflowName":"","ExecutionUid":"","ErrorAppName":"",)"
            R"("ErrorAppInstId":"","Error":"boom","CreateAt":"2024-10-25T10:40:37.5+08:00"})");
}

// Takes a list of pairs rather than a map, so nodes keep their order and an id may appear twice.
List<AppData> Graph(std::initializer_list<std::pair<std::string, List<std::string>>> nodes) {
  List<AppData> apps = List<AppData>::Empty();
  for (const auto& [id, next] : nodes) {
    AppData a;
    a.inst_id = id;
    a.connections = next;
    apps.push_back(a);
  }
  return apps;
}

// A node counts only if a path leads back to that same node: s leads into the cycle of a and b,
// but nothing returns to s, so it is false.
TEST(IsInLoop, AnswersWhetherTheNodeReachesItself) {
  struct Case {
    const char* name;
    List<AppData> apps;
    const char* node;
    bool want;
  } cases[] = {
      {"no connections", Graph({{"a", {}}}), "a", false},
      {"acyclic", Graph({{"a", {"b", "c"}}, {"b", {"c"}}, {"c", {}}}), "a", false},
      {"self loop", Graph({{"a", {"a"}}}), "a", true},
      {"on a cycle", Graph({{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}}), "b", true},
      {"above a cycle", Graph({{"s", {"a"}}, {"a", {"b"}}, {"b", {"a"}}}), "s", false},
      {"empty and unknown connections", Graph({{"a", {"", "zz", "b"}}, {"b", {""}}}), "a", false},
      {"unknown node", Graph({{"a", {"a"}}}), "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsInLoop(c.node, c.apps), c.want) << c.name;
}

// IsInLoop serves as the reference, so no expected marks are listed. In the fourth graph a, b, c
// and d are marked, as two separate cycles, while s and e are not.
TEST(LoopMarks, AgreesWithIsInLoopForEveryNode) {
  const List<AppData> graphs[] = {
      Graph({{"a", {}}}),
      Graph({{"a", {"b", "c"}}, {"b", {"c"}}, {"c", {}}}),
      Graph({{"a", {"a"}}, {"b", {"a"}}}),
      Graph({{"s", {"a"}}, {"a", {"b"}}, {"b", {"c", "a"}}, {"c", {"d"}}, {"d", {"c", "e"}}, {"e", {}}}),
      Graph({{"a", {"", "zz", "b"}}, {"b", {""}}}),
      // A repeated id answers with the first node's connections, for both nodes.
      Graph({{"a", {"b"}}, {"b", {}}, {"a", {"a"}}, {"b", {"a"}}}),
      Graph({{"", {"x"}}, {"x", {""}}}),
  };
  for (const auto& apps : graphs) {
    const std::vector<bool> marks = LoopMarks(apps);
    // Must stop the test on a mismatch, since the loop below indexes marks by node position.
    ASSERT_EQ(marks.size(), apps.size());
    for (size_t i = 0; i < apps.size(); ++i)
      EXPECT_EQ(marks[i], IsInLoop(apps[i].inst_id, apps)) << apps[i].inst_id << " in graph of " << apps.size();
  }
}

TEST(IsInLoop, NodeOnACycleBelowManyForksIsFound) {
  // A chain of 14 diamonds multiplies the paths to its bottom node, which leads back to
  // the top: a visit-counting walk would give up on the bottom node before counting the top.
  List<AppData> apps = List<AppData>::Empty();
  auto add = [&](const std::string& id, List<std::string> next) {
    AppData a;
    a.inst_id = id;
    a.connections = std::move(next);
    apps.push_back(a);
  };
  // Each diamond doubles the paths, so 43 nodes give 2^14 = 16384 ways from j0 to j14.
  const int kDiamonds = 14;
  for (int i = 0; i < kDiamonds; ++i) {
    // The bottom of one diamond is the top of the next, so n is named here and added by the
    // following round, or after the loop for the last.
    std::string j = "j" + std::to_string(i), n = "j" + std::to_string(i + 1);
    add(j, {j + "l", j + "r"});
    add(j + "l", {n});
    add(j + "r", {n});
  }
  // The only edge leading back up; without it the graph has no cycle and both answers below would
  // be false.
  add("j" + std::to_string(kDiamonds), {"j0"});
  EXPECT_TRUE(IsInLoop("j0", apps));
  EXPECT_TRUE(IsInLoop("j7l", apps));
}

}  // namespace
}  // namespace vireon::base
