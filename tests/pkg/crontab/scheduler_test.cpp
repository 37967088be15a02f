/*
 * Drives the scheduler's loop with a fake clock and checks which tasks run and when, through
 * adding, replacing, deleting, stopping and starting again. The loop and the runs have their own
 * threads, so a test usually waits until the loop blocks on the clock, moves the clock, and then
 * polls the notes that the runs leave under a mutex. FailingOnce makes the loop's clock throw, and
 * the last test calls a failing task directly without any loop.
 */
#include "pkg/crontab/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "utils/timefmt.h"

namespace vireon::crontab {
namespace {

using namespace std::chrono_literals;
using vireon::testing::Eventually;

class SchedulerTest : public ::testing::Test {
 protected:
  // The clock starts half a second before a full one, so advancing 500 ms lands exactly on
  // 12:00:01. zone_ is built before this body runs, so the text is read as Berlin time.
  SchedulerTest() : zone_("Europe/Berlin") { clock_.Set(*utils::ParseLocalTime("2026-03-04 12:00:00.500")); }
  // Runs write to mu_ and runs_, which are declared after the scheduler and so destroyed before
  // it; everything must have stopped by then.
  ~SchedulerTest() override { scheduler_.StopTask(); }

  // A task that notes each run as "<name>@<clock time>".
  std::shared_ptr<Task> Noting(const std::string& name, const std::string& expr, Status answer = {}) {
    auto t = NewTask(name, expr,
                     [this, name, answer](int64_t) {
                       std::lock_guard lock(mu_);
                       // Position 11 is where the clock time begins in "2026-03-04 12:00:01".
                       runs_.push_back(name + "@" + utils::FormatLocalTime(clock_.Now()).substr(11));
                       return answer;
                     },
                     -1);
    EXPECT_TRUE(t.ok()) << t.status().message();
    return t.ok() ? *t : nullptr;
  }
  std::vector<std::string> Runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  bool RunsAre(const std::vector<std::string>& want) {
    return Eventually([&] {
      auto got = Runs();
      // Runs of the same second finish in no fixed order, so the notes are sorted, and the
      // expected list must be given sorted.
      std::sort(got.begin(), got.end());
      return got == want;
    });
  }
  // The loop waits on the clock (so moving the clock now wakes it).
  void WaitForLoop() { ASSERT_TRUE(Eventually([&] { return clock_.Waiters() == 1; })); }
  // Makes a change and waits until the loop has taken it and waits again.
  void Change(const std::function<void()>& change) {
    // Taken before the change, because the loop is already waiting: the number of waiters alone
    // would look right before the loop had even woken.
    const size_t before = clock_.WaitCount();
    change();
    ASSERT_TRUE(Eventually([&] { return clock_.WaitCount() > before && clock_.Waiters() == 1; }));
  }

