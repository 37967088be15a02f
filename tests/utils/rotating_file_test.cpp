#include "utils/rotating_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "testing/fake_clock.h"
#include "testing/gzip.h"
#include "testing/temp_dir.h"

namespace vireon::utils {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;

// 2024-10-25T10:40:37Z
const TimePoint kStart{seconds(1729852837)};

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  std::string Dir() const { return tmp_.File("logs"); }
  std::string Path() const { return tmp_.File("logs/prod.log"); }

  testing::TempDir tmp_;
  testing::FakeTimeSource clock_{kStart};
};

const std::string kLine = "0123456789\n";  // 11 bytes: two do not fit in 20

TEST_F(RotatingFileTest, RotatesBySizeIntoCompressedFilesNamedInUtc) {
  RotatingFile f(Path(), {.max_bytes = 20, .max_backups = 2, .max_age_days = 3, .compress = true},
                 &clock_);
  ASSERT_TRUE(f.Write("first\n").ok());  // the missing folder is made
  ASSERT_TRUE(f.Write("second\n").ok());
  EXPECT_EQ(testing::ReadFile(Path()), "first\nsecond\n");
  ASSERT_TRUE(f.Write(kLine).ok());
  f.WaitForCleanUp();  // compression runs beside the writers
  EXPECT_EQ(Names(Dir()), (std::set<std::string>{"prod.log", "prod-2024-10-25T10-40-37.000.log.gz"}));
  EXPECT_EQ(testing::ReadGzipFile(Dir() + "/prod-2024-10-25T10-40-37.000.log.gz"),
            "first\nsecond\n");
  EXPECT_EQ(testing::ReadFile(Path()), kLine);

  // Three more rotations: only the newest two old files stay.
  for (int i = 1; i <= 3; ++i) {
    clock_.Advance(std::chrono::milliseconds(1500));
    ASSERT_TRUE(f.Write(kLine).ok());
  }
  f.WaitForCleanUp();
  EXPECT_EQ(Names(Dir()), (std::set<std::string>{"prod.log", "prod-2024-10-25T10-40-40.000.log.gz",
                                                 "prod-2024-10-25T10-40-41.500.log.gz"}));

  // Four days later the old files are past the age limit; only the new one stays.
  clock_.Advance(hours(96));
  ASSERT_TRUE(f.Write(kLine).ok());
  f.WaitForCleanUp();
  EXPECT_EQ(Names(Dir()),
            (std::set<std::string>{"prod.log", "prod-2024-10-29T10-40-41.500.log.gz"}));
}

// A rotated file larger than the compressor's piece (and not a multiple of it) comes back
// whole and in order from a gzip reader.
TEST_F(RotatingFileTest, LargeRotatedFileReadsBackWhole) {
  std::string big;
  for (int i = 0; big.size() < (9u << 20) + 123; ++i) big += "line " + std::to_string(i) + "\n";
  RotatingFile f(Path(), {.max_bytes = static_cast<int64_t>(big.size()), .max_backups = 1,
                          .max_age_days = 0, .compress = true},
                 &clock_);
  ASSERT_TRUE(f.Write(big).ok());
  ASSERT_TRUE(f.Write(kLine).ok());  // rotates
  f.WaitForCleanUp();
  EXPECT_EQ(testing::ReadGzipFile(Dir() + "/prod-2024-10-25T10-40-37.000.log.gz"), big);
}

TEST_F(RotatingFileTest, UncompressedBackupsAndAnExistingFullFile) {
  testing::TempDir other;
  std::string path = other.Write("dev.log", "0123456789012345678\n");  // 20 bytes already
  RotatingFile f(path, {.max_bytes = 20, .max_backups = 3, .max_age_days = 3, .compress = false},
                 &clock_);
  ASSERT_TRUE(f.Write("x\n").ok());
  f.WaitForCleanUp();
  EXPECT_EQ(Names(other.path()), (std::set<std::string>{"dev.log", "dev-2024-10-25T10-40-37.000.log"}));
  EXPECT_EQ(testing::ReadFile(other.File("dev-2024-10-25T10-40-37.000.log")),
            "0123456789012345678\n");
  EXPECT_EQ(testing::ReadFile(path), "x\n");
}

// A batch of lines rotates between lines exactly where line-by-line writes would, a line
// longer than the limit included.
TEST_F(RotatingFileTest, BatchesRotateBetweenLines) {
  const std::string batch = "first\nsecond\n" + kLine + "a-line-longer-than-twenty\nx\n";
  struct Side {
    std::string dir;
    bool batched;
  };
  testing::TempDir a, b;
  for (const Side& side : {Side{a.path(), true}, Side{b.path(), false}}) {
    RotatingFile f(side.dir + "/p.log",
                   {.max_bytes = 20, .max_backups = 9, .max_age_days = 3, .compress = false}, &clock_);
    if (side.batched) {
      ASSERT_TRUE(f.Write(batch).ok());
    } else {
      for (size_t i = 0; i < batch.size();) {
        size_t end = batch.find('\n', i) + 1;
        ASSERT_TRUE(f.Write(std::string_view(batch).substr(i, end - i)).ok());
        i = end;
      }
    }
  }
  // Rotated files of one second share a name: the one-by-one side's count as the same files.
  EXPECT_EQ(Names(a.path()), Names(b.path()));
  EXPECT_EQ(testing::ReadFile(a.File("p.log")), "x\n");
  EXPECT_EQ(testing::ReadFile(a.File("p.log")), testing::ReadFile(b.File("p.log")));
}

TEST_F(RotatingFileTest, LineLongerThanTheLimitStillWritten) {
  RotatingFile f(Path(), {.max_bytes = 4, .max_backups = 3, .max_age_days = 3, .compress = false},
                 &clock_);
  ASSERT_TRUE(f.Write(kLine).ok());
  EXPECT_EQ(testing::ReadFile(Path()), kLine);
}

TEST_F(RotatingFileTest, UnwritableFolderIsAnErrorEachTime) {
  std::string blocker = tmp_.Write("blocker", "a file, not a folder");
  RotatingFile f(blocker + "/logs/prod.log", {}, &clock_);
  EXPECT_FALSE(f.Write(kLine).ok());
  EXPECT_FALSE(f.Write(kLine).ok());
}

}  // namespace
}  // namespace vireon::utils
