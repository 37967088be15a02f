/*
 * Takes snowflake ids apart with the header's shifts and masks to check their time, node and
 * sequence parts, then checks how an id's time picks a weekly table name. Clocks passed in as
 * lambdas fix the millisecond, while UidAt goes the other way and builds an id from a chosen time.
 * The process generator, the split-table flag, the time zone and the process time source are
 * shared state, so the order of calls and the clean-up matter.
 */
#include "utils/snowflake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "env/settings.h"
#include "testing/fake_clock.h"
#include "utils/timefmt.h"

namespace vireon::utils {
namespace {

using std::chrono::milliseconds;

const int64_t kMs = kSnowflakeEpochMs + 123456789;

// The time is the topmost part, so a shift is enough and no mask is needed. The result counts
// milliseconds from kSnowflakeEpochMs, not from 1970.
int64_t TimeOf(int64_t id) { return id >> kSnowflakeTimeShift; }
int64_t NodeOf(int64_t id) { return (id >> kSnowflakeNodeShift) & kSnowflakeNodeMask; }
int64_t SequenceOf(int64_t id) { return id & kSnowflakeSequenceMask; }

// The text is read in the process's current time zone, so the caller must have set the zone first.
int64_t MsOf(const char* local_time) {
  auto t = ParseLocalTime(local_time);
  EXPECT_TRUE(t.ok()) << local_time;
  return std::chrono::duration_cast<milliseconds>(t->time_since_epoch()).count();
}

// Node and sequence bits stay zero, which is enough where just the time part is read.
std::string UidAt(int64_t ms) {
  return std::to_string((ms - kSnowflakeEpochMs) << kSnowflakeTimeShift);
}

TEST(SnowflakeTest, WaitsForTheNextMillisecondAfter4096Ids) {
  // The clock stands on one millisecond for the first 4097 reads, then moves on.
  int reads = 0;
  // With one read per id, the loop uses 4096 reads and read 4097 still finds the used-up
  // millisecond. Next has to read once more, gets kMs + 1 and starts the sequence at 0 again. The
  // id still grows, because the time bits lie above the sequence.
  Snowflake gen(7, [&] { return ++reads <= 4097 ? kMs : kMs + 1; });
  int64_t prev = 0;
  for (int i = 0; i < 4096; ++i) {
    int64_t id = gen.Next();
    ASSERT_EQ(TimeOf(id), kMs - kSnowflakeEpochMs);
    ASSERT_EQ(SequenceOf(id), i);
    ASSERT_EQ(NodeOf(id), 7);
    ASSERT_GT(id, prev);
    prev = id;
  }
  int64_t last = gen.Next();
  EXPECT_EQ(TimeOf(last), kMs + 1 - kSnowflakeEpochMs);
  EXPECT_EQ(SequenceOf(last), 0);
  EXPECT_GT(last, prev);
}

// Taken on many threads at once, the ids are all different and grow on each thread.
TEST(SnowflakeTest, IdsTakenTogetherAreUnique) {
  Snowflake gen(3);
  constexpr int kThreads = 8, kEach = 5000;
  // Sized before the threads start and never resized, so each thread can append to its own inner
  // vector without a lock.
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(gen.Next());
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<int64_t> all;
  for (const auto& mine : ids) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(mine.begin(), mine.end());
  }
  // is_sorted lets equal neighbours pass, so the set's size is what reveals a duplicate: 8 * 5000
  // ids must leave 40000 entries.
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

TEST(SnowflakeTest, NodeNumberKeepsTenBits) {
  // 1023 + 3072 is 4095, twelve one-bits; keeping the low ten gives 1023.
  Snowflake gen(1023 + 1024 * 3, [] { return kMs; });
  EXPECT_EQ(NodeOf(gen.Next()), 1023);
}

TEST(SnowflakeTest, TimeReadsBackToTheMillisecond) {
  Snowflake gen(1023, [] { return kMs; });
  std::string uid = std::to_string(gen.Next());
  EXPECT_EQ(SnowflakeUidToTime(uid), std::chrono::system_clock::time_point(milliseconds(kMs)));
}

// Needs to be the first use of GenerateUid in the process, since an earlier call would have made
// the generator with another node number.
TEST(SnowflakeTest, ProcessGeneratorUsesTheNodeNumber) {
  SnowflakeNodeNumber = 77;  // read when the generator is made, on the first call
  int64_t a = std::stoll(GenerateUid());
  int64_t b = std::stoll(GenerateUid());
  EXPECT_GT(a, 0);
  EXPECT_GT(b, a);
  EXPECT_EQ(NodeOf(a), 77);
}

TEST(SnowflakeTest, NonNumbersAndSmallIdsGiveTheEpoch) {
  testing::ScopedTimeZone tz("Asia/Shanghai");
  // 4194303 is 2^22 - 1, so it has nothing in its time part, and 9223372036854775808 is one past
  // the largest int64_t. Text that does not parse counts as time zero as well.
  for (const char* uid : {"0", "", "abc", "12x", "4194303", " 1", "9223372036854775808",
                          "--5", "+-5"}) {
    EXPECT_EQ(FormatLocalTime(SnowflakeUidToTime(uid)), "2023-01-01 00:00:00") << uid;
  }
  // One leading plus sign is accepted: 4194304000 is 1000 shifted left by 22 bits, so 1000 ms
  // after the epoch.
  EXPECT_EQ(FormatLocalTime(SnowflakeUidToTime("+4194304000")), "2023-01-01 00:00:01");
}

class SplitTableTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = env::RunTimeCmdFlag.EnableSplitTable; }
  void TearDown() override {
    env::RunTimeCmdFlag.EnableSplitTable = saved_;
    SetProcessTimeSource(nullptr);
  }
  bool saved_ = false;
  testing::ScopedTimeZone tz_{"Asia/Shanghai"};
};

