#include "tasks/consumers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "models/app_inst.h"
#include "tasks/tasks_fixture.h"
#include "testing/log_capture.h"
#include "testing/process.h"
#include "utils/json.h"
#include "utils/queue.h"
#include "utils/thread_group.h"

namespace vireon::tasks {
namespace {

using std::chrono::milliseconds;
using testing::Eventually;

TEST(SlotQueueTest, BoundsTakersAndSlotsGiveBackOnce) {
  auto q = std::make_shared<ConsumerSlots>(2);
  Slot a = q->Take(), b = q->Take();
  EXPECT_EQ(q->InUse(), 2u);
  std::atomic<bool> third{false};
  std::thread t([&] {
    Slot c = q->Take();
    third = true;
  });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(third);  // waits while both slots are taken
  Slot moved = std::move(a);
  a.Release();  // an emptied slot gives nothing back
  EXPECT_FALSE(third);
  moved.Release();
  t.join();
  EXPECT_TRUE(third);
  EXPECT_EQ(q->InUse(), 1u);
  // Behind a job's give-back interface: given back once, however often released.
  struct GiveBack {
    virtual ~GiveBack() = default;
    virtual void Release() = 0;
  };
  {
    SlotAs<GiveBack> s(q->Take());
    EXPECT_EQ(q->InUse(), 2u);
    GiveBack& g = s;
    g.Release();
    g.Release();
    EXPECT_EQ(q->InUse(), 1u);
  }
  EXPECT_EQ(q->InUse(), 1u);
}

// Jobs that count themselves and block until released. Going away releases them and waits
// for them to end.
class BlockingJobs {
 public:
  BlockingJobs() = default;
  BlockingJobs(const BlockingJobs&) = delete;
  BlockingJobs& operator=(const BlockingJobs&) = delete;
  ~BlockingJobs() {
    std::unique_lock l(mu_);
    all_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return ended_ == started_; });
  }

