/*
 * Checks how a user name is turned into a Linux user id: the name is hashed, the hash is brought
 * into a fixed range, and the id is recorded in a table with a folder made for it. The hash and
 * range tests are pure arithmetic, while the account tests need a database, root rights and one of
 * two cache sides. A recorded id has to come back unchanged on later calls.
 */
#include "models/linux_account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "env/settings.h"
#include "models/store_fixture.h"
#include "storage/database.h"
#include "testing/temp_dir.h"
#include "utils/redis_side.h"

namespace vireon::models {
namespace {

TEST(MurmurHashTest, KnownValues) {
  // Empty input with seed 0 stays 0, while seed 1 does not, so the seed counts. The longer texts
  // cover whole four-byte blocks and leftovers: "hello" is one block and 1 byte, the 43-byte
  // sentence ten blocks and 3 bytes.
  EXPECT_EQ(MurmurHash3X86_32("", 0), 0u);
  EXPECT_EQ(MurmurHash3X86_32("", 1), 0x514e28b7u);
  EXPECT_EQ(MurmurHash3X86_32("hello", 0), 0x248bfa47u);
  EXPECT_EQ(MurmurHash3X86_32("The quick brown fox jumps over the lazy dog", 0), 0x2e4ff723u);
}

TEST(LinuxUidTest, EveryHashLandsInTheRange) {
  // Too large a hash loses trailing decimal digits: 4294967295 becomes 4294967. Too small a hash
  // gets 1000000 added: 123 becomes 1000123. A value already in range, such as 5000000, stays.
  EXPECT_EQ(LinuxUidOfHash(4294967295u), 4294967u);
  EXPECT_EQ(LinuxUidOfHash(123), 1000123u);
  EXPECT_EQ(LinuxUidOfHash(5000000), 5000000u);
  EXPECT_EQ(LinuxUidOfHash(0), 1000000u);
  EXPECT_EQ(LinuxUidOfHash(10000000), 1000000u);
  EXPECT_EQ(getValidLinuxUid("ann"), getValidLinuxUid("ann"));
  EXPECT_EQ(getValidLinuxUid("ann"), LinuxUidOfHash(MurmurHash3X86_32("ann")));
}

// Creates folders owned by other ids: needs root (CI runs as root); the temporary folder
// and everything in it are removed afterwards.
class LinuxAccountTest : public utils::RedisSideTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change folder owners";
    utils::RedisSideTest::SetUp();
    env::RunTimeCmdFlag = {};
    ASSERT_NO_FATAL_FAILURE(testing::OpenStore(testing::Backend::kSqlite, dir_));
  }
  void TearDown() override {
    storage::ResetDatabases();
    utils::RedisSideTest::TearDown();
  }
  int64_t Rows(const std::string& user) {
    return (*storage::DefaultDatabase()->QueryRow("SELECT COUNT(*) FROM linux_user_namespace WHERE user=?",
                                                 {user}))[0]
        .Int();
  }
  vireon::testing::TempDir dir_;
};

TEST_P(LinuxAccountTest, AllocatesOnceWithItsFolder_NeedsRoot) {
  auto id = GetLinuxUserId("ann", dir_.path());
  ASSERT_TRUE(id.ok()) << id.status().message();
  EXPECT_EQ(*id, getValidLinuxUid("ann"));
  struct stat st {};
  std::string folder = dir_.path() + "/space/" + std::to_string(*id);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, *id);
  EXPECT_EQ(st.st_gid, *id);
  if (OnRedis()) {
    EXPECT_EQ(Redis({"GET", "uidmap_ann_prod"}).str, std::to_string(*id));
    Redis({"DEL", "uidmap_ann_prod"});  // a lost entry is found again in the table
  }
  ::rmdir(folder.c_str());
  // The folder was removed just before, so if this call allocated again, the folder would be back.
  EXPECT_EQ(*GetLinuxUserId("ann", dir_.path()), *id);
  EXPECT_EQ(Rows("ann"), 1);
  EXPECT_NE(::stat(folder.c_str(), &st), 0);  // no second allocation, no second folder
}

TEST_P(LinuxAccountTest, TakenCandidatesArePassedOver_NeedsRoot) {
  auto* db = storage::DefaultDatabase();
  // The ids of the first two candidates, "bob" and "bob_1", are given to other users. The search
  // therefore ends at "bob_2", and seq records that suffix.
  ASSERT_TRUE(db->Exec("INSERT INTO linux_user_namespace (user, uid, seq) VALUES ('x', ?, '0')",
                       {std::to_string(getValidLinuxUid("bob"))}).ok());
  ASSERT_TRUE(db->Exec("INSERT INTO linux_user_namespace (user, uid, seq) VALUES ('y', ?, '0')",
                       {std::to_string(getValidLinuxUid("bob_1"))}).ok());
  ASSERT_TRUE(db->Exec("INSERT INTO linux_user_namespace (user, uid, seq) VALUES ('bad', 'n/a', '0')").ok());
  auto id = GetLinuxUserId("bob", dir_.path());
  ASSERT_TRUE(id.ok()) << id.status().message();
  EXPECT_EQ(*id, getValidLinuxUid("bob_2"));
  EXPECT_EQ(db->QueryRow("SELECT seq FROM linux_user_namespace WHERE user='bob'")->Text("seq"), "2");
  // A row whose uid is not a number is passed over and a new id recorded.
  auto bad = GetLinuxUserId("bad", dir_.path());
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(*bad, getValidLinuxUid("bad"));
  EXPECT_EQ(Rows("bad"), 2);
  // The bad row is still there beside the good one; a further call must find the good one and add
  // no third row.
  EXPECT_EQ(*GetLinuxUserId("bad", dir_.path()), *bad);
  EXPECT_EQ(Rows("bad"), 2);
}

using utils::Side;
using utils::SideName;
INSTANTIATE_TEST_SUITE_P(Sides, LinuxAccountTest, ::testing::Values(Side::kMemory, Side::kRedis), SideName);

}  // namespace
}  // namespace vireon::models
