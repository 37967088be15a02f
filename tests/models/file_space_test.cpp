/*
 * Writes, lists, reads and deletes one user's file below a temporary root, with the time zone set
 * to Shanghai. The file's modification time is fixed by hand, so the expected text does not depend
 * on when the test runs.
 */
#include "models/file_space.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "models/user_space.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vireon::models {
namespace {

// Times are listed and answered in the server's zone: 07:15 UTC is 15:15 in Shanghai.
TEST(FileSpaceTest, TimesAreInTheLocalZone) {
  vireon::testing::ScopedTimeZone tz("Asia/Shanghai");
  vireon::testing::TempDir dir;
  // The root is shared by the whole process, so the old value is kept and put back at the end.
  std::string old_root = UserSpaceRoot();
  SetUserSpaceRoot(dir.path());
  auto w = UpdateFileContent("alice", "docs/a.txt", "abc");
  ASSERT_TRUE(w.ok()) << w.status().message();
  EXPECT_EQ(w->Size, 3);
  const struct timespec times[2] = {{1714547700, 0}, {1714547700, 0}};  // 2024-05-01 07:15:00 UTC
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.File("alice/docs/a.txt").c_str(), times, 0), 0);
  auto list = GetFileList("alice", "docs");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ModTime, "2024-05-01 15:15:00");
  EXPECT_EQ((*list)[0].Key, "docs/a.txt");
  auto got = GetFileContent("alice", "docs/a.txt");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->ModTime, "2024-05-01 15:15:00");
  EXPECT_FALSE(UpdateFileContent("alice", "", "x").ok()) << "the user's folder itself is no file";
  EXPECT_EQ(DeleteFiles("alice", {"."}), 1) << "the user's folder itself, whole";
  // With the folder gone the listing has no value at all, which differs from an empty list.
  EXPECT_FALSE(GetFileList("alice", "").has_value());
  SetUserSpaceRoot(old_root);
}

}  // namespace
}  // namespace vireon::models