  AppInstJob Job() {
    return [this](std::string, std::string uid, std::string, base::AppData, models::RunInstanceRows*, Slot slot) {
      std::unique_lock l(mu_);
      ++started_;
      uids_.push_back(uid);
      cv_.wait(l, [&] { return released_ > 0 || all_; });
      if (!all_) --released_;
      slot.Release();
      ++ended_;
      cv_.notify_all();
      return Status();
    };
  }
  int started() {
    std::lock_guard l(mu_);
    return started_;
  }
  void ReleaseOne() {
    std::lock_guard l(mu_);
    ++released_;
    cv_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard l(mu_);
    all_ = true;
    cv_.notify_all();
  }
  int ended() {
    std::lock_guard l(mu_);
    return ended_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0, released_ = 0, ended_ = 0;
  bool all_ = false;
  std::vector<std::string> uids_;
};

// Releases the jobs when it goes away, so that a consumer declared before it, which waits for
// its jobs when stopped, is joined even when the test ends early.
struct ReleaseAtEnd {
  BlockingJobs& jobs;
  ~ReleaseAtEnd() { jobs.ReleaseAll(); }
};

bool Logged(const vireon::testing::LogCapture& logs, const std::string& text) {
  for (const auto& l : logs.lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

class ConsumerTest : public testing::TasksTest {
 protected:
  // A stored node instance of the engine and its element on the node-instance queue.
  void QueueInstance(const std::string& engine, const std::string& uid) {
    models::AppInst a;
    a.User = "alice";
    a.WorkflowId = 5;
    a.ExecutionUid = uid;
    a.NodeId = "n";
    a.Name = "node n";
    a.Status = "todo";
    base::AppData d;
    d.inst_id = "n";
    d.name = "node n";
    a.Apps = json::Dump(d);
    ASSERT_TRUE(models::AddAppInst(engine, a).ok());
    ASSERT_TRUE(utils::RPush(models::FormatAppInstElement({"alice", uid, "n", 0, 0}),
                             models::kAppInstQueue, engine)
                    .ok());
  }
};

// A consumer loop in a thread of its own, ended when this goes away: the stop wakes it from
// its pop.
using Running = std::jthread;

TEST_F(ConsumerTest, SlotsBoundTheJobsAndFailedPopsGiveThemBack) {
  struct Case {
    std::string engine;
    bool redis;  // the standard queue in Redis, shared with other processes
  };
  for (const Case& c : {Case{"standard", false}, Case{"fast", false}, Case{"standard", true}}) {
    const std::string& engine = c.engine;
    SCOPED_TRACE(engine + (c.redis ? " redis" : ""));
    Open(c.redis);
    const int n = engine == "fast" ? 100 : 10;  // MaxAppInstParallel 10
    const std::string queue = engine + "/appInst#queue";
    auto queued = [&] {
      return c.redis ? static_cast<size_t>(Redis({"LLEN", queue}).integer) : InProcessLen(queue);
    };
    for (int i = 0; i < 12; ++i)
      ASSERT_TRUE(utils::RPush("bad", models::kAppInstQueue, engine).ok());
    for (int i = 0; i <= n; ++i)
      QueueInstance(engine, engine + (c.redis ? "-redis-" : "-memory-") + std::to_string(i));
    BlockingJobs jobs;
    time_.ClearSleeps();
    Running consumer([&](std::stop_token stop) {
      consumeAppInst(engine, jobs.Job(), ConsumerOptions{stop});
    });
    ReleaseAtEnd release{jobs};
    ASSERT_TRUE(Eventually([&] { return jobs.started() == n; }));
    EXPECT_EQ(time_.SleepCount(kPopFailurePause), 12u);
    EXPECT_EQ(queued(), 1u);  // the last element waits for a slot
    jobs.ReleaseOne();
    EXPECT_TRUE(Eventually([&] { return jobs.started() == n + 1; }));
    EXPECT_EQ(queued(), 0u);
    jobs.ReleaseAll();
    EXPECT_TRUE(Eventually([&] { return jobs.ended() == n + 1; }));
  }
}

// Loops sharing one queue take the setting's bound together: 100 fast slots over three loops
// (34, 33 and 33) start 100 jobs at once and leave the next element queued.
TEST_F(ConsumerTest, LoopsSharingAQueueTakeTheBoundTogether) {
  Open(false);
  const int n = 100;
  for (int i = 0; i <= n; ++i) QueueInstance("fast", "fast-shared-" + std::to_string(i));
  BlockingJobs jobs;
  {
    std::vector<Running> loops;
    for (size_t share = 0; share < 3; ++share) {
      loops.emplace_back([&, share](std::stop_token stop) {
        consumeAppInst("fast", jobs.Job(), ConsumerOptions{stop, share, 3});
      });
    }
    ReleaseAtEnd release{jobs};
    ASSERT_TRUE(Eventually([&] { return jobs.started() == n; }));
    EXPECT_EQ(InProcessLen("fast/appInst#queue"), 1u);
    jobs.ReleaseOne();
    EXPECT_TRUE(Eventually([&] { return jobs.started() == n + 1; }));
    jobs.ReleaseAll();
    EXPECT_TRUE(Eventually([&] { return jobs.ended() == n + 1; }));
  }
  EXPECT_EQ(LoopsPerQueue("standard"), 1u);
  EXPECT_GE(LoopsPerQueue("fast"), 1u);
}

// A consumer's jobs run on threads it keeps: many jobs, never more threads than slots.
TEST_F(ConsumerTest, JobsRunOnAtMostOneThreadPerSlot) {
  for (auto [engine, slots] : {std::pair<std::string, size_t>{"standard", 10}, {"fast", 100}}) {
    SCOPED_TRACE(engine);
    Open(false);
    const int n = 200;
    for (int i = 0; i < n; ++i) QueueInstance(engine, engine + "-many-" + std::to_string(i));
    // A number per thread that ran a job: thread ids of ended threads come back, these do not.
    static std::atomic<int> next_thread{0};
    std::mutex mu;
    std::set<int> threads;
    std::atomic<int> ran{0};
    {
      Running consumer([&](std::stop_token stop) {
        consumeAppInst(
            engine,
            [&](std::string, std::string, std::string, base::AppData, models::RunInstanceRows*, Slot) {
              thread_local const int me = next_thread++;
              {
                std::lock_guard l(mu);
                threads.insert(me);
              }
              ++ran;
              return Status();
            },
            ConsumerOptions{stop});
      });
      ASSERT_TRUE(Eventually([&] { return ran == n; }));
    }
    EXPECT_GE(threads.size(), 1u);
    EXPECT_LE(threads.size(), slots);
  }
}

TEST_F(ConsumerTest, StartDelays) {
  struct Case {
    std::string consumer, engine;
    bool delayed;
  };
  const Case cases[] = {
      {"execution", "standard", true}, {"execution", "fast", false}, {"appinst", "standard", true},
      {"appinst", "fast", false},      {"async", "standard", true},  {"async", "fast", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.consumer + " " + c.engine);
    Open(false);
    const std::string queue = c.consumer == "execution" ? "execution#queue"
                              : c.consumer == "appinst" ? "appInst#queue"
                                                        : "async#api#execution#queue";
    ASSERT_TRUE(utils::RPush("bad", queue, c.engine).ok());
    std::stop_source stop;
    time_.ClearSleeps();
    std::vector<size_t> queued_at_pause;
    time_.OnSleep([&](std::chrono::nanoseconds) {
      queued_at_pause.push_back(InProcessLen(c.engine + "/" + queue));
      stop.request_stop();
    });
    ConsumerOptions o{stop.get_token()};
    auto never = [](auto&&...) {
      ADD_FAILURE() << "no job expected";
      return Status();
    };
    if (c.consumer == "execution") consumeExecution(c.engine, never, o);
    if (c.consumer == "appinst") consumeAppInst(c.engine, never, o);
    if (c.consumer == "async") consumeAsyncAPIExecution(c.engine, never, o);
    time_.OnSleep(nullptr);
    // The first pause is the start delay, before any pop, or the pause after the failed pop.
    ASSERT_FALSE(time_.Sleeps().empty());
    EXPECT_EQ(time_.Sleeps()[0], c.delayed ? kConsumerStartDelay : kPopFailurePause);
    EXPECT_EQ(queued_at_pause[0], c.delayed ? 1u : 0u);
  }
}

TEST_F(ConsumerTest, ExecutionJobGetsTheRunAndItsEngine) {
  for (std::string engine : {"standard", "fast"}) {
    SCOPED_TRACE(engine);
    Open(false);
    auto [uid, st] = models::CreateExecution(testing::TodoExecution(engine));
    ASSERT_TRUE(st.ok()) << st.message();
    std::atomic<int> ran{0};
    std::string got_uid, got_engine;
    vireon::testing::LogCapture logs;
    Running consumer([&](std::stop_token stop) {
      consumeExecution(
          engine,
          [&](base::WorkflowData d, std::string eng, Slot) {
            got_uid = d.uid;
            got_engine = eng;
            ++ran;
            return Status();
          },
          ConsumerOptions{stop});
    });
    ASSERT_TRUE(Eventually([&] { return ran == 1; }));
    EXPECT_EQ(got_uid, uid);
    EXPECT_EQ(got_engine, engine);
    EXPECT_TRUE(Logged(logs, "consumeExecution=>GetTodoExecution success, ExecutionId:" + uid));
  }
}

// In process, a producer under utils::DirectRuns has the fast engine's execution job run on its
// own thread while a slot is free (the job only sets the run up in memory); with every slot
// taken, or without the scope, the run is queued and a consumer thread takes it. A run queued
// from inside such a job runs after it, on the same thread. Stopping waits for a run on a
// producer's thread.
TEST_F(ConsumerTest, AFastRunStartsOnItsProducersThreadWhileASlotIsFree) {
  env::RunTimeCmdFlag.MaxExecutionParallel = 1;  // ten slots for the fast engine
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::thread::id> ran_on;
  std::vector<std::string> order;
  std::vector<Slot> kept;  // jobs that keep their slot, to take them all
  bool keep = false, hold = false, nest = false;
  std::string nested;  // the run a job queued
  auto job = [&](base::WorkflowData d, std::string, Slot slot) {
    std::unique_lock l(mu);
    ran_on[d.uid] = std::this_thread::get_id();
    order.push_back(d.uid);
    cv.notify_all();
    if (keep) kept.push_back(std::move(slot));
    cv.wait(l, [&] { return !hold; });
    if (std::exchange(nest, false)) {
      l.unlock();
      auto [uid, st] = models::CreateExecution(testing::TodoExecution("fast"));
      EXPECT_TRUE(st.ok());
      l.lock();
      EXPECT_EQ(ran_on.count(uid), 0u) << "not run inside this job";
      nested = uid;
    }
    return Status();
  };
  auto ran = [&](const std::string& uid) {
    std::lock_guard l(mu);
    auto it = ran_on.find(uid);
    return it == ran_on.end() ? std::thread::id() : it->second;
  };
  auto create = [](bool direct) {
    std::optional<utils::DirectRuns> scope;
    if (direct) scope.emplace();
    auto [uid, st] = models::CreateExecution(testing::TodoExecution("fast"));
    EXPECT_TRUE(st.ok()) << st.message();
    return uid;
  };
  auto consumer = std::make_unique<Running>(
      [&](std::stop_token stop) { consumeExecution("fast", job, ConsumerOptions{stop}); });
  const std::string first = create(true);  // queued or run here, as the loop is up or not
  ASSERT_TRUE(Eventually([&] { return ran(first) != std::thread::id(); }));

  EXPECT_EQ(ran(create(true)), std::this_thread::get_id());
  const std::string queued_anyway = create(false);
  ASSERT_TRUE(Eventually([&] { return ran(queued_anyway) != std::thread::id(); }));
  EXPECT_NE(ran(queued_anyway), std::this_thread::get_id());
  {
    std::lock_guard l(mu);
    nest = true;
    order.clear();
  }
  const std::string outer = create(true);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(order, (std::vector<std::string>{outer, nested}));
  }
  EXPECT_EQ(ran(nested), std::this_thread::get_id());

  {
    std::lock_guard l(mu);
    keep = true;
  }
  // Consumer threads waiting in their pop hold a slot each: they run the last of these.
  for (int i = 0; i < 10; ++i) (void)create(true);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return kept.size() == 10;
  }));
  {
    std::lock_guard l(mu);
    keep = false;
  }
  const std::string queued = create(true);
  EXPECT_EQ(ran(queued), std::thread::id());
  EXPECT_EQ(InProcessLen("fast/execution#queue"), 1u);
  {
    std::lock_guard l(mu);
    kept.pop_back();
  }
  ASSERT_TRUE(Eventually([&] { return ran(queued) != std::thread::id(); }));
  EXPECT_NE(ran(queued), std::this_thread::get_id());
  {
    std::lock_guard l(mu);
    kept.clear();
    hold = true;
  }

  std::string held;
  size_t before = 0;
  {
    std::lock_guard l(mu);
    before = ran_on.size();
  }
  std::thread producer([&] { held = create(true); });
  ASSERT_TRUE(Eventually([&] {  // its run waits in the job
    std::lock_guard l(mu);
    return ran_on.size() == before + 1;
  }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    consumer.reset();
    stopped = true;
  });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(stopped);
  {
    std::lock_guard l(mu);
    hold = false;
    cv.notify_all();
  }
  producer.join();
  stopper.join();
  EXPECT_NE(ran(held), std::this_thread::get_id());
}

