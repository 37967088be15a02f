/*
 * Exercises user notices on SQLite and MySQL under a fake clock. A notice is stored once per user,
 * content and day; a cache guard drops quick repeats, and once it has lapsed a repeat raises the
 * count on the day's row. Reading a single notice marks it as read, which the unread counts then
 * show. The clock, cache and database are process-wide, so setup and teardown have to keep their
 * order.
 */
#include "models/message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "env/settings.h"
#include "models/store_fixture.h"
#include "storage/database.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "utils/cache.h"
#include "utils/crypto.h"
#include "utils/expiring_cache.h"

namespace vireon::models {
namespace {

using testing::Backend;
using namespace std::chrono_literals;

// 2026-03-10 22:30:00 UTC.
constexpr auto kEvening = utils::TimePoint(std::chrono::seconds(1773181800));

class MessageStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    env::RunTimeCmdFlag = {};
    ASSERT_NO_FATAL_FAILURE(testing::OpenStore(GetParam(), dir_));
    utils::SetProcessTimeSource(&clock_);
  }
  // The sweep must run while the fake clock is still installed, since it is the advanced time that
  // makes the guards expire. The clock is then uninstalled before the member it points to is
  // destroyed.
  void TearDown() override {
    clock_.Advance(std::chrono::hours(24 * 400));  // every guard of the test has lapsed
    utils::CacheDB().Sweep();
    utils::SetProcessTimeSource(nullptr);
    storage::ResetDatabases();
  }
  // A failed query gives -1, which no expected count can equal.
  int64_t Rows(const std::string& user) {
    auto r =
        storage::DefaultDatabase()->QueryRow("SELECT count(*) FROM message WHERE user=?", {user});
    return r.ok() ? (*r)[0].Int() : -1;
  }

  // The stored date and the guard's lifetime depend on the local hour, so the zone is fixed.
  vireon::testing::ScopedTimeZone utc_{"UTC"};
  vireon::testing::FakeTimeSource clock_{kEvening};
  vireon::testing::TempDir dir_;
};

TEST_P(MessageStoreTest, OneRowPerUserNoticeAndDay) {
  ASSERT_TRUE(AddOrUpdateMessage("alice", "Product", "t", "<b>c</b>").ok());
  ASSERT_TRUE(
      AddOrUpdateMessage("alice", "Product", "t", "<b>c</b>").ok());  // dropped by the guard
  ASSERT_TRUE(AddOrUpdateMessage("bob", "Product", "t", "<b>c</b>").ok());
  EXPECT_EQ(Rows("alice"), 1);
  EXPECT_EQ(Rows("bob"), 1);
  EXPECT_EQ(GetUnReadMessageCount("alice"), 1);
  EXPECT_EQ(GetUnReadMessageCount("bob"), 1);

  auto page = GetMessageList("alice", 0, 20, 0);
  ASSERT_EQ(page.list.size(), 1u);
  // This read also marks the notice as read, which matters for the unread count at the end.
  auto m = GetMessage(page.list[0].Id, "alice");
  ASSERT_TRUE(m.ok());
  // A count of 1 shows that the second call was dropped and did not reach the row.
  EXPECT_EQ(m->Count, 1);
  EXPECT_EQ(m->Date, "20260310");
  EXPECT_EQ(m->Md5, utils::MD5("t<b>c</b>20260310"));
  EXPECT_EQ(m->MsgType, "Product");
  EXPECT_EQ(m->Content, "<b>c</b>");
  EXPECT_EQ(m->CreateAt, "2026-03-10T22:30:00Z");

  // The guard lapses during the hour after 01:00 of the next day: 90000 - 3600*22 seconds.
  std::string key = MessageGuardKey("alice", m->Md5);
  // At 22:30 the lifetime is 90000 - 79200 = 10800 seconds, so the guard ends at 01:30. It is
  // still there after 10799 seconds and gone after 10801.
  clock_.Advance(std::chrono::seconds(10799));
  EXPECT_TRUE(utils::MemoryCacheGet(key).has_value());
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_FALSE(utils::MemoryCacheGet(key).has_value());

  // Without its guard a repeat on the same day counts on the day's row (the wall clock set
  // back to the evening; the guard's lifetime stays lapsed).
  clock_.Set(kEvening);
  ASSERT_TRUE(AddOrUpdateMessage("alice", "Product", "t", "<b>c</b>").ok());
  EXPECT_EQ(Rows("alice"), 1);
  EXPECT_EQ(GetMessage(m->Id, "alice")->Count, 2);

  // The next day is a new notice.
  clock_.Advance(24h);
  // The date is part of the hash, so the same text on 20260311 has another hash and gets its own
  // row.
  ASSERT_TRUE(AddOrUpdateMessage("alice", "Product", "t", "<b>c</b>").ok());
  EXPECT_EQ(Rows("alice"), 2);
  // Alice has two rows, but the first was read above.
  EXPECT_EQ(GetUnReadMessageCount("alice"), 1);
}