  vireon::testing::ScopedTimeZone zone_;
  vireon::testing::FakeTimeSource clock_;
  // Installed before the scheduler is built and removed after it is destroyed, so the scheduler's
  // whole life runs on the fake clock.
  vireon::testing::ScopedTimeSource installed_{clock_};
  Scheduler scheduler_;
  std::mutex mu_;
  std::vector<std::string> runs_;
};

// A change the loop takes only after the clock has passed the added task's first run: its
// runs count from the change, so that run is not lost.
TEST_F(SchedulerTest, ATaskAddedJustBeforeItsTimeRunsThoughTheLoopTakesTheChangeLate) {
  scheduler_.StartTask();
  WaitForLoop();
  // Which thread gets ahead varies, so the race is tried twenty times.
  for (int i = 0; i < 20; ++i) {
    std::string name = std::to_string(i);
    name.insert(0, 1, 't');
    scheduler_.AddTask(name, Noting(name, "* * * * * *"));
    clock_.Advance(1s);  // at once, before the loop has woken for the change
    EXPECT_TRUE(Eventually([&] {
      auto runs = Runs();
      // The "@" keeps the notes of "t1" apart from those of "t10".
      const std::string prefix = name + '@';
      return std::any_of(runs.begin(), runs.end(), [&](const std::string& r) { return r.starts_with(prefix); });
    })) << name;
    ASSERT_TRUE(scheduler_.DeleteTask(name));
    ASSERT_TRUE(Eventually([&] { return clock_.Waiters() == 1; }));
  }
}

TEST_F(SchedulerTest, TasksDueInTheSameSecondRunTogetherAndTheNextOneASecondLater) {
  scheduler_.AddTask("a", Noting("a", "1 0 12 * * *"));
  scheduler_.AddTask("b", Noting("b", "1 0 12 * * *"));
  scheduler_.AddTask("c", Noting("c", "2 0 12 * * *"));
  scheduler_.StartTask();
  WaitForLoop();
  EXPECT_EQ(Runs(), std::vector<std::string>{});
  // From 12:00:00.500 to 12:00:01.000, the moment a and b are due; c stays a second away.
  clock_.Advance(500ms);
  EXPECT_TRUE(RunsAre({"a@12:00:01", "b@12:00:01"}));
  WaitForLoop();
  clock_.Advance(1s);
  EXPECT_TRUE(RunsAre({"a@12:00:01", "b@12:00:01", "c@12:00:02"}));
  EXPECT_EQ(utils::FormatLocalTime(scheduler_.GetTask("c")->GetPrev()), "2026-03-04 12:00:02");
  // The expression names one time of day, so after today's run the next is tomorrow's.
  EXPECT_EQ(utils::FormatLocalTime(scheduler_.GetTask("c")->GetNext()), "2026-03-05 12:00:02");
}

TEST_F(SchedulerTest, NothingDueWaitsUntilWokenByAChange) {
  scheduler_.AddTask("never", Noting("never", "0 0 12 31 2 *"));
  // February has no 31st day, so the task is registered but has no next run, shown by the zero
  // time point.
  EXPECT_EQ(scheduler_.GetTask("never")->GetNext(), utils::TimePoint{});
  scheduler_.StartTask();
  WaitForLoop();
  clock_.Advance(24h * 365);
  WaitForLoop();  // ten years to go
  EXPECT_EQ(Runs(), std::vector<std::string>{});
  Change([&] { scheduler_.AddTask("soon", Noting("soon", "*/30 * * * * *")); });
  // The clock goes from 12:00:00.500 to 12:00:30.500; the note drops the fraction.
  clock_.Advance(30s);
  EXPECT_TRUE(RunsAre({"soon@12:00:30"}));
}

TEST_F(SchedulerTest, AReplacedTaskDoesNotRunAgainAndARemovedOneNever) {
  scheduler_.AddTask("x", Noting("old", "* * * * * *"));
  scheduler_.AddTask("y", Noting("y", "* * * * * *"));
  scheduler_.StartTask();
  WaitForLoop();
  Change([&] {
    scheduler_.AddTask("x", Noting("new", "* * * * * *"));
    EXPECT_TRUE(scheduler_.DeleteTask("y"));
    EXPECT_FALSE(scheduler_.DeleteTask("y"));
  });
  clock_.Advance(500ms);
  // The whole list is compared, so a note from "old" or "y" would fail the test.
  EXPECT_TRUE(RunsAre({"new@12:00:01"}));
  EXPECT_EQ(scheduler_.AdminTaskList().size(), 1u);
}

TEST_F(SchedulerTest, StopTwiceStopsOnceAndAStartRunsTheTasksAgain) {
  scheduler_.AddTask("a", Noting("a", "* * * * * *"));
  scheduler_.StartTask();
  scheduler_.StartTask();  // one loop
  WaitForLoop();
  scheduler_.StopTask();
  scheduler_.StopTask();
  EXPECT_FALSE(scheduler_.Started());
  // No thread is left waiting on the clock once StopTask has returned.
  EXPECT_EQ(clock_.Waiters(), 0u);
  clock_.Advance(500ms);
  EXPECT_EQ(Runs(), std::vector<std::string>{});
  EXPECT_EQ(scheduler_.AdminTaskList().size(), 1u) << "the tasks stay registered";
  scheduler_.StartTask();
  WaitForLoop();
  // The clock passed to 12:00:01 while the loop was stopped. That run is not made up for, so the
  // first note is from 12:00:02.
  clock_.Advance(1s);
  EXPECT_TRUE(RunsAre({"a@12:00:02"}));
}

TEST_F(SchedulerTest, AChangeNeverWaitsForABusyRun) {
  std::promise<void> release;
  // The callback blocks on this future, which keeps the run busy for as long as the test wants.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> busy{0};
  auto slow = NewTask("slow", "1 0 12 * * *",
                      [&](int64_t) {
                        ++busy;
                        released.wait();
                        return Status();
                      },
                      -1);
  ASSERT_TRUE(slow.ok());
  scheduler_.AddTask("slow", *slow);
  scheduler_.StartTask();
  WaitForLoop();
  clock_.Advance(500ms);
  ASSERT_TRUE(Eventually([&] { return busy == 1; }));
  // The run holds its thread; the registry, the loop and the next runs go on.
  Change([&] { scheduler_.AddTask("other", Noting("other", "2 0 12 * * *")); });
  clock_.Advance(1s);
  EXPECT_TRUE(RunsAre({"other@12:00:02"}));
  // Must come before StopTask, which waits for the run and would otherwise never return.
  release.set_value();
  scheduler_.StopTask();  // joins the run
}

// A clock whose first wait fails as a library might.
class FailingOnce final : public utils::TimeSource {
 public:
  explicit FailingOnce(vireon::testing::FakeTimeSource& clock) : clock_(clock) {}
  utils::TimePoint Now() const override { return clock_.Now(); }
  int64_t MonotonicMs() const override { return clock_.MonotonicMs(); }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override { return clock_.SleepFor(d, stop); }
  bool WaitUntil(utils::TimePoint t, std::stop_token stop) override {
    // exchange returns the old value, so just the first call throws and later ones reach the fake
    // clock.
    if (!failed_.exchange(true)) throw std::runtime_error("clock failure");
    return clock_.WaitUntil(t, stop);
  }

