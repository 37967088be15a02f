#include "utils/rotating_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>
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
  RotatingFile f(Path(),
                 {.max_bytes = 20, .max_backups = 2, .max_age_days = 3, .compress = true,
                  .compress_after = {}},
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

// A rotated file is compressed once it has stood compress_after; one that more rotations push out
// before then is deleted as it is, never compressed.
TEST_F(RotatingFileTest, ARotatedFileIsCompressedOnceItHasStoodItsTime) {
  RotatingFile f(Path(), {.max_bytes = 20, .max_backups = 1, .max_age_days = 3, .compress = true,
                          .compress_after = seconds(10)},
                 &clock_);
  ASSERT_TRUE(f.Write(kLine).ok());
  ASSERT_TRUE(f.Write(kLine).ok());  // rotates at 10:40:37
  f.WaitForCleanUp();
  EXPECT_EQ(Names(Dir()), (std::set<std::string>{"prod.log", "prod-2024-10-25T10-40-37.000.log"}));

  // Pushed out by the next rotation while it still waits: deleted, not compressed.
  clock_.Advance(seconds(2));
  ASSERT_TRUE(f.Write(kLine).ok());
  f.WaitForCleanUp();
  EXPECT_EQ(Names(Dir()), (std::set<std::string>{"prod.log", "prod-2024-10-25T10-40-39.000.log"}));

  clock_.Advance(seconds(9));  // 9 s after its rotation: not yet
  f.WaitForCleanUp();
  EXPECT_EQ(Names(Dir()), (std::set<std::string>{"prod.log", "prod-2024-10-25T10-40-39.000.log"}));
  clock_.Advance(seconds(1));
  f.WaitForCleanUp();
  EXPECT_EQ(Names(Dir()), (std::set<std::string>{"prod.log", "prod-2024-10-25T10-40-39.000.log.gz"}));
  EXPECT_EQ(testing::ReadGzipFile(Dir() + "/prod-2024-10-25T10-40-39.000.log.gz"), kLine);
}

// A rotated file larger than the compressor's piece (and not a multiple of it) comes back
// whole and in order from a gzip reader.
TEST_F(RotatingFileTest, LargeRotatedFileReadsBackWhole) {
  std::string big;
  for (int i = 0; big.size() < (9u << 20) + 123; ++i) big += "line " + std::to_string(i) + "\n";
  RotatingFile f(Path(), {.max_bytes = static_cast<int64_t>(big.size()), .max_backups = 1,
                          .max_age_days = 0, .compress = true, .compress_after = {}},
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

// A clock a millisecond on at each reading: every rotated file gets a name of its own.
class TickingClock final : public TimeSource {
 public:
  TimePoint Now() const override { return kStart + std::chrono::milliseconds(++ticks_); }
  int64_t MonotonicMs() const override { return ticks_; }
  bool SleepFor(std::chrono::nanoseconds, std::stop_token) override { return true; }

 private:
  mutable std::atomic<int64_t> ticks_{0};
};

// Every file's text, in the order the files were written (rotated ones by name, then the live one).
std::vector<std::string> Texts(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& name : Names(dir)) {
    if (name != "p.log") out.push_back(testing::ReadFile(dir + "/" + name));
  }
  out.push_back(testing::ReadFile(dir + "/p.log"));
  return out;
}

// The same lines give the same files in one batch, in batches of any size and one by one: the
// limit exactly met, crossed by a line, a line alone longer than it, a last line without its end,
// a file that already holds lines.
TEST_F(RotatingFileTest, BatchesOfAnySizeGiveTheFilesLineByLineWritesGive) {
  const std::vector<std::string> cases = {
      "0123456789\n012345678\nab\n",            // 20 bytes: the limit met exactly, then one more
      "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\nm\n",  // many short lines
      "short\nthis-line-is-longer-than-twenty\nx\n0123456789012345678\n",
      "one\ntwo\nno end",
  };
  for (const std::string& lines : cases) {
    std::vector<std::vector<std::string>> sides;
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}, lines.size()}) {
      testing::TempDir dir;
      TickingClock clock;
      {
        RotatingFile f(dir.path() + "/p.log",
                       {.max_bytes = 20, .max_backups = 0, .max_age_days = 0, .compress = false}, &clock);
        ASSERT_TRUE(f.Write("held\n").ok());
        // piece 0: line by line; otherwise pieces of that many bytes cut anywhere, joined again
        // at line ends as the logger's batches are.
        std::vector<std::string> batches;
        if (piece == 0) {
          for (size_t i = 0; i < lines.size();) {
            size_t end = lines.find('\n', i);
            end = end == std::string::npos ? lines.size() : end + 1;
            batches.push_back(lines.substr(i, end - i));
            i = end;
          }
        } else {
          for (size_t i = 0; i < lines.size();) {
            size_t end = std::min(lines.size(), i + piece);
            const size_t nl = lines.find('\n', end == 0 ? 0 : end - 1);
            end = nl == std::string::npos ? lines.size() : nl + 1;
            batches.push_back(lines.substr(i, end - i));
            i = end;
          }
        }
        for (const std::string& b : batches) ASSERT_TRUE(f.Write(b).ok());
        f.WaitForCleanUp();
      }
      sides.push_back(Texts(dir.path()));
    }
    for (size_t i = 1; i < sides.size(); ++i) EXPECT_EQ(sides[i], sides[0]) << lines << " side " << i;
    std::string joined;
    for (const std::string& t : sides[0]) {
      // No file above the limit, but for a line alone longer than it.
      if (t.find("longer") == std::string::npos) {
        EXPECT_LE(t.size(), 20u) << t;
      }
      joined += t;
    }
    EXPECT_EQ(joined, "held\n" + lines);  // nothing lost, in order
  }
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
