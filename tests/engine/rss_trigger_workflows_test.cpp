// A feed-triggered workflow started by the cron scheduler on the test's clock.

#include <gtest/gtest.h>

#include <atomic>

#include "engine/workflow_fixture.h"
#include "models/api.h"
#include "models/models.h"
#include "models/workflow.h"
#include "pkg/crontab/scheduler.h"
#include "testing/fake_http.h"

namespace vireon::engine::testing {
namespace {

using base::Json;
using vireon::testing::Eventually;
using vireon::testing::FakeHttpServer;
using vireon::testing::HttpRequest;
using vireon::testing::HttpResponse;

// A firing runs the CountedFiring task, which makes a run in the store and raises created_. The
// test waits for that count and then drains the queue itself, so the feed node fetches from
// server_ during Fire, not during the timer's task.
class RssTriggerWorkflowTest : public WorkflowEngineTest {
 protected:
  void SetUp() override {
    WorkflowEngineTest::SetUp();
    // A whole minute, so the 60 seconds that Fire advances take the clock from 08:00:00 to
    // 08:01:00, where second 0 matches the expression once.
    time_.Set(std::chrono::sys_days{std::chrono::year{2026} / 5 / 1} + std::chrono::hours(8));
  }
  void TearDown() override {
    // The task captures this and writes to the store, so the scheduler stops before the base
    // fixture is torn down.
    scheduler_.StopTask();
    WorkflowEngineTest::TearDown();
  }

  // The timer's task, as the store registers it (models::createExecutionTask), counting its runs.
  crontab::TaskFunc CountedFiring() {
    return [this](int64_t id) {
      Status st = models::createExecutionTask(id);
      // Counted after the call returns, so whoever sees the new count knows the attempt to make
      // the run is over. A failed attempt counts too.
      created_.fetch_add(1);
      return st;
    };
  }

  // One firing of the timer: the run it made, drained; the feed node's output.
  Json Fire(int expected_runs) {
    time_.Advance(std::chrono::seconds(60));
    // expected_runs is the total since the test began, not the number for this firing: the second
    // call passes 2.
    EXPECT_TRUE(Eventually([&] { return created_.load() >= expected_runs; })) << "no firing";
    Outcome out = RunQueued();
    EXPECT_EQ(out.status, "done") << out.nodes["feed"].error;
    EXPECT_EQ(out.nodes["next"].status, "done");
    // Anything but exactly one output gives a null Json, which the caller's array and equality
    // checks reject.
    return out.nodes["feed"].output.size() == 1 ? out.nodes["feed"].output[0] : Json();
  }

  std::atomic<int> created_{0};
  crontab::Scheduler scheduler_;
  // Each request gets the same two entries. Only the first is dated, and its time carries a +02:00
  // offset.
  FakeHttpServer server_{[](const HttpRequest&) {
    return HttpResponse{200, {{"Content-Type", "application/atom+xml"}},
                        R"(<feed xmlns="http://www.w3.org/2005/Atom"><title>F</title>
<entry><title>one</title><link href="http://f/1"/><updated>2026-05-01T07:00:00+02:00</updated></entry>
<entry><title>two</title><link href="http://f/2"/></entry></feed>)"};
  }};
};

TEST_P(RssTriggerWorkflowTest, NewItemsOnTheFirstFiringOnly) {
  base::WorkflowData g = Graph({Node("feed", "rss-trigger", {"next"},
                                     {{"feeds", server_.Url("/atom")}, {"expr", "0 * * * * *"}, {"opml", ""},
                                      {"only_today", false}}),
                                Node("next", "do-nothing")});
  models::Workflow w = SaveWorkflow("feeds", "rss-trigger", g);
  ASSERT_NE(w.Id, 0);
  // What the cron holder registers for an enabled timer workflow.
  auto expr = models::GetCrontabExpression(w);
  ASSERT_TRUE(expr.ok()) << expr.status().message();
  auto task = crontab::NewTask(std::to_string(w.Id), *expr, CountedFiring(), w.Id);
  ASSERT_TRUE(task.ok());
  scheduler_.AddTask(std::to_string(w.Id), *task);
  scheduler_.StartTask();
  ASSERT_TRUE(Eventually([&] { return time_.Settled(1); }));

  Json first = Fire(1);
  ASSERT_TRUE(first.is_array()) << first;
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["Link"], "http://f/1");
  EXPECT_EQ(first[0]["FeedTitle"], "F");
  // The feed's own wall time is expected, 07:00, and not the 05:00 it would be in UTC.
  EXPECT_EQ(first[0]["Updated"], "2026-05-01 07:00:00");
  EXPECT_EQ(first[1]["Title"], "two");
  // As before the first firing, the clock moves on only once it has settled.
  ASSERT_TRUE(Eventually([&] { return time_.Settled(1); }));
  // The same two entries come back and neither is new, so the output is an empty array, while Fire
  // still expects both nodes to end "done".
  EXPECT_EQ(Fire(2), Json::array());
}

VIREON_ENGINE_SIDES(RssTriggerWorkflowTest);

}  // namespace
}  // namespace vireon::engine::testing
