// The fast store's byte budget through the executable: a server with a tiny FastStoreMaxBytes
// drops its oldest finished fast runs to take new ones, keeps the recent ones readable, and
// answers "serverBusy" while runs that are still going hold the budget.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/process_helpers.h"
#include "cmd/server_process.h"
#include "testing/fake_http.h"
#include "testing/http_client.h"
#include "utils/json.h"

namespace vireon::cmd {
namespace {

using json::Json;

class FastStore : public ::testing::Test {
 protected:
  void Start(int64_t budget) {
    server_ = std::make_unique<ServerProcess>(ServerProcess::Options{
        .conf = "ConsumerStartDelayMs = 0\nFastStoreMaxBytes = " + std::to_string(budget) + "\n"});
    ASSERT_TRUE(server_->started()) << server_->Output();
    alice_ = server_->SignIn("alice");
  }
  Json Post(const std::string& path, const std::string& body) {
    vireon::testing::HttpClient client(server_->Base());
    auto j = json::Parse(client.Call("POST", path, body, {alice_}).body);
    return j.ok() && j->contains("response") ? (*j)["response"] : Json();
  }
  // The run as the editor reads it by its uid; null when it cannot be read.
  Json Get(const std::string& uid) {
    Json r = Post("/v1/execution/get", R"({"uid":")" + uid + R"(","engine":"fast"})");
    return r.is_object() && !r.contains("error") ? r : Json();
  }
  std::string StatusOf(const std::string& uid) {
    Json r = Get(uid);
    return r.is_object() ? r.value("status", std::string()) : "";
  }
  // start → the node n of the template with its parameters, on the fast engine.
  static std::string Graph(const std::string& templ, const std::string& params) {
    return R"({"name":"fast store","desc":"d","engine":"fast","apps":[)" + Node("s", "start-trigger", "n") +
           "," + Node("n", templ, "", params) + "]}";
  }

  std::unique_ptr<ServerProcess> server_;
  std::string alice_;
};

// Each run holds a few times its 4 KB parameter (the graph, the node's description and its
// resolved parameters): 40 of them are several times the budget.
TEST_F(FastStore, TheOldestFinishedRunsGoFirstAndTheRecentOnesStayReadable) {
  Start(150'000);
  const std::string graph = Graph("do-nothing", R"({"text":")" + std::string(4096, 'x') + R"("})");
  std::vector<std::string> uids;
  for (int i = 0; i < 40; ++i) {
    Json r = Post("/v1/workflow/test", graph);
    ASSERT_TRUE(r.is_object() && r.contains("uid")) << "run " << i << ": " << r.dump();
    uids.push_back(r["uid"]);
    ASSERT_TRUE(Eventually([&] { return StatusOf(uids.back()) == "done"; })) << uids.back();
  }
  EXPECT_TRUE(Get(uids.front()).is_null()) << "the oldest finished run was dropped to make room";
  EXPECT_TRUE(Get(uids[1]).is_null());
  for (size_t i = uids.size() - 3; i < uids.size(); ++i) {
    Json run = Get(uids[i]);
    ASSERT_TRUE(run.is_object()) << "a recent run stays readable: " << uids[i];
    EXPECT_EQ(run["status"], "done");
    bool merged = false;
    for (const Json& a : run["apps"]) {
      if (a["instId"] == "n") merged = a["runtime"].is_object() && a["runtime"]["status"] == "done";
    }
    EXPECT_TRUE(merged) << "its graph carries the node's runtime: " << run.dump().substr(0, 400);
  }
}

// Runs that wait on a slow outside server hold their records: once they fill the budget, a new
// run is refused as busy, before anything of it is stored; when they end, runs are taken again.
TEST_F(FastStore, ANewRunOverTheBudgetOfRunningOnesIsAnsweredBusy) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int arrived = 0;
  vireon::testing::FakeHttpServer slow([&](const vireon::testing::HttpRequest&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    return vireon::testing::HttpResponse{200, {}, "late"};
  });
  Start(150'000);
  const std::string graph =
      Graph("api-request", R"({"method":"POST","url":")" + slow.Url("/slow") + R"(","body":")" +
                               std::string(20'000, 'b') + R"("})");
  std::vector<std::string> held;
  Json refused;
  for (int i = 0; i < 8 && refused.is_null(); ++i) {
    Json r = Post("/v1/workflow/test", graph);
    if (r.is_object() && r.contains("uid")) {
      held.push_back(r["uid"]);
      // The run's node is stored and waits on the server.
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == static_cast<int>(held.size()); }));
      continue;
    }
    refused = r;
  }
  ASSERT_FALSE(held.empty());
  ASSERT_TRUE(refused.is_object()) << "8 runs of 60 kB each were all taken under a 150 kB budget";
  EXPECT_EQ(refused["error"]["code"], "serverBusy") << refused.dump();
  EXPECT_EQ(refused["error"]["message"], "server busy: the fast runs' store is full, try again later");
  for (const std::string& uid : held) EXPECT_EQ(StatusOf(uid), "doing") << "the held runs go on";

  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  for (const std::string& uid : held) {
    EXPECT_TRUE(Eventually([&] { return StatusOf(uid) == "done"; })) << uid;
  }
  // Finished, they make room for new runs.
  Json again = Post("/v1/workflow/test", Graph("do-nothing", "{}"));
  EXPECT_TRUE(again.is_object() && again.contains("uid")) << again.dump();
}

}  // namespace
}  // namespace vireon::cmd
