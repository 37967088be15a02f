#include "utils/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/gzip.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "utils/status.h"

namespace vireon::log {
namespace {

using std::chrono::seconds;

// 2024-10-25T10:40:37Z
const utils::TimePoint kStart{seconds(1729852837)};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { utils::SetProcessTimeSource(&clock_); }
  void TearDown() override {
    ResetProcessLogger();
    utils::SetProcessTimeSource(nullptr);
  }

  testing::ScopedTimeZone tz_{"UTC"};
  testing::FakeTimeSource clock_{kStart};
  testing::TempDir tmp_;
};

TEST_F(LoggerTest, LineFormatAndLevels) {
  testing::LogCapture capture;
  Debug("d");
  Info("i");
  Warn("w");
  Error("e");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[DEBUG]: 2024-10-25/10:40:37 - d",
                                                       "[INFO]: 2024-10-25/10:40:37 - i",
                                                       "[WARNING]: 2024-10-25/10:40:37 - w",
                                                       "[ERROR]: 2024-10-25/10:40:37 - e"}));
}

TEST_F(LoggerTest, SprintSpacesOnlyBetweenTwoNonTexts) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {Sprint({"PID=>", 42}), "PID=>42"},
      {Sprint({1, 2}), "1 2"},
      {Sprint({1, "a", 2}), "1a2"},
      {Sprint({true, int64_t{-3}}), "true -3"},
      {Sprint({Status::Error("boom"), 1}), "boom1"},
      {Sprint({std::string("a"), std::string_view("b")}), "ab"},
      {Sprint({1.5, 0.1}), "1.5 0.1"},
      {Sprint({}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(LoggerTest, FileGetsEveryLineAndRotatesByTheProcessClock) {
  std::string path = tmp_.File("logs/dev.log");
  SetupProcessLogger(path, {.max_bytes = 60, .max_backups = 3, .max_age_days = 3, .compress = true});
  ::testing::internal::CaptureStdout();
  Debug("one");  // 36 bytes with the prefix
  Flush();        // the file's writer reads the clock: it must be done before the clock moves
  clock_.Advance(seconds(1));
  Info("two");  // does not fit beside the first: rotation at 10:40:38
  Flush();
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(out, "[DEBUG]: 2024-10-25/10:40:37 - one\n[INFO]: 2024-10-25/10:40:38 - two\n");
  EXPECT_EQ(testing::ReadFile(path), "[INFO]: 2024-10-25/10:40:38 - two\n");
  EXPECT_EQ(testing::ReadGzipFile(tmp_.File("logs/dev-2024-10-25T10-40-38.000.log.gz")),
            "[DEBUG]: 2024-10-25/10:40:37 - one\n");
}

// One writer serves both destinations: the file gets exactly the lines logged while it is set,
// standard output all of them, in order.
TEST_F(LoggerTest, TheFileGetsTheLinesBetweenSetupAndReset) {
  std::string path = tmp_.File("logs/between.log");
  ::testing::internal::CaptureStdout();
  Info("before");
  SetupProcessLogger(path);
  Info("in");
  ResetProcessLogger();
  Info("after");
  Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[INFO]: 2024-10-25/10:40:37 - before\n[INFO]: 2024-10-25/10:40:37 - in\n"
                 "[INFO]: 2024-10-25/10:40:37 - after\n");
  EXPECT_EQ(testing::ReadFile(path), "[INFO]: 2024-10-25/10:40:37 - in\n");
}

// Lines from many threads reach the file whole, each once, by the time Flush returns.
TEST_F(LoggerTest, ManyThreadsLinesReachTheFileWhole) {
  std::string path = tmp_.File("logs/many.log");
  SetupProcessLogger(path, {.max_bytes = 64 << 20});
  ::testing::internal::CaptureStdout();
  constexpr int kThreads = 8, kEach = 500;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) Info("t", t, "-", i);
      });
    }
  }
  Flush();
  (void)::testing::internal::GetCapturedStdout();
  std::set<std::string> seen;
  std::istringstream in(testing::ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    ASSERT_EQ(line.rfind("[INFO]: 2024-10-25/10:40:37 - t", 0), 0u) << line;
    seen.insert(line.substr(line.find(" - t") + 4));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(LoggerTest, UnwritableFileIsReportedOnEachWriteAndStdoutStillGetsLines) {
  std::string blocker = tmp_.Write("blocker", "a file, not a folder");
  SetupProcessLogger(blocker + "/logs/prod.log");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Info("a");
  Flush();  // one failed write, one report
  Info("b");
  Flush();
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[INFO]: 2024-10-25/10:40:37 - a\n[INFO]: 2024-10-25/10:40:37 - b\n");
  size_t reports = 0;
  for (size_t p = err.find("log file:"); p != std::string::npos; p = err.find("log file:", p + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 2u) << err;
}

}  // namespace
}  // namespace vireon::log
