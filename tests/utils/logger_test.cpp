#include "utils/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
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

TEST_F(LoggerTest, ControlCharactersOfValuesAreEscapedSoEachEntryStaysOneLine) {
  struct Case {
    std::string message;
    std::string written;
  };
  for (const Case& c : {Case{"plain text, tabs none", "plain text, tabs none"},
                        Case{"boom\n[INFO]: 2024-10-25/10:40:37 - forged", "boom\\n[INFO]: 2024-10-25/10:40:37 - forged"},
                        Case{"a\r\nb\tc", "a\\r\\nb\\tc"},
                        Case{std::string("nul\0esc\x1b[31mdel\x7f", 16), "nul\\x00esc\\x1b[31mdel\\x7f"},
                        Case{"nel\xc2\x85" "csi\xc2\x9b \xc2\xa0\xc3\xa9", "nel\\u0085csi\\u009b \xc2\xa0\xc3\xa9"},
                        Case{"ends with \xc2", "ends with \xc2"},
                        // Past the first sixteen bytes, and at a piece's last byte.
                        Case{"a longer message of forty bytes or so\x01", "a longer message of forty bytes or so\\x01"},
                        Case{"fifteen bytes..\n", "fifteen bytes..\\n"},
                        Case{"0123456789abcdef\xc2\xa9 then \xc2\x85", "0123456789abcdef\xc2\xa9 then \\u0085"},
                        Case{"0123456789abcdefghijklmnopqrstuvwxyz", "0123456789abcdefghijklmnopqrstuvwxyz"},
                        // At the last byte of a piece of thirty-two and the first after it, and
                        // past a printable 0xc2 in the middle of a long message.
                        Case{std::string(31, 'a') + "\x01" "b", std::string(31, 'a') + "\\x01b"},
                        Case{std::string(32, 'a') + "\x1b", std::string(32, 'a') + "\\x1b"},
                        Case{std::string(40, 'a') + "\xc2\xa9" + std::string(30, 'b') + "\n",
                             std::string(40, 'a') + "\xc2\xa9" + std::string(30, 'b') + "\\n"},
                        // In the second half of a piece of sixty-four, in the first piece after
                        // it, and at the last byte of a last piece that overlaps the one before.
                        Case{std::string(63, 'a') + "\x01" + std::string(36, 'b'),
                             std::string(63, 'a') + "\\x01" + std::string(36, 'b')},
                        Case{std::string(64, 'a') + "\t" + std::string(35, 'b'),
                             std::string(64, 'a') + "\\t" + std::string(35, 'b')},
                        Case{std::string(99, 'a') + "\x7f", std::string(99, 'a') + "\\x7f"},
                        Case{std::string(97, 'a') + "\xc2\x85", std::string(97, 'a') + "\\u0085"}}) {
    testing::LogCapture capture;
    Error(c.message);
    Write(Level::kInfo, c.message);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[ERROR]: 2024-10-25/10:40:37 - " + c.written,
                                                         "[INFO]: 2024-10-25/10:40:37 - " + c.written}));
  }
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

TEST_F(LoggerTest, ACopiedNumberKeepsItsOwnText) {
  std::optional<Arg> original(std::in_place, 12345);
  const Arg copy(*original);
  original.emplace(7);  // the first one's room now holds another number
  EXPECT_EQ(copy.text(), "12345");
  EXPECT_FALSE(copy.is_text());
  const Arg text(std::string_view("abc"));
  const Arg text_copy(text);
  EXPECT_EQ(text_copy.text(), "abc");
  EXPECT_TRUE(text_copy.is_text());
}

TEST_F(LoggerTest, FileGetsEveryLineAndRotatesByTheProcessClock) {
  std::string path = tmp_.File("logs/dev.log");
  SetupProcessLogger(path, {.max_bytes = 60, .max_backups = 3, .max_age_days = 3, .compress = true,
                            .compress_after = {}});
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

// A process clock a millisecond on at each reading, so that every rotated file has a name of
// its own.
class MillisecondClock final : public utils::TimeSource {
 public:
  utils::TimePoint Now() const override { return kStart + std::chrono::milliseconds(++ticks_); }
  int64_t MonotonicMs() const override { return ticks_; }
  bool SleepFor(std::chrono::nanoseconds, std::stop_token) override { return true; }

 private:
  mutable std::atomic<int64_t> ticks_{0};
};

// Each thread's lines (and their values' numbers) as they appear in the text, in order.
std::vector<std::vector<int>> LinesByThread(const std::string& text, int threads) {
  std::vector<std::vector<int>> out(threads);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(" - t");
    if (at == std::string::npos) continue;
    int t = -1, i = -1;
    if (std::sscanf(line.c_str() + at + 4, "%d-%d", &t, &i) == 2 && t >= 0 && t < threads) {
      out[t].push_back(i);
    }
  }
  return out;
}

