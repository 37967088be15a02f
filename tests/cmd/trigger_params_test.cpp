// Trigger nodes see their parameters in every run: a test run (from the editor, which sends no
// runtime records, or from the API), a run by hand, and the runs their trigger starts (a pushed
// Redis element, a timer); and a saved workflow keeps what the client sent but its run state.
// On both engines.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "cmd/process_helpers.h"
#include "cmd/server_process.h"
#include "testing/fake_http.h"
#include "testing/http_client.h"
#include "testing/redis_server.h"
#include "utils/json.h"
#include "utils/redis_pool.h"

namespace vireon::cmd {
namespace {

using json::Json;
using testing::FakeHttpServer;

// One item only, so a reader that has already output it has nothing new to report on its next
// pass; the second test rests on that.
constexpr const char* kFeed = R"(<?xml version="1.0"?>
<rss version="2.0"><channel><title>news</title><link>https://news.example/</link>
<item><title>one</title><link>https://news.example/1</link></item></channel></rss>)";

// The parameter is the engine's name: Body writes it into each workflow and Ended into each lookup
// of a run. GoogleTest builds a new fixture for every test, so server, Redis and feed start fresh
// and run counts begin at zero. Calls that return 0 or null on failure leave it to the test to
// stop.
class TriggerParams : public ::testing::TestWithParam<std::string> {
 protected:
  // The order matters: the sign-in needs the running server, and the credential call needs the
  // cookie from the sign-in. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    feeds_ = testing::ServeOne("/feed", "application/rss+xml", kFeed);
    server_ = std::make_unique<ServerProcess>(ServerProcess::Options{.conf = "ConsumerStartDelayMs = 0\n"});
    ASSERT_TRUE(server_->started()) << server_->Output();
    alice_ = server_->SignIn("alice");
    // The Redis port is known only at run time, so the credential is made here; RedisParams then
    // refers to it by id.
    Json cred = Value("/v1/credential/create",
                      Json{{"name", "lists"},
                           {"template", "redis-auth"},
                           {"parameters", {{"host", "127.0.0.1"}, {"port", lists_.port()}, {"auth", ""}}}}
                          .dump());
    cred_ = cred.is_object() ? cred.value("id", int64_t{0}) : 0;
    ASSERT_GT(cred_, 0);
  }

  // Gives the answer's "response" member, or null when the body is not JSON.
  Json Call(const std::string& path, const std::string& body) {
    testing::HttpClient client(server_->Base());
    auto j = json::Parse(client.Call("POST", path, body, {alice_}).body);
    return j.ok() ? (*j)["response"] : Json();
  }
  // The check does not stop the test: a failed call is reported and its value still returned, so
  // callers test the value before using it.
  Json Value(const std::string& path, const std::string& body) {
    Json v = Call(path, body);
    EXPECT_TRUE(v.is_object() && !v.contains("error")) << path << ": " << v.dump() << " for " << body;
    return v;
  }
  // The trigger comes first in "apps" and must name "e" as its successor, the do-nothing node
  // added here.
  std::string Body(const std::string& name, const std::string& trigger) {
    return R"({"name":")" + name + R"(","desc":"d","engine":")" + GetParam() + R"(","apps":[)" + trigger + "," +
           Node("e", "do-nothing") + "]}";
  }
  int64_t Create(const std::string& body) {
    Json v = Value("/v1/workflow/create", body);
    return v.is_object() ? v.value("id", int64_t{0}) : 0;
  }
  // The run once it has ended ("done" or "error"); null when it does not end.
  Json Ended(const std::string& uid) {
    Json run;
    const std::string ref = R"({"uid":")" + uid + R"(","engine":")" + GetParam() + R"("})";
    // The outcome of the wait is not looked at: what returns is the last answer polled, ended or
    // not, so callers check "status" themselves.
    Eventually([&] {
      run = Call("/v1/execution/get", ref);
      const std::string status = run.is_object() ? run.value("status", std::string()) : "";
      return status == "done" || status == "error";
    });
    return run;
  }
  // The first output of the node in the run, as JSON text ("" when it has none).
  static std::string Output(const Json& run, const std::string& node) {
    if (!run.is_object() || !run["apps"].is_array()) return "";
    for (const Json& a : run["apps"]) {
      if (a.value("instId", std::string()) != node || !a["runtime"].is_object()) continue;
      const Json& out = a["runtime"]["output"];
      // Only the first element counts, written without spaces, so callers compare against compact
      // text. An "output" of [{"n":1}] gives {"n":1}, [[]] gives [], and an empty array gives the
      // empty string.
      return out.is_array() && !out.empty() ? out[0].dump() : "";
    }
    return "";
  }
  // The workflow's runs, newest first.
  Json Runs(int64_t id) {
    Json v = Call("/v1/execution/list", R"({"workflowId":)" + std::to_string(id) + "}");
    // An answer without a list counts as no runs, so a polling caller simply tries again.
    return v.is_object() && v["list"].is_array() ? v["list"] : Json::array();
  }
  // The list key ends in the engine's name, and the test that pushes an element must build the
  // same key.
  std::string RedisParams(const std::string& debug) {
    return Json{{"cred", cred_}, {"method", "lpush"}, {"select", 0}, {"key", "jobs-" + GetParam()},
                {"debug_data", debug}}
        .dump();
  }
  std::string RssParams(const std::string& expr) {
    return Json{{"feeds", feeds_->Url("/feed")}, {"expr", expr}, {"opml", ""}, {"only_today", false}}.dump();
  }

