/*
 * Checks helpers that work on a workflow graph parsed from JSON text, with no store or server:
 * reading the trigger settings, picking the trigger template and marking the nodes that lie on a
 * cycle. GraphOf turns the text into the graph the helpers take, and the large chains also pass
 * through the engine's own check before they are marked. The loopback address test stands apart
 * and needs no graph.
 */
#include "controllers/workflow_controller.h"

#include <gtest/gtest.h>

#include "engine/executor.h"

namespace vireon::controllers {
namespace {

// A parse failure is recorded but does not stop the test; the graph is returned as far as it was
// filled.
base::WorkflowData GraphOf(const std::string& text) {
  base::WorkflowData g;
  Status st = json::Unmarshal(text, &g);
  EXPECT_TRUE(st.ok()) << st.message();
  return g;
}

// The parameters are spliced in unquoted, so they must be a complete JSON object.
std::string ApiNode(const std::string& params) {
  return R"({"name":"w","apps":[{"instId":"a","template":"sync-api","parameters":)" + params + "}]}";
}

TEST(ReadApiSettings, LoginVerificationAndToken) {
  struct Case {
    std::string params;
    std::string error;
    std::string token, method, module, header_token, header_user, header_password;
  } cases[] = {
      {R"({"method":"post","module":" orders ","function":"create","login_verification":"None","header_token":"t","header_user":"u","header_password":"p"})",
       "", "POST /v1/api/demo/orders/create", "post", "orders", "", "", ""},
      {R"({"method":"get","module":"m","function":"f","login_verification":"Token","header_token":"  "})",
       "Token is required", "", "", "", "", "", ""},
      {R"({"method":"get","module":"m","function":"f","login_verification":"Token","header_token":" k ","header_user":"u"})",
       "", "GET /v1/api/demo/m/f", "get", "m", "k", "", ""},
      {R"({"method":"get","module":"m","function":"f","login_verification":"Password","header_user":"u"})",
       "User/Password is required", "", "", "", "", "", ""},
      {R"({"method":"get","module":"m","function":"f","login_verification":"Password","header_token":"k","header_user":"u","header_password":"p"})",
       "", "GET /v1/api/demo/m/f", "get", "m", "", "u", "p"},
      // Any other verification keeps all three as read.
      {R"({"method":"put","module":"m","function":"f","header_token":"k","header_user":"u","header_password":7})",
       "", "PUT /v1/api/demo/m/f", "put", "m", "k", "u", "7"},
  };
  // The verification mode decides which header fields survive: "None" clears all three, "Token"
  // keeps the trimmed token, "Password" keeps user and password. The method is upper-cased only in
  // the route text, so "post" with module " orders " gives "POST /v1/api/demo/orders/create" while
  // the setting stays "post". A numeric password of 7 is read as the text "7".
  for (const auto& c : cases) {
    auto r = ReadApiSettings(GraphOf(ApiNode(c.params)), "sync-api", "demo");
    // On a refusal only the message counts; the other expected fields of that row are blank and
    // not compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.params;
      EXPECT_EQ(r.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.params << r.status().message();
    EXPECT_EQ(r->token, c.token);
    EXPECT_EQ(r->settings.Method, c.method);
    EXPECT_EQ(r->settings.Module, c.module);
    EXPECT_EQ(r->settings.HeaderToken, c.header_token);
    EXPECT_EQ(r->settings.HeaderUser, c.header_user);
    EXPECT_EQ(r->settings.HeaderPassword, c.header_password);
  }
}

TEST(ReadApiSettings, LaterNodesOverrideAndCrontabGivesTheExpression) {
  auto g = GraphOf(R"({"apps":[
    {"instId":"a","template":"sync-api","parameters":{"module":"first","expr":"x"}},
    {"instId":"b","template":"do-nothing","parameters":{"module":"ignored"}},
    {"instId":"c","template":"crontab","parameters":{"module":"second","expr":" */5 * * * * "}}]})");
  auto r = ReadApiSettings(g, "crontab", "demo");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->settings.Module, "second");
  EXPECT_EQ(r->settings.Cron, " */5 * * * * ") << "the expression is not trimmed";
  EXPECT_EQ(r->token, "") << "only API triggers have a token";
}

