// The synchronous wait of a published endpoint, in process on a fake clock: the deferred answer is
// written by the run's end (its listener, or a poll of the status cache with Redis) or by the
// deadline on the process's timers, and holds no thread meanwhile. No consumer runs here, so a
// run stays "todo" until the test ends it.

#include "controllers/api_controller.h"

#include <gtest/gtest.h>

#include <memory>

#include "controllers/api_wiring.h"
#include "controllers/completion_count.h"
#include "controllers/sync_api_calls.h"
#include "models/execution.h"
#include "models/models.h"
#include "models/run_end.h"
#include "models/workflow_subsystems.h"
#include "testing/fake_clock.h"
#include "testing/store_fixture.h"
#include "utils/concurrent_maps.h"
#include "utils/timers.h"

namespace vireon::controllers {
namespace {

class SyncApiWait : public ::testing::TestWithParam<bool>, protected vireon::testing::StoreFixture {
 protected:
  SyncApiWait() {
    // As start-up wires it: the store's own listeners first, the waiting callers' answer last.
    models::AddStoreEndListeners(run_ends_);
    run_ends_.Add([this](const models::ExecutionRuntime& run) { return sync_calls_.RunEnded(run); });
  }
  void SetUp() override {
    OpenStore({.redis = GetParam()}, {.register_models = models::RegisterModels, .db_prefix = "syncapi"});
    ASSERT_TRUE(db_->Exec("insert into workflow (name, user, enabled, trigger_app, trigger_token, engine, apps) "
                          "values ('w', 'alice', 1, 'sync-api', 'POST /v1/api/alice/m/f', 'fast', ?)",
                          {std::string(R"({"apps":[]})")})
                    .ok());
    auto id = db_->QueryRow("select id from workflow where name='w'");
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(db_->Exec("insert into api (workflow_id, user, login_verification) values (?, 'alice', 'None')",
                          {id->Int("id")})
                    .ok());
  }
  void TearDown() override { CloseStore(); }

  // A POST to the endpoint; its answer is deferred.
  void Call() {
    ctx_.request.method = "POST";
    ctx_.request.path = ctx_.request.raw_path = "/v1/api/alice/m/f";
    ctx_.request.body = "{}";
    ctx_.request.remote_ip = "127.0.0.1";
    ctx_.request.params = {{"user", "alice"}, {"module", "m"}, {"function", "f"}};
    ctx_.SetCompletionFactory([this] { return done_; });
    BaseController c(ctx_, session_);
    c.wiring = &wiring_;
    ApiController::Post(c);
  }
  // The run's end as the executor stores it.
  void End(const std::string& uid, const std::string& status) {
    models::ExecutionRuntime rt;
    rt.Uid = uid;
    rt.User = "alice";
    rt.Engine = "fast";
    rt.Status = status;
    ASSERT_TRUE(models::StoreRunEnd(rt, run_ends_).ok());
  }
  std::string Uid() const {
    auto run = db_->QueryRow("select uid from execution limit 1");
    return run.ok() ? run->Text("uid") : std::string();
  }

  models::RunEndListeners run_ends_;
  SyncApiCalls sync_calls_;
  const ApiWiring wiring_{models::NoWorkflowSubsystems(), sync_calls_};
  vireon::testing::FakeTimeSource clock_;
  vireon::testing::ScopedTimeSource installed_{clock_};
  http::Context ctx_;
  http::Session session_{nullptr, "", {}, true};
  std::shared_ptr<Finished> done_ = std::make_shared<Finished>();
};

TEST_P(SyncApiWait, TheDeadlineStopsTheRunAndAnswersTheTimeOutRecord) {
  Call();
  ASSERT_TRUE(ctx_.deferred()) << ctx_.response.body;
  // Fast runs live in process only: the uid comes from the fast queue's element.
  auto element = utils::QueueCMap().Get("fast/execution#queue")->TryDequeue();
  ASSERT_TRUE(element.has_value());
  const std::string uid = element->substr(element->find('#') + 1);
  for (int i = 0; i < 99; ++i) {
    clock_.Advance(kSyncApiPoll);
    utils::ProcessTimers().RunDue();
    ASSERT_EQ(done_->count, 0) << "still waiting after " << (i + 1) * 100 << " ms";
  }
  clock_.Advance(kSyncApiPoll);  // 10 s: the deadline
  utils::ProcessTimers().RunDue();
  if (GetParam()) {  // with Redis the reading at 10 s is the 101st and last; the next poll gives up
    EXPECT_EQ(done_->count, 0);
    clock_.Advance(kSyncApiPoll);
    utils::ProcessTimers().RunDue();
  }
  ASSERT_EQ(done_->count, 1);
  const std::string record =
      R"x({"response":{"data":{},"code":-1,"msg":"execute timeout(more than 10s)","uid":")x" + uid + "\"}}\n";
  EXPECT_EQ(ctx_.response.body, record);
  auto status = models::GetExecutionCacheStatus(uid, "fast");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, "stop");
  EXPECT_FALSE(sync_calls_.Waits(uid));
  EXPECT_EQ(utils::ProcessTimers().Pending(), 0u);
  End(uid, "done");  // the run's own end comes too late: the stop stands, nothing more is written
  EXPECT_EQ(done_->count, 1);
  EXPECT_EQ(ctx_.response.body, record);
}

TEST_P(SyncApiWait, TheFinalStatusAnswersTheOutputAtOnce) {
  Call();
  ASSERT_TRUE(ctx_.deferred()) << ctx_.response.body;
  auto element = utils::QueueCMap().Get("fast/execution#queue")->TryDequeue();
  ASSERT_TRUE(element.has_value());
  const std::string uid = element->substr(element->find('#') + 1);
  End(uid, "done");
  if (GetParam()) {  // the next reading finds it
    clock_.Advance(kSyncApiPoll);
    utils::ProcessTimers().RunDue();
  }
  ASSERT_EQ(done_->count, 1);
  EXPECT_EQ(ctx_.response.body, "");  // the run set no output
  EXPECT_EQ(ctx_.response.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(utils::ProcessTimers().Pending(), 0u);
  EXPECT_FALSE(sync_calls_.Waits(uid));
}

// The end listener: a run's first final status reaches the slot of that run's caller only, and a
// continuation left late hears it at once.
TEST(SyncApiCalls, TheFirstEndOfARunReachesItsOwnCaller) {
  SyncApiCalls calls;
  auto slot = calls.Open("u1");
  models::ExecutionRuntime other;
  other.Uid = "u2";
  other.Status = "done";
  ASSERT_TRUE(calls.RunEnded(other).ok());
  EXPECT_FALSE(slot->Value().has_value());
  models::ExecutionRuntime run;
  run.Uid = "u1";
  run.Status = "error";
  ASSERT_TRUE(calls.RunEnded(run).ok());
  run.Status = "stop";
  ASSERT_TRUE(calls.RunEnded(run).ok());
  EXPECT_EQ(slot->Value().value_or(""), "error") << "one slot: the first final status stays";
  std::string heard;
  slot->Then([&](const std::string& v) { heard = v; });
  EXPECT_EQ(heard, "error");
  calls.Close("u1");
  EXPECT_FALSE(calls.Waits("u1"));
  EXPECT_TRUE(calls.RunEnded(run).ok()) << "a run nobody waits for";
}

INSTANTIATE_TEST_SUITE_P(Sides, SyncApiWait, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Redis" : "Memory"; });

}  // namespace
}  // namespace vireon::controllers