TEST_P(MessageStoreTest, ReadListAndDeleteStayWithinTheUser) {
  // The titles differ, so the three notices have different hashes and none is taken for a repeat.
  for (auto title : {"a", "b", "c"})
    ASSERT_TRUE(AddOrUpdateMessage("alice", "Product", title, "x").ok());
  ASSERT_TRUE(AddOrUpdateMessage("bob", "Product", "b1", "x").ok());
  int64_t bobs = GetMessageList("bob", 0, 20, 0).list.at(0).Id;

  auto foreign = GetMessage(bobs, "alice");
  EXPECT_TRUE(foreign.status().IsNotFound());
  EXPECT_EQ(GetUnReadMessageCount("bob"), 1) << "another user's notice stays unread";

  auto all = GetMessageList("alice", 0, 2, 0);
  EXPECT_EQ(all.total, 3) << "the total ignores limit and offset";
  ASSERT_EQ(all.list.size(), 2u);
  EXPECT_EQ(all.list[0].Title, "a");
  EXPECT_EQ(all.list[0].MsgType, "Product");
  EXPECT_EQ(all.list[0].Status, kMessageUnread);
  EXPECT_EQ(all.list[0].Content, "") << "the page reads only its columns";
  // This column is not read for the page either, so the field holds the zero time.
  EXPECT_EQ(all.list[0].UpdateAt, "0001-01-01T00:00:00Z");
  EXPECT_EQ(GetMessageList("alice", 0, 2, 2).list.size(), 1u);

  int64_t first = all.list[0].Id;
  ASSERT_TRUE(GetMessage(first, "alice").ok());
  ASSERT_TRUE(SetMessageStatus("alice", {first}, false).ok()) << "already read: no error";
  // Bob's id is ignored without an error, and an empty list without the last flag changes nothing.
  // The counts below prove both.
  ASSERT_TRUE(SetMessageStatus("alice", {bobs}, false).ok());
  ASSERT_TRUE(SetMessageStatus("alice", {}, false).ok());
  EXPECT_EQ(GetMessageList("alice", kMessageRead, 20, 0).total, 1);
  EXPECT_EQ(GetMessageList("alice", kMessageUnread, 20, 0).total, 2);
  EXPECT_EQ(GetUnReadMessageCount("bob"), 1);

  // With the last flag set the id list is not needed: all of Alice's notices become read.
  ASSERT_TRUE(SetMessageStatus("alice", {}, true).ok());
  EXPECT_EQ(GetUnReadMessageCount("alice"), 0);

  // Only Alice's own row goes, so her three become two and Bob keeps his.
  ASSERT_TRUE(DeleteMessages("alice", {bobs, first}, false).ok());
  EXPECT_EQ(Rows("alice"), 2);
  EXPECT_EQ(Rows("bob"), 1);
  ASSERT_TRUE(DeleteMessages("alice", {}, true).ok());
  EXPECT_EQ(Rows("alice"), 0);
  EXPECT_EQ(Rows("bob"), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, MessageStoreTest,
                         ::testing::Values(Backend::kSqlite, Backend::kMysql),
                         testing::BackendName);

}  // namespace
}  // namespace vireon::models