// A job that throws is logged and ends neither its thread nor the loop: the element after it
// runs, in process (the popping threads run the jobs) and with Redis (a pool runs them).
TEST_F(ConsumerTest, AThrowingJobIsLoggedAndTheNextRuns) {
  for (bool redis : {false, true}) {
    SCOPED_TRACE(redis ? "redis" : "memory");
    Open(redis);
    const std::string prefix = redis ? "throw-redis-" : "throw-memory-";
    vireon::testing::LogCapture logs;
    std::atomic<int> calls{0};
    std::mutex mu;
    std::set<std::string> ran;
    Running consumer([&](std::stop_token stop) {
      consumeAppInst(
          "standard",
          [&](std::string, std::string uid, std::string, base::AppData, models::RunInstanceRows*, Slot) -> Status {
            if (calls++ == 0) throw std::runtime_error("boom");
            std::lock_guard l(mu);
            ran.insert(uid);
            return Status();
          },
          ConsumerOptions{stop});
    });
    for (int i = 0; i < 3; ++i) QueueInstance("standard", prefix + std::to_string(i));
    // Jobs run side by side: a job counted may not have recorded itself, nor the throw been
    // logged, when the third call is counted.
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard l(mu);
      return calls == 3 && ran.size() == 2;
    }));
    EXPECT_TRUE(Eventually([&] { return Logged(logs, "consumeAppInst=>job failed: boom"); }));
    std::lock_guard l(mu);
    EXPECT_EQ(ran.size(), 2u);
  }
}

