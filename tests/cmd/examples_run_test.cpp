// Every example workflow and a minimal workflow of every trigger template, given a test run on
// both engines through the executable, without and with Redis: the executor, the stores and the
// request gate they all share must leave each one ending as its row below says. A run is read
// as the editor reads it (the run's detail), and all runs of a server are started together and
// awaited together.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/api_calls.h"
#include "cmd/process_helpers.h"
#include "cmd/server_process.h"
#include "engine/node_types.h"
#include "testing/fake_http.h"
#include "testing/redis_server.h"
#include "testing/temp_dir.h"
#include "utils/json.h"

namespace vireon::cmd {
namespace {

using json::Json;

// How a test run ends. "refused": the test endpoint answers the error in text; "doing": the
// run waits (node is then the node that waits, still "doing"); otherwise the run's final status,
// with node's final status when a node is named, and text in that node's error when given.
struct RunEnd {
  std::string status;
  std::string node = {};
  std::string node_status = {};
  std::string text = {};
};

RunEnd RefusedWith(const std::string& message) { return {"refused", "", "", message}; }
std::string StandardOnlyRefusal(const std::string& templ, const std::string& name) {
  return "Template:" + templ + "[" + name + "] is only supported in standard workflow";
}

// What each example (by its file name) ends as, per engine.
struct ExampleEnds {
  RunEnd standard, fast;
};
const std::map<std::string, ExampleEnds>& ExampleOutcomes() {
  static const std::map<std::string, ExampleEnds> rows = {
      {"Approval",
       {{"doing", "approve", "doing"},
        RefusedWith(StandardOnlyRefusal("approval", "Approve purchase"))}},
      {"Async API", {{"done"}, {"done"}}},
      {"Crontab", {{"done"}, {"done"}}},
      {"Delay",
       {{"done", "wait_1s", "done"},
        RefusedWith(StandardOnlyRefusal("interval", "Wait 2 seconds"))}},
      // The failure starts the error trigger, whose branch reports it; the run stays failed.
      {"Error Handler", {{"error", "handled", "done"}, {"error", "handled", "done"}}},
      {"Event gateway",
       {{"done", "done", "done"},
        RefusedWith(StandardOnlyRefusal("event-gateway", "Event gateway"))}},
      {"IF-ELSE", {{"done"}, {"done"}}},
      {"Parallel And Aggregation", {{"done", "done", "done"}, {"done", "done", "done"}}},
      {"Parallel", {{"done"}, {"done"}}},
      {"Program Language", {{"done", "go_vm", "done"}, {"done", "go_vm", "done"}}},
      // The stop ends the run; the long branch, already running, still ends done.
      {"Stop execution", {{"stop", "long_task", "done"}, {"stop", "long_task", "done"}}},
      {"Sync API", {{"done"}, {"done"}}},
      // Its first send fails: a test run carries no update to answer (and the Telegram API is
      // a closed loopback port here).
      {"Telegram Bot Trigger", {{"error", "welcome", "error"}, {"error", "welcome", "error"}}},
      {"Variable Expression", {{"done", "matched", "done"}, {"done", "matched", "done"}}},
  };
  return rows;
}

constexpr const char* kInlineFeed =
    R"(<?xml version="1.0"?><rss version="2.0"><channel><title>news</title><link>https://news.example/</link>)"
    R"(<item><title>one</title><link>https://news.example/1</link></item></channel></rss>)";
constexpr const char* kTelegramUpdate =
    R"({"update_id":1,"message":{"message_id":1,"from":{"id":7,"is_bot":false,"username":"u"},)"
    R"("chat":{"id":7,"type":"private"},"date":0,"text":"/s"}})";

// The trigger templates' minimal parameters (credential ids filled in) and ends, per engine.
struct TriggerEnds {
  std::string params;
  RunEnd standard, fast;
};
std::map<std::string, TriggerEnds> TriggerOutcomes(int64_t telegram, int64_t weixin_work,
                                                   int64_t redis) {
  const RunEnd done{"done", "o", "done"};
  // Triggers no server builds: a run that reaches one fails there.
  auto not_built = [](const std::string& templ) {
    return RunEnd{"error", "t", "error", "invalid app template:" + templ};
  };
  auto debug = [](const std::string& from) { return Json{{"from", from}}.dump(); };
  return {
      {"start-trigger", {"{}", done, done}},
      {"crontab", {R"({"expr":"*/5 * * * *","allow_repeated":false})", done, done}},
      {"async-api",
       {Json{{"module", "m"}, {"function", "a"}, {"method", "POST"}, {"debug_data", debug("async")}}
            .dump(),
        done, done}},
      {"sync-api",
       {Json{{"module", "m"}, {"function", "s"}, {"method", "POST"}, {"debug_data", debug("sync")}}
            .dump(),
        done, done}},
      {"telegram-bot-trigger",
       {Json{{"cred", telegram},
             {"msg_type", "text"},
             {"event_type", ""},
             {"command", "/s"},
             {"keyword_match", "exact"},
             {"debug_data", kTelegramUpdate},
             {"targets", Json::array()}}
            .dump(),
        done, done}},
      {"weixin-kefu-trigger",
       {Json{{"cred", weixin_work}, {"msg_types", {"text"}}, {"debug_data", debug("kefu")}}.dump(),
        done, done}},
      {"redis-trigger",
       {Json{{"cred", redis},
             {"method", "lpush"},
             {"select", 0},
             {"key", "k"},
             {"debug_data", debug("redis")}}
            .dump(),
        done, done}},
      {"email-trigger", {"{}", not_built("email-trigger"), not_built("email-trigger")}},
      {"rss-trigger",
       {Json{{"feeds", kInlineFeed}, {"expr", "0 0 0 1 1 *"}, {"opml", ""}, {"only_today", false}}
            .dump(),
        done, done}},
      {"voice-assistant", {R"({"pattern":"p","cmd":"c"})", done, done}},
      {"daemon",
       {R"({"language":"python3","code":"","type":"cmd","process_count":0})", done, done}},
      {"rpa-cmd-trigger", {"{}", not_built("rpa-cmd-trigger"), not_built("rpa-cmd-trigger")}},
      // Its data is the submission that started the run: a test run has none.
      {"form-trigger",
       {"{}",
        {"error", "t", "error", "no row found"},
        RefusedWith(StandardOnlyRefusal("form-trigger", "t"))}},
      {"socket",
       {Json{{"type", "tcp"},
             {"host", "127.0.0.1"},
             {"port", "1"},
             {"buffer_size", 1024},
             {"debug_data", debug("socket")}}
            .dump(),
        done, done}},
      {"weixin-official-account-trigger", {"{}", done, done}},
  };
}

// One test run: what was sent, what it must end as, and what it did.
struct TestRunCase {
  std::string name, engine;
  ApiCalls* as = nullptr;
  std::string body;
  RunEnd expected;
  std::string uid = {};
  Json answer = {};  // the test endpoint's whole answer
  Json seen = {};    // the run's last detail
  bool settled = false;
  int64_t workflow_id = 0;  // a saved workflow's: the editor reads its runs with it
};

std::string RunStatusOf(const Json& run) {
  return run.is_object() ? run.value("status", std::string()) : "";
}
std::string NodeStatusOf(const Json& run, const std::string& node) {
  const Json rt = ApiCalls::Runtime(run, node);
  return rt.is_object() ? rt.value("status", std::string()) : "";
}
std::string NodeErrorOf(const Json& run, const std::string& node) {
  const Json rt = ApiCalls::Runtime(run, node);
  return rt.is_object() ? rt.value("error", std::string()) : "";
}
bool IsEndStatus(const std::string& status) {
  return status == "done" || status == "error" || status == "stop";
}

// Whether the run has come as far as its outcome can be judged: ended, with the named node's
// own end; for a waiting run, its node waiting (or the run ended without it).
bool HasSettled(const TestRunCase& r) {
  const std::string status = RunStatusOf(r.seen);
  if (r.expected.status == "doing") {
    return IsEndStatus(status) ||
           (status == "doing" && NodeStatusOf(r.seen, r.expected.node) == "doing");
  }
  if (!IsEndStatus(status)) return false;
  if (r.expected.node.empty()) return true;
  // A node the run never reached has no status.
  const std::string node = NodeStatusOf(r.seen, r.expected.node);
  return node != "todo" && node != "doing";
}

// What the run ended as, in the table's words, for the report.
std::string ObservedEnd(const TestRunCase& r) {
  if (!r.uid.empty()) {
    std::string s = RunStatusOf(r.seen);
    if (r.expected.node.empty()) return s;
    s += " (" + r.expected.node + ": " + NodeStatusOf(r.seen, r.expected.node) + ")";
    // A node's error is its error record as JSON text.
    auto error = json::Parse(NodeErrorOf(r.seen, r.expected.node));
    if (error.ok() && error->is_object()) s += " \"" + error->value("Error", std::string()) + "\"";
    return s;
  }
  const Json& response = r.answer.is_object() ? r.answer["response"] : Json();
  if (response.is_object() && response.contains("error") && response["error"].is_object())
    return "refused: " + response["error"].value("message", std::string());
  return "no answer: " + r.answer.dump();
}

// Every node's status and error, for a failure's message.
std::string NodeStatuses(const Json& run) {
  std::string out;
  if (run.is_object() && run.contains("apps") && run["apps"].is_array())
    for (const Json& a : run["apps"]) {
      const std::string id = a.value("instId", std::string());
      out += "\n    " + id + ": " + NodeStatusOf(run, id);
      if (const std::string e = NodeErrorOf(run, id); !e.empty()) out += " [" + e + "]";
    }
  return out;
}

class Neighbours : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // ServerProcess points the Telegram API at a closed loopback port.
    std::string conf = "ConsumerStartDelayMs = 0\n";
    if (GetParam()) {
      redis_ = std::make_unique<testing::RedisServer>();
      conf += "RedisIp = 127.0.0.1\nRedisPort = " + std::to_string(redis_->port()) + "\n";
    }
    server_ = std::make_unique<ServerProcess>(ServerProcess::Options{.conf = conf});
    ASSERT_TRUE(server_->started()) << server_->Output();
    admin_ = std::make_unique<ApiCalls>(*server_, "vireon");  // the examples' owner
    alice_ = std::make_unique<ApiCalls>(*server_, "alice");
  }