  testing::RedisServer lists_;  // the user's own Redis
  // Members are destroyed in reverse order, so the server goes before the feed and the Redis that
  // its workflows use.
  std::unique_ptr<FakeHttpServer> feeds_;
  std::unique_ptr<ServerProcess> server_;
  std::string alice_;
  int64_t cred_ = 0;
};

// A node as the editor sends it, "runtime": null, and as an API client may, with runtime
// parameters of its own (the template's keys).
std::string WithRuntime(std::string node, const std::string& runtime) {
  // Drops the closing brace to append one more member, so the text must end in that brace: {"a":1}
  // with null becomes {"a":1,"runtime":null}.
  node.pop_back();
  return node + R"(,"runtime":)" + runtime + "}";
}

TEST_P(TriggerParams, TestRunsAndRunsByHandSeeTheTriggersParameters) {
  struct Case {
    std::string templ;
    std::string params;
    std::string shows;  // what the trigger's output holds
  };
  // An empty "shows" is found in any text, even an empty one, so for voice-assistant only the
  // run's status is really tested.
  const Case cases[] = {
      {"redis-trigger", RedisParams(R"({"from":"debug"})"), R"({"from":"debug"})"},
      {"rss-trigger", RssParams("0 0 0 1 1 *"), R"("Title":"one")"},
      {"sync-api", R"({"module":"m","function":"f","method":"POST","debug_data":"{\"from\":\"sync\"}"})",
       R"({"from":"sync"})"},
      {"async-api", R"({"module":"m","function":"f","method":"POST","debug_data":"{\"from\":\"async\"}"})",
       R"({"from":"async"})"},
      {"socket",
       R"({"type":"tcp","host":"127.0.0.1","port":"1","buffer_size":1024,"debug_data":"{\"from\":\"socket\"}"})",
       R"({"from":"socket"})"},
      {"crontab", R"({"expr":"0 0 0 1 1 *","allow_repeated":true})", "-"},
      {"voice-assistant", R"({"pattern":"p","cmd":"c"})", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (int variant = 0; variant < 3; ++variant) {
      // Each saved API trigger needs a path of its own.
      std::string params = c.params;
      // Inserts the counter before the closing quote. Six rounds precede sync-api, so its first
      // function is "f6", and async-api starts at "f9". Parameters without "f" stay as they are.
      if (size_t at = params.find("\"f\""); at != std::string::npos) params.insert(at + 2, std::to_string(n));
      const std::string plain = Node("t", c.templ, "e", params);
      // Variant 0 has no "runtime" member, variant 1 has null, and variant 2 repeats the node's
      // own parameters there, so all three must show the same output.
      const std::string trigger = variant == 0   ? plain
                                  : variant == 1 ? WithRuntime(plain, "null")
                                                 : WithRuntime(plain, R"({"parameters":)" + params + "}");
      const std::string body = Body("t" + std::to_string(++n), trigger);
      SCOPED_TRACE(c.templ + " " + trigger);
      Json tested = Value("/v1/workflow/test", body);
      ASSERT_TRUE(tested.is_object());
      Json run = Ended(tested.value("uid", std::string()));
      EXPECT_EQ(run.value("status", std::string()), "done") << run.dump() << server_->Output();
      EXPECT_NE(Output(run, "t").find(c.shows), std::string::npos) << run.dump();

      const int64_t id = Create(body);
      ASSERT_GT(id, 0);
      Value("/v1/workflow/run", R"({"id":)" + std::to_string(id) + "}");
      // No workflow is enabled in this test, so the run by hand is the only one listed.
      ASSERT_TRUE(Eventually([&] { return Runs(id).size() == 1; }));
      run = Ended(Runs(id)[0].value("uid", std::string()));
      EXPECT_EQ(run.value("status", std::string()), "done") << run.dump();
      EXPECT_NE(Output(run, "t").find(c.shows), std::string::npos) << run.dump();
    }
  }
}