TEST_F(ConsumerTest, RecoversFromADroppedRedisConnection) {
  Open(true);
  BlockingJobs jobs;
  jobs.ReleaseAll();
  Running consumer([&](std::stop_token stop) {
    consumeAppInst("standard", jobs.Job(), ConsumerOptions{stop});
  });
  // Wait for the blocking pop, then let Redis drop every client connection.
  ASSERT_TRUE(Eventually([&] {
    return Redis({"CLIENT", "LIST"}).str.find("cmd=blpop") != std::string::npos;
  }));
  Redis({"CLIENT", "KILL", "TYPE", "normal"});
  vireon::testing::LogCapture logs;
  QueueInstance("standard", "after-kill");
  EXPECT_TRUE(Eventually([&] { return jobs.ended() == 1; }));
  EXPECT_TRUE(Logged(logs,
                     "<<< blpop from appinst queue(appInst#queue) success: "
                     "AppInst(name:node n, instid:n, template:, index:0-0)"));
}

TEST_F(ConsumerTest, UnreachableRedisAtStartEndsTheConsumer) {
  UseGoneRedis();
  vireon::testing::LogCapture logs;
  consumeAppInst("fast", [](auto&&...) { return Status(); }, ConsumerOptions{});
  EXPECT_TRUE(time_.Sleeps().empty());  // ended before its first pop
  EXPECT_TRUE(Logged(logs, "consumeAppInst=>get redis client error"));
}