TEST_F(SplitTableTest, OffGivesThePlainNames) {
  env::RunTimeCmdFlag.EnableSplitTable = false;
  EXPECT_EQ(GetExecutionTable(), "execution");
  EXPECT_EQ(GetAppInstTable(), "app_inst");
  EXPECT_EQ(GetExecutionTableByUid("not an id"), "execution");
  EXPECT_EQ(GetAppInstTableByUid(UidAt(MsOf("2024-03-20 12:00:00"))), "app_inst");
}

// The suffix is the ISO year followed by the week without padding, so week 1 of 2024 gives 20241
// and week 12 gives 202412. Days near New Year can belong to the neighbouring year: Monday
// 2024-12-30 opens week 1 of 2025, and Friday 2021-01-01 lies in week 53 of 2020.
TEST_F(SplitTableTest, OnGivesIsoYearAndWeekInLocalTime) {
  env::RunTimeCmdFlag.EnableSplitTable = true;
  struct Case {
    const char* local;
    const char* suffix;
  } cases[] = {
      {"2024-01-01 00:30:00", "20241"},  // still 2023-12-31 in UTC
      {"2024-12-30 10:00:00", "20251"},
      {"2024-03-20 12:00:00", "202412"},
      {"2021-01-01 12:00:00", "202053"},
      {"2023-01-01 23:59:59", "202252"},
  };
  for (const auto& c : cases) {
    int64_t ms = MsOf(c.local);
    EXPECT_EQ(GetExecutionTableByUid(UidAt(ms)), std::string("execution_") + c.suffix) << c.local;
    EXPECT_EQ(GetAppInstTableByUid(UidAt(ms)), std::string("app_inst_") + c.suffix) << c.local;
  }
  // The variants without an id take the week from the process time source, so the fake is
  // installed for them.
  testing::FakeTimeSource clock(TimePoint(milliseconds(MsOf("2024-12-30 10:00:00"))));
  SetProcessTimeSource(&clock);
  EXPECT_EQ(GetExecutionTable(), "execution_20251");
  EXPECT_EQ(GetAppInstTable(), "app_inst_20251");
}

}  // namespace
}  // namespace vireon::utils