// Across rotations, the gzip files read in the order of their names and then the live file hold
// every line once, each thread's in the order it logged them, as standard output does, as soon
// as Flush returns.
TEST_F(LoggerTest, RotatedGzipFilesAndTheLiveOneHoldEveryLineInOrderAtFlush) {
  MillisecondClock clock;
  utils::SetProcessTimeSource(&clock);
  const std::string dir = tmp_.File("logs");
  SetupProcessLogger(dir + "/ordered.log",
                     {.max_bytes = 16 << 10, .max_backups = 0, .max_age_days = 0, .compress = true,
                      .compress_after = {}});
  ::testing::internal::CaptureStdout();
  constexpr int kThreads = 4, kEach = 1000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) Info("t", t, "-", i, " padding to make the line longer");
      });
    }
  }
  Flush();
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::set<std::string> rotated;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != "ordered.log") {
      ASSERT_TRUE(name.ends_with(".log.gz")) << name;  // compressed, none left plain
      rotated.insert(name);
    }
  }
  EXPECT_GE(rotated.size(), 5u);
  std::string files;
  for (const std::string& name : rotated) {
    const std::string text = testing::ReadGzipFile(dir + "/" + name);
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_LE(text.size(), size_t{16 << 10}) << name;
    files += text;
  }
  files += testing::ReadFile(dir + "/ordered.log");
  std::vector<int> all(kEach);
  for (int i = 0; i < kEach; ++i) all[i] = i;
  const auto from_files = LinesByThread(files, kThreads);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(from_files[t], all) << "thread " << t;
  EXPECT_EQ(LinesByThread(out, kThreads), from_files);
  EXPECT_EQ(files, out);  // one writer: the file gets what standard output gets, in its order
  ResetProcessLogger();
  utils::SetProcessTimeSource(&clock_);  // before the local clock goes
}

// Each thread's lines wait in a buffer of its own, but a line that another thread's line waited
// for still comes first: two threads take turns, each logging once per turn after the other's
// line, as a run's lines go from the thread that pushes a job to the thread that pops it.
TEST_F(LoggerTest, LinesThatFollowEachOtherAcrossThreadsKeepTheirOrder) {
  MillisecondClock clock;  // a reading per line, each later than the one before
  utils::SetProcessTimeSource(&clock);
  const std::string path = tmp_.File("logs/turns.log");
  SetupProcessLogger(path, {.max_bytes = 64 << 20});
  ::testing::internal::CaptureStdout();
  constexpr int kTurns = 3000;
  std::mutex mu;
  std::condition_variable cv;
  int turn = 0;
  auto player = [&](int me) {
    for (int i = me; i < kTurns; i += 2) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return turn == i; });
      Info("t", me, "-", i);
      ++turn;
      cv.notify_all();
    }
  };
  {
    std::jthread a(player, 0), b(player, 1);
  }
  Flush();
  (void)::testing::internal::GetCapturedStdout();
  std::vector<int> order;
  std::istringstream in(testing::ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + line.find(" - t") + 4, "%d-%d", &t, &i), 2) << line;
    EXPECT_EQ(t, i % 2) << line;
    order.push_back(i);
  }
  std::vector<int> all(kTurns);
  for (int i = 0; i < kTurns; ++i) all[i] = i;
  EXPECT_EQ(order, all);
  ResetProcessLogger();
  utils::SetProcessTimeSource(&clock_);
}

// The end of the process writes what every thread logged before it, that of threads still
// running and of threads that ended just before, and of the thread that ends it.
TEST(LoggerExitTest, TheProcessEndWritesEveryThreadsLines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: its own writer thread
  // The child runs this test again from its start: it takes the file's path from here.
  std::optional<testing::TempDir> tmp;
  if (!std::getenv("VIREON_LOGGER_EXIT_FILE")) {
    tmp.emplace();
    ::setenv("VIREON_LOGGER_EXIT_FILE", tmp->File("logs/exit.log").c_str(), 1);
  }
  const std::string path = std::getenv("VIREON_LOGGER_EXIT_FILE");
  constexpr int kThreads = 4, kEach = 2000;
  EXPECT_EXIT(
      {
        ::dup2(::open("/dev/null", O_WRONLY), STDOUT_FILENO);  // the file is what is checked
        SetupProcessLogger(path, {.max_bytes = 64 << 20});
        std::atomic<int> started{0};
        for (int t = 0; t < kThreads; ++t) {
          std::thread([t, &started] {
            for (int i = 0; i < kEach; ++i) Info("t", t, "-", i);
            if (t % 2 == 0) {  // half still running at the end
              started.fetch_add(1);
              while (true) std::this_thread::sleep_for(seconds(1));
            }
            started.fetch_add(1);
          }).detach();
        }
        while (started.load() < kThreads) std::this_thread::yield();
        for (int i = 0; i < kEach; ++i) Info("t", kThreads, "-", i);
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
  ::unsetenv("VIREON_LOGGER_EXIT_FILE");
  const auto by_thread = LinesByThread(testing::ReadFile(path), kThreads + 1);
  std::vector<int> all(kEach);
  for (int i = 0; i < kEach; ++i) all[i] = i;
  for (int t = 0; t <= kThreads; ++t) EXPECT_EQ(by_thread[t], all) << "thread " << t;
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