// Start-up's road: both engines' consumers in a group. Stopping the group wakes them from
// their blocking pops (in process and BLPOP) and waits for the job still running.
TEST_F(ConsumerTest, StoppingTheGroupWakesThePopsAndWaitsForRunningJobs) {
  for (bool redis : {false, true}) {
    SCOPED_TRACE(redis ? "redis" : "memory");
    Open(redis);
    BlockingJobs jobs;
    QueueInstance("standard", redis ? "running-redis" : "running-memory");
    utils::ThreadGroup group;
    AppInstConsumer(jobs.Job(), group);
    ReleaseAtEnd release{jobs};
    ASSERT_TRUE(Eventually([&] { return jobs.started() == 1; }));
    if (redis) {
      ASSERT_TRUE(Eventually([&] {
        return Redis({"CLIENT", "LIST"}).str.find("cmd=blpop") != std::string::npos;
      }));
    }
    std::atomic<bool> joined{false};
    std::thread stopper([&] {
      group.StopAndJoin();
      joined = true;
    });
    EXPECT_TRUE(Eventually([&] { return group.token().stop_requested(); }));
    EXPECT_FALSE(joined);  // the job still holds its consumer
    jobs.ReleaseAll();
    stopper.join();
    EXPECT_EQ(jobs.ended(), 1);
    EXPECT_EQ(group.Running(), 0u);
  }
}

}  // namespace
}  // namespace vireon::tasks