  // The imported examples by name, once all are in.
  std::map<std::string, int64_t> Imported(size_t count) {
    std::map<std::string, int64_t> ids;
    Eventually([&] {
      ids.clear();
      Json page = admin_->Post("/v1/workflow/list", R"({"limit":100})");
      if (!page.is_object() || !page["response"].is_object() ||
          !page["response"]["list"].is_array())
        return false;
      for (const Json& w : page["response"]["list"])
        ids[w.value("name", std::string())] = w.value("id", int64_t{0});
      return ids.size() >= count;
    });
    return ids;
  }

  std::unique_ptr<testing::RedisServer> redis_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<ApiCalls> admin_, alice_;
};

TEST_P(Neighbours, EveryExampleAndTriggerTemplateRuns) {
  std::vector<TestRunCase> runs;

  // The examples, as the editor opens them and sends them to a test run: as stored, and on the
  // other engine.
  const std::string folder = std::string(VIREON_SOURCE_DIR) + "/examples";
  std::map<std::string, std::string> files;  // file name -> workflow name
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".json") continue;
    auto doc = json::Parse(testing::ReadFile(entry.path().string()));
    ASSERT_TRUE(doc.ok() && doc->is_object()) << entry.path();
    files[entry.path().stem().string()] = doc->value("name", std::string());
  }
  ASSERT_EQ(files.size(), 14u);
  for (const auto& [file, row] : ExampleOutcomes())
    EXPECT_TRUE(files.contains(file)) << file << ": a row without its example";
  const std::map<std::string, int64_t> imported = Imported(files.size());
  for (const auto& [file, name] : files) {
    SCOPED_TRACE(file);
    auto row = ExampleOutcomes().find(file);
    ASSERT_NE(row, ExampleOutcomes().end()) << "an example without a row: say what it ends as";
    ASSERT_TRUE(imported.contains(name)) << name;
    Json doc =
        admin_->Value("/v1/workflow/get", R"({"id":)" + std::to_string(imported.at(name)) + "}");
    ASSERT_TRUE(doc.is_object() && doc.contains("engine"));
    const std::string stored = doc.value("engine", std::string());
    for (const std::string& engine :
         {stored, std::string(stored == "fast" ? "standard" : "fast")}) {
      Json sent = doc;
      sent["engine"] = engine;
      runs.push_back({file, engine, admin_.get(), sent.dump(),
                      engine == "fast" ? row->second.fast : row->second.standard});
      runs.back().workflow_id = imported.at(name);
    }
  }

  // A minimal workflow of each trigger template: the trigger, then "workflow-output".
  const int64_t telegram =
      alice_->Credential("telegram", {{"access_token", "t0"}, {"webhook_url", ""}});
  const int64_t weixin_work =
      alice_->Credential("weixin-work", {{"corp_id", "c"},
                                         {"corp_secret", "s"},
                                         {"agent_id", "1"},
                                         {"token", "t"},
                                         {"encoding_aes_key", std::string(43, 'a')}});
  // The user's own Redis: a test run reads nothing from it.
  const int64_t lists = alice_->Credential(
      "redis-auth", {{"host", "127.0.0.1"}, {"port", testing::ClosedLoopbackPort()}, {"auth", ""}});
  ASSERT_GT(telegram, 0);
  ASSERT_GT(weixin_work, 0);
  ASSERT_GT(lists, 0);
  const auto triggers = TriggerOutcomes(telegram, weixin_work, lists);
  std::set<std::string> starters;
  for (const base::NodeType* type : engine::NodeTypes())
    if (type->starts_workflow) starters.insert(std::string(type->template_));
  for (const std::string& templ : starters)
    EXPECT_TRUE(triggers.contains(templ)) << templ << ": a trigger template without a row";
  for (const auto& [templ, row] : triggers) {
    EXPECT_TRUE(starters.contains(templ)) << templ << " starts no workflow";
    const std::string apps = Node("t", templ, "o", row.params) + "," +
                             Node("o", "workflow-output", "", R"({"workflow_output":"out"})");
    for (const std::string engine : {"standard", "fast"})
      runs.push_back({templ, engine, alice_.get(), ApiCalls::Body(engine, apps, 0, templ),
                      engine == "fast" ? row.fast : row.standard});
  }

  // All started at once, then awaited together.
  for (TestRunCase& r : runs) {
    r.answer = r.as->Post("/v1/workflow/test", r.body);
    const Json& response = r.answer.is_object() ? r.answer["response"] : Json();
    if (response.is_object() && response.contains("uid"))
      r.uid = response.value("uid", std::string());
    r.settled = r.uid.empty();
  }
  // As the editor reads a run: with its workflow's id when the workflow is saved.
  auto read = [](TestRunCase& r) {
    Json ask{{"uid", r.uid}, {"engine", r.engine}};
    if (r.workflow_id > 0) ask["workflowId"] = r.workflow_id;
    Json j = r.as->Post("/v1/execution/get", ask.dump());
    if (j.is_object() && j["response"].is_object() && !j["response"].contains("error"))
      r.seen = j["response"];
  };
  testing::Eventually(
      [&] {
        bool all = true;
        for (TestRunCase& r : runs) {
          if (r.settled) continue;
          read(r);
          r.settled = HasSettled(r);
          all = all && r.settled;
        }
        return all;
      },
      std::chrono::seconds(40), std::chrono::milliseconds(50));
  // The waiting runs still wait once the others have ended.
  for (TestRunCase& r : runs)
    if (r.expected.status == "doing" && !r.uid.empty()) read(r);

  std::ostringstream table;
  table << "run | engine | expected | observed\n";
  for (TestRunCase& r : runs) {
    SCOPED_TRACE(r.name + " on " + r.engine);
    table << r.name << " | " << r.engine << " | " << r.expected.status
          << (r.expected.node.empty()
                  ? ""
                  : " (" + r.expected.node + ": " + r.expected.node_status + ")")
          << (r.expected.text.empty() ? "" : " \"" + r.expected.text + "\"") << " | "
          << ObservedEnd(r) << "\n";
    if (r.expected.status == "refused") {
      EXPECT_EQ(r.answer,
                Json({{"response", ErrorResponse("requestError.invalidParams", r.expected.text)}}))
          << r.answer.dump();
      continue;
    }
    if (r.uid.empty()) {
      ADD_FAILURE() << "not started: " << r.answer.dump();
      continue;
    }
    EXPECT_TRUE(r.settled) << RunStatusOf(r.seen) << NodeStatuses(r.seen);
    EXPECT_EQ(RunStatusOf(r.seen), r.expected.status) << NodeStatuses(r.seen);
    if (!r.expected.node.empty()) {
      EXPECT_EQ(NodeStatusOf(r.seen, r.expected.node), r.expected.node_status)
          << NodeStatuses(r.seen);
    }
    if (!r.expected.text.empty()) {
      EXPECT_NE(NodeErrorOf(r.seen, r.expected.node).find(r.expected.text), std::string::npos)
          << NodeStatuses(r.seen);
    }
  }
  std::cout << table.str();
  if (HasFailure()) {
    const std::string out = server_->Output();
    ADD_FAILURE() << "the server's last lines:\n"
                  << out.substr(out.size() > 20000 ? out.size() - 20000 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, Neighbours, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "WithRedis" : "WithoutRedis";
                         });

}  // namespace
}  // namespace vireon::cmd
