// The fast store's byte budget: charges, the oldest finished runs dropped first, and the
// accounting of a run's table as its instances are replaced and as the store lets go of it.

#include "models/fast_budget.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "models/app_inst.h"
#include "models/execution_internal.h"
#include "models/fast_app_inst_table.h"

namespace vireon::models::detail {
namespace {

// The runs the store holds, by uid.
using Held = std::map<std::string, std::unique_ptr<FastCharge>>;

// Holds run r<i>, charged 1000 bytes; its uid.
std::string Hold(FastBudget& budget, Held& held, int i) {
  std::string uid = "r" + std::to_string(i);
  auto& charge = held[uid] = std::make_unique<FastCharge>(budget);
  charge->Add(1000);
  return uid;
}

TEST(FastBudgetTest, ChargesComeBackWhenReleasedOrGone) {
  FastBudget budget;
  {
    FastCharge a(budget), b(budget);
    a.Add(100);
    b.Add(50);
    b.Add(-20);
    EXPECT_EQ(budget.Used(), 130);
    a.Release();
    EXPECT_EQ(budget.Used(), 30);
    a.Add(1000);  // a stray write after the store let go
    EXPECT_EQ(a.Bytes(), 0);
    EXPECT_EQ(budget.Used(), 30);
  }
  EXPECT_EQ(budget.Used(), 0);
}

TEST(FastBudgetTest, OverTheLimitTheOldestFinishedRunsGoFirst) {
  FastBudget budget;
  Held held;
  for (int i = 0; i < 4; ++i) budget.Finished(Hold(budget, held, i), i, 1'000'000);
  const int64_t per_entry = (budget.Used() - 4000) / 4;  // what remembering a finished run costs
  ASSERT_GT(per_entry, 0);
  ASSERT_LT(per_entry, 200);
  std::vector<std::string> dropped;
  auto drop = [&](const std::string& uid) {
    dropped.push_back(uid);
    held.erase(uid);  // the store lets go: its charge goes
  };
  EXPECT_TRUE(budget.Admit(10'000, drop));
  EXPECT_TRUE(budget.Admit(0, drop)) << "0: no limit";
  EXPECT_TRUE(dropped.empty());

  // Over the limit: the oldest go until the count is under 15/16 of it (two at most) and under
  // the limit itself; under 15/16, none.
  EXPECT_TRUE(budget.Admit(2'500, drop));
  EXPECT_EQ(dropped, (std::vector<std::string>{"r0", "r1"}));
  EXPECT_TRUE(budget.Admit(2'500, drop));
  EXPECT_EQ(dropped.size(), 2u);

  // Runs still going hold the rest: every finished one goes, and the new run is refused.
  FastCharge running(budget);
  running.Add(5'000);
  EXPECT_FALSE(budget.Admit(2'500, drop));
  EXPECT_EQ(dropped, (std::vector<std::string>{"r0", "r1", "r2", "r3"}));
  EXPECT_EQ(budget.FinishedCount(), 0u);
  EXPECT_EQ(budget.Used(), 5'000);
  running.Release();
  EXPECT_TRUE(budget.Admit(2'500, drop));
}

// A drop runs on the admitting request's thread: the runs that end on other threads meanwhile note
// their end at once, and an admission over the limit meanwhile drops beside it instead of waiting
// for it.
TEST(FastBudgetTest, RunsEndAndAdmissionsDropWhileARunIsDropped) {
  FastBudget budget;
  Held held;
  std::mutex held_mu;
  for (int i = 0; i < 3; ++i) budget.Finished(Hold(budget, held, i), i, 1'000'000);
  auto let_go = [&](const std::string& uid) {
    std::lock_guard lock(held_mu);
    held.erase(uid);
  };
  std::vector<std::string> beside;  // what the second admission dropped
  bool first = true;
  EXPECT_TRUE(budget.Admit(1'500, [&](const std::string& uid) {
    if (std::exchange(first, false)) {
      // Inside the first drop: another thread notes a run's end and admits a run.
      std::thread other([&] {
        budget.Finished("r3", 3, 1'000'000);
        EXPECT_TRUE(budget.Admit(1'500, [&](const std::string& u) {
          beside.push_back(u);
          let_go(u);
        }));
      });
      other.join();  // would never end were the list locked through the drop
    }
    let_go(uid);
  }));
  EXPECT_EQ(beside, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(budget.FinishedCount(), 1u) << "r3's end, noted during the batch";
  EXPECT_LE(budget.Used(), 1'500);
}

// Each thread notes its runs' ends apart from the others; the drops still take the runs that
// ended first, whichever thread ended them.
TEST(FastBudgetTest, RunsEndedOnManyThreadsGoOldestFirst) {
  FastBudget budget;
  Held held;
  for (int i = 0; i < 8; ++i) {
    const std::string uid = Hold(budget, held, i);
    // Later threads end older runs: the order of the notes is not the order of the ends.
    std::thread([&budget, uid, i] { budget.Finished(uid, 7 - i, 1'000'000); }).join();
  }
  EXPECT_EQ(budget.FinishedCount(), 8u);
  const int64_t per_run = budget.Used() / 8;
  std::vector<std::string> dropped;
  // Over the limit: the oldest go until the count is under it, half of the runs here.
  EXPECT_TRUE(budget.Admit(per_run * 9 / 2 * 16 / 15, [&](const std::string& uid) {
    dropped.push_back(uid);
    held.erase(uid);
  }));
  EXPECT_EQ(dropped, (std::vector<std::string>{"r7", "r6", "r5", "r4"}));
  EXPECT_EQ(budget.FinishedCount(), 4u);
}

// Between 15/16 of the limit and the limit, an admission drops two runs whatever is left above
// 15/16: a store at its budget drops about one run per run, and no request carries thousands.
TEST(FastBudgetTest, UnderTheLimitAnAdmissionDropsTwoRunsAtMost) {
  FastBudget budget;
  Held held;
  for (int i = 0; i < 40; ++i) budget.Finished(Hold(budget, held, i), i, 1'000'000);
  const int64_t limit = budget.Used() + 100;  // under it, over its 15/16 by more than two runs
  const int64_t low = limit - limit / 16;
  std::vector<std::string> dropped;
  auto drop = [&](const std::string& uid) {
    dropped.push_back(uid);
    held.erase(uid);
  };
  EXPECT_TRUE(budget.Admit(limit, drop));
  EXPECT_EQ(dropped, (std::vector<std::string>{"r0", "r1"}));
  ASSERT_GT(budget.Used(), low) << "two at most, though more are above 15/16";
  EXPECT_TRUE(budget.Admit(limit, drop));
  EXPECT_EQ(dropped, (std::vector<std::string>{"r0", "r1", "r2"}));
  ASSERT_LE(budget.Used(), low);
  EXPECT_TRUE(budget.Admit(limit, drop));
  EXPECT_EQ(dropped.size(), 3u) << "under 15/16: nothing to drop";
}

TEST(FastBudgetTest, RunsPastTheirLifetimeAreForgotten) {
  FastBudget budget;
  budget.Finished("old", 0, 100);
  budget.Finished("mid", 60, 100);
  EXPECT_EQ(budget.FinishedCount(), 2u);
  budget.Finished("new", 150, 100);  // "old" finished more than 100 ms before
  EXPECT_EQ(budget.FinishedCount(), 2u);
  std::vector<std::string> dropped;
  FastCharge big(budget);
  big.Add(10'000);
  EXPECT_FALSE(budget.Admit(1'000, [&](const std::string& uid) { dropped.push_back(uid); }));
  EXPECT_EQ(dropped, (std::vector<std::string>{"mid", "new"}));
}

// An instance as the engine adds it: its definition is the node of the run's graph.
std::shared_ptr<const FastAppInst> Instance(const std::string& uid, const std::string& output) {
  AppInst row;
  row.ExecutionUid = uid;
  row.NodeId = "a";
  auto node = std::make_shared<base::AppData>();
  node->inst_id = "a";
  node->template_ = "do-nothing";
  base::AppData app = *node;
  app.runtime.emplace();
  app.runtime->output.push_back(json::Json{{"text", output}});
  return std::make_shared<FastAppInst>(std::move(row), app, std::move(node), 0);
}

TEST(FastBudgetTest, AReplacedInstanceCountsOnce) {
  const int64_t before = FastStoreBudget().Used();
  {
    FastRun run;
    const int64_t empty = run.Bytes();
    EXPECT_EQ(FastStoreBudget().Used() - before, empty);
    auto big = Instance("u", std::string(10'000, 'x'));
    auto small = Instance("u", "y");
    EXPECT_GT(big->Bytes(), 10'000);
    EXPECT_LT(small->Bytes(), 2'000);
    run.Put("a", 0, 0, big);
    const int64_t with_big = run.Bytes();
    EXPECT_GE(with_big - empty, big->Bytes());
    run.Put("a", 0, 0, small);
    EXPECT_EQ(run.Bytes(), with_big - big->Bytes() + small->Bytes());
    run.Put("a", 0, 0, big);
    EXPECT_EQ(run.Bytes(), with_big);
    run.Put("a", 1, 0, small);  // another index of the same node
    EXPECT_EQ(run.Bytes(), with_big + small->Bytes() + 64);
    EXPECT_EQ(FastStoreBudget().Used() - before, run.Bytes());
  }
  EXPECT_EQ(FastStoreBudget().Used(), before);
}

// A write puts a new version in place of an instance's: the table counts the difference while
// it holds the instance, and nothing for one it no longer holds.
TEST(FastBudgetTest, AWriteInPlaceCountsTheVersionsDifference) {
  const int64_t before = FastStoreBudget().Used();
  {
    FastRun run;
    auto held = Instance("u", "y");
    run.Put("a", 0, 0, held);
    const int64_t with_small = run.Bytes();
    base::AppData big = *held->App();
    big.runtime->output[0]["text"] = std::string(10'000, 'x');
    auto version = [&](const base::AppData& app) {
      return std::make_shared<const FastAppInst::Version>("done", 1, "ip", "", app);
    };
    const int64_t small = held->Bytes();
    run.Update(*held, version(big));
    EXPECT_EQ(held->Current()->status, "done");
    EXPECT_GT(held->Bytes(), small + 10'000);
    EXPECT_EQ(run.Bytes(), with_small - small + held->Bytes());
    auto replaced = Instance("u", "y");
    run.Put("a", 0, 0, replaced);
    EXPECT_EQ(run.Bytes(), with_small - small + replaced->Bytes());
    const int64_t after_put = run.Bytes();
    run.Update(*held, version(*replaced->App()));  // no longer the table's
    EXPECT_EQ(run.Bytes(), after_put);
    EXPECT_EQ(FastStoreBudget().Used() - before, run.Bytes());
  }
  EXPECT_EQ(FastStoreBudget().Used(), before);
}

TEST(FastBudgetTest, ARunDroppedWhileReadStaysWholeForItsReader) {
  const std::string uid = "fast-budget-test-run";
  const int64_t before = FastStoreBudget().Used();
  FastPut(uid, "a", 0, 0, Instance(uid, std::string(5'000, 'z')));
  std::shared_ptr<FastRun> reader = FindFastRun(uid);
  ASSERT_NE(reader, nullptr);
  EXPECT_GT(FastStoreBudget().Used() - before, 5'000);
  EXPECT_EQ(FastStoreBudget().Used() - before, reader->Bytes());

  DropFastRun(uid);
  EXPECT_EQ(FindFastRun(uid), nullptr) << "gone from the store";
  EXPECT_EQ(FastStoreBudget().Used(), before) << "and from the budget";
  auto e = reader->Find("a", 0, 0);
  ASSERT_NE(e, nullptr) << "the reader's table is whole";
  ASSERT_NE(e->App(), nullptr);
  EXPECT_EQ((*e->App()->runtime->output.begin())["text"].get<std::string>().size(), 5'000u);
  reader->Put("a", 1, 0, Instance(uid, "late"));  // a late write to the dropped table
  EXPECT_EQ(FastStoreBudget().Used(), before);
  reader.reset();
  EXPECT_EQ(FastStoreBudget().Used(), before);
}

}  // namespace
}  // namespace vireon::models::detail