TEST(TriggerTemplate, TheLastTriggerNodeDecides) {
  // Here error-trigger comes last but crontab wins, so error-trigger does not count as a trigger.
  // With no other trigger in the graph, the result is empty.
  EXPECT_EQ(TriggerTemplate(GraphOf(R"({"apps":[{"template":"start-trigger"},{"template":"crontab"},{"template":"error-trigger"}]})")),
            "crontab");
  EXPECT_EQ(TriggerTemplate(GraphOf(R"({"apps":[{"template":"error-trigger"},{"template":"do-nothing"}]})")), "");
}

TEST(MarkLoops, OnlyNodesOnACycle) {
  auto g = GraphOf(R"({"apps":[
    {"instId":"s","template":"start-trigger","connections":["a"]},
    {"instId":"a","template":"do-nothing","connections":["a"]},
    {"instId":"b","template":"do-nothing","isInLoop":true}]})");
  // Node "a" points to itself, which is already a cycle. Node "s" leads into that cycle without
  // being on it, so it stays unmarked.
  MarkLoops(g);
  EXPECT_FALSE(g.apps[0].is_in_loop);
  EXPECT_TRUE(g.apps[1].is_in_loop);
  EXPECT_TRUE(g.apps[2].is_in_loop) << "a true flag that arrives is kept";
}

// A 20,000-node chain from the trigger, optionally with an edge from the last node back to
// node `back_to`: the check passes and exactly the nodes on the cycle are marked.
std::string LongChain(int n, int back_to) {
  std::string s = R"({"name":"big","desc":"d","engine":"standard","apps":[)";
  for (int i = 0; i < n; ++i) {
    const std::string id = std::to_string(i);
    // The last node takes back_to as its successor, and a negative value leaves its connections
    // empty. With n = 3 and back_to = 1 the edges are 0 to 1, 1 to 2 and 2 to 1, so nodes 1 and 2
    // form the cycle.
    const int next = i + 1 < n ? i + 1 : back_to;
    if (i) s += ',';
    s += R"({"name":"n)";
    s += id;
    s += R"(","instId":"n)";
    s += id;
    s += i == 0 ? R"(","template":"start-trigger","positions":[1,2],"connections":[)"
                : R"(","template":"do-nothing","positions":[1,2],"connections":[)";
    if (next >= 0) {
      s += "\"n";
      s += std::to_string(next);
      s += '"';
    }
    s += "]}";
  }
  return s + "]}";
}

// A walk that recursed once per node would go 20,000 calls deep on these graphs.
TEST(MarkLoops, LargeChainsAreCheckedAndMarked) {
  const int kNodes = 20000;
  for (int back_to : {-1, 5000}) {
    const std::string body = LongChain(kNodes, back_to);
    base::WorkflowData g = GraphOf(body);
    ASSERT_EQ(g.apps.size(), static_cast<size_t>(kNodes));
    Status st = engine::VerifyWorkflow(body, g);
    ASSERT_TRUE(st.ok()) << st.message();
    MarkLoops(g);
    // With the back edge to 5000, nodes 5000 to 19999 are on the cycle and the nodes leading up to
    // it are not; with -1 none is. The assertion stops at the first wrong node instead of
    // reporting thousands.
    for (int i = 0; i < kNodes; ++i)
      ASSERT_EQ(g.apps[i].is_in_loop, back_to >= 0 && i >= back_to) << "back edge to " << back_to << ", node " << i;
  }
}

TEST(IsLoopbackAddress, OnlyTheLoopbackAddresses) {
  for (const char* ip : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(IsLoopbackAddress(ip)) << ip;
  for (const char* ip : {"", "10.0.0.5", "::ffff:10.0.0.5", "1127.0.0.1", "fe80::1"}) EXPECT_FALSE(IsLoopbackAddress(ip)) << ip;
}

}  // namespace
}  // namespace vireon::controllers
