#pragma once
// The endpoint calls a process test makes as one signed-in user: credentials and workflows
// made as the editor makes them, test runs, and a run read until it has ended.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cmd/server_process.h"
#include "testing/eventually.h"
#include "testing/http_client.h"
#include "utils/json.h"

namespace vireon::cmd {

class ApiCalls {
 public:
  ApiCalls(ServerProcess& server, const std::string& user) : server_(server), cookie_(server.SignIn(user)) {}

  // The whole answer of a POST, parsed (null when it is no JSON).
  json::Json Post(const std::string& path, const std::string& body) {
    auto reply = testing::HttpClient(server_.Base()).Call("POST", path, body, {cookie_});
    auto j = json::Parse(reply.body);
    return j.ok() ? *j : json::Json();
  }
  // The success value, or null (with a failure) for an error answer.
  json::Json Value(const std::string& path, const std::string& body) {
    json::Json j = Post(path, body);
    if (!j.is_object() || !j.contains("response") || j["response"].contains("error")) {
      ADD_FAILURE() << path << ": " << j.dump();
      return json::Json();
    }
    return j["response"];
  }
  int64_t Credential(const std::string& templ, const json::Json& params) {
    json::Json v = Value("/v1/credential/create",
                         json::Json{{"name", templ + std::to_string(++made_)}, {"template", templ}, {"parameters", params}}
                             .dump());
    return v.is_object() ? v.value("id", int64_t{0}) : 0;
  }
  // The body of a workflow create (no id) or modify and test (with one).
  static std::string Body(const std::string& engine, const std::string& apps, int64_t id = 0,
                          const std::string& name = "w") {
    return (id > 0 ? R"({"id":)" + std::to_string(id) + R"(,"workflowId":)" + std::to_string(id) + "," : "{") +
           R"("name":")" + name + R"(","desc":"d","engine":")" + engine + R"(","apps":[)" + apps + "]}";
  }
  // The whole answer of a workflow create.
  json::Json Create(const std::string& engine, const std::string& apps, const std::string& name = "w") {
    return Post("/v1/workflow/create", Body(engine, apps, 0, name));
  }
  int64_t Workflow(const std::string& engine, const std::string& apps, const std::string& name = "w") {
    json::Json v = Value("/v1/workflow/create", Body(engine, apps, 0, name));
    return v.is_object() ? v.value("id", int64_t{0}) : 0;
  }
  void Enable(int64_t id, bool on = true) {
    Value("/v1/workflow/enabled", R"({"id":)" + std::to_string(id) + R"(,"enabled":)" + (on ? "true" : "false") + "}");
  }
  // A test run of the saved workflow; its uid.
  std::string TestRun(const std::string& engine, const std::string& apps, int64_t id) {
    json::Json v = Value("/v1/workflow/test", Body(engine, apps, id));
    return v.is_object() ? v.value("uid", std::string()) : "";
  }
  // A test run of an unsaved graph, once it has ended (null when it did not start or end).
  json::Json TestRunEnded(const std::string& engine, const std::string& apps) {
    json::Json v = Value("/v1/workflow/test", Body(engine, apps));
    const std::string uid = v.is_object() ? v.value("uid", std::string()) : "";
    return uid.empty() ? json::Json() : Ended(uid, engine);
  }
  // The run once it has ended (done, error, stop); null when it did not in time.
  json::Json Ended(const std::string& uid, const std::string& engine) {
    json::Json got;
    const bool ended = testing::Eventually(
        [&] {
          json::Json j = Post("/v1/execution/get", R"({"uid":")" + uid + R"(","engine":")" + engine + R"("})");
          if (!j.is_object() || !j.contains("response") || !j["response"].is_object()) return false;
          got = j["response"];
          const std::string s = got.value("status", std::string());
          return s == "done" || s == "error" || s == "stop";
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
    return ended ? got : json::Json();
  }
  // The runtime record of a node of the run (null when it has none).
  static json::Json Runtime(const json::Json& run, const std::string& inst_id) {
    if (run.is_object() && run.contains("apps"))
      for (const json::Json& a : run["apps"])
        if (a.value("instId", "") == inst_id && a.contains("runtime")) return a["runtime"];
    return json::Json();
  }

 private:
  ServerProcess& server_;
  std::string cookie_;
  int made_ = 0;
};

}  // namespace vireon::cmd