 private:
  vireon::testing::FakeTimeSource& clock_;
  std::atomic<bool> failed_{false};
};

TEST(CronLoopTest, ALoopEndedByAFailureStartsAgain) {
  vireon::testing::ScopedTimeZone zone("UTC");
  vireon::testing::FakeTimeSource clock(utils::TimePoint(std::chrono::seconds(1'800'000'000)));
  FailingOnce failing(clock);
  vireon::testing::ScopedTimeSource installed(failing);
  std::atomic<int> runs{0};
  // Declared after the counter and the clocks, so it is destroyed before the things its threads
  // use.
  Scheduler scheduler;
  auto t = NewTask("t", "* * * * * *", [&](int64_t) {
    ++runs;
    return Status();
  }, -1);
  ASSERT_TRUE(t.ok());
  scheduler.AddTask("t", *t);
  scheduler.StartTask();
  // The first wait throws before it reaches the fake clock, so a waiter here proves that the loop
  // has started again.
  ASSERT_TRUE(Eventually([&] { return clock.Waiters() == 1; }));
  clock.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return runs == 1; }));
  scheduler.StopTask();
}

TEST(CronTaskTest, KeepsTheFirstHundredErrorsAndRunsOn) {
  vireon::testing::ScopedTimeZone zone("UTC");
  int calls = 0;
  auto t = NewTask("failing", "* * * * * *", [&](int64_t id) {
    ++calls;
    return Status::Error("boom " + std::to_string(id));
  }, 42);
  ASSERT_TRUE(t.ok());
  const utils::TimePoint due = utils::TimePoint(std::chrono::seconds(1'800'000'000)) + 250ms;
  // One run more than the limit: the 101st still calls the function and returns its error, but the
  // stored count stays at kErrLimit.
  for (int i = 0; i < 101; ++i) EXPECT_EQ((*t)->Run(due).message(), "boom 42");
  EXPECT_EQ(calls, 101);
  EXPECT_EQ((*t)->ErrorCount(), Task::kErrLimit);
  const std::string status = (*t)->GetStatus();
  // The 250 ms appear as ".25" without the trailing zero. The 46 characters cover the first entry,
  // the "<br>" between entries and the first two characters of the second.
  EXPECT_EQ(status.substr(0, 46), "2027-01-15 08:00:00.25 +0000 UTC:boom 42<br>20");
  EXPECT_EQ((*t)->GetSpec(), "* * * * * *");
  EXPECT_FALSE(NewTask("bad", "* * *", nullptr, -1).ok());
}

}  // namespace
}  // namespace vireon::crontab