TEST_P(TriggerParams, RunsStartedByTheirTriggerSeeTheParameters) {
  // The debug data is empty, so the output checked below can come only from the pushed element.
  const int64_t redis = Create(Body("listens", Node("t", "redis-trigger", "e", RedisParams(""))));
  const int64_t rss = Create(Body("reads", Node("t", "rss-trigger", "e", RssParams("* * * * * *"))));
  ASSERT_GT(redis, 0);
  ASSERT_GT(rss, 0);
  for (int64_t id : {redis, rss}) Value("/v1/workflow/enabled", R"({"id":)" + std::to_string(id) + "}");
  ASSERT_TRUE(Eventually([&] { return server_->Output().find("redis begin listening") != std::string::npos; }))
      << server_->Output();
  auto producer = utils::RedisConnection::Dial("127.0.0.1", lists_.port(), 2000, 2000);
  ASSERT_TRUE(producer.ok());
  ASSERT_TRUE((*producer)->Command({"LPUSH", "jobs-" + GetParam(), R"({"n":1})"}).ok());
  ASSERT_TRUE(Eventually([&] { return Runs(redis).size() == 1; })) << server_->Output();
  Json run = Ended(Runs(redis)[0].value("uid", std::string()));
  EXPECT_EQ(run.value("status", std::string()), "done") << run.dump();
  EXPECT_EQ(Output(run, "t"), R"({"n":1})") << run.dump();

  // The timer's first run outputs the feed's item; it is then seen, and later runs output none.
  std::string first;
  ASSERT_TRUE(Eventually([&] {
    Json runs = Runs(rss);
    if (runs.empty()) return false;
    // The last entry is the oldest run. The timer may have started more by now, and the newest
    // could already have an empty output.
    first = Output(Ended(runs[runs.size() - 1].value("uid", std::string())), "t");
    return true;
  }));
  EXPECT_NE(first.find(R"("Title":"one")"), std::string::npos) << first << server_->Output();
  // With two runs listed, entry 0 is no longer the first one. Its "[]" is an empty list as first
  // output, unlike the empty string for no output at all.
  ASSERT_TRUE(Eventually([&] { return Runs(rss).size() >= 2; }));
  EXPECT_EQ(Output(Ended(Runs(rss)[0].value("uid", std::string())), "t"), "[]");
  Value("/v1/workflow/enabled", R"({"id":)" + std::to_string(rss) + "}");
}

// What is stored is what the client saved but its run state; a run by hand of it sees the
// runtime parameters.
TEST_P(TriggerParams, ASavedWorkflowKeepsItsRuntimeParametersButNoRunState) {
  // Every run-state field gets a value other than its default, so the checks below would notice
  // one that was kept.
  const std::string runtime = R"({"parameters":{"pattern":"kept","cmd":"c"},"status":"done","output":["old"],)"
                              R"("error":"old","startAt":"2020-01-01 00:00:00","endAt":"2020-01-01 00:00:01",)"
                              R"("cost":5,"index":2,"loopIndex":3})";
  // "p" and "kept" differ so that the checks can tell the node's own parameters from the runtime
  // ones.
  const std::string body =
      Body("keeps", WithRuntime(Node("t", "voice-assistant", "e", R"({"pattern":"p","cmd":"c"})"), runtime));
  const int64_t id = Create(body);
  ASSERT_GT(id, 0);
  for (const char* step : {"create", "modify"}) {
    if (std::string(step) == "modify")
      Value("/v1/workflow/modify", R"({"workflowId":)" + std::to_string(id) + "," + body.substr(1));
    // Cutting the body's opening brace lets "workflowId" go in front. The same run state is sent
    // again, so modify must drop it just as create did.
    Json saved = Value("/v1/workflow/get", R"({"id":)" + std::to_string(id) + "}");
    ASSERT_TRUE(saved.is_object() && saved["apps"].is_array()) << saved.dump();
    const Json& rt = saved["apps"][0]["runtime"];
    ASSERT_TRUE(rt.is_object()) << step << " " << saved.dump();
    EXPECT_EQ(rt["parameters"], Json::parse(R"({"pattern":"kept","cmd":"c"})")) << step;
    // The default stands in for a missing member, so a field may be either removed or reset.
    EXPECT_EQ(rt.value("status", std::string()), "") << step;
    EXPECT_TRUE(rt["output"].is_null() || rt["output"].empty()) << step;
    EXPECT_EQ(rt.value("error", std::string()), "") << step;
    EXPECT_EQ(rt.value("startAt", std::string()), "") << step;
    EXPECT_EQ(rt.value("endAt", std::string()), "") << step;
    EXPECT_EQ(rt.value("cost", 0), 0) << step;
    EXPECT_EQ(rt.value("index", 0), 0) << step;
    EXPECT_EQ(rt.value("loopIndex", 0), 0) << step;
    // Node "e" was sent without a runtime record and must not gain one; null is accepted.
    EXPECT_FALSE(saved["apps"][1].contains("runtime") && saved["apps"][1]["runtime"].is_object()) << step;
  }
  Value("/v1/workflow/run", R"({"id":)" + std::to_string(id) + "}");
  ASSERT_TRUE(Eventually([&] { return Runs(id).size() == 1; }));
  Json run = Ended(Runs(id)[0].value("uid", std::string()));
  EXPECT_EQ(run.value("status", std::string()), "done") << run.dump();
  for (const Json& a : run["apps"]) {
    if (a.value("instId", std::string()) == "t") {
      // The run's record is expected to hold the node's own "p", not the "kept" stored under its
      // runtime.
      EXPECT_EQ(a["runtime"]["parameters"]["pattern"], "p") << run.dump();
    }
  }
}

// Each name runs all three tests once, so another engine's name added here is covered by them too.
INSTANTIATE_TEST_SUITE_P(Engines, TriggerParams, ::testing::Values("standard", "fast"));

}  // namespace
}  // namespace vireon::cmd
