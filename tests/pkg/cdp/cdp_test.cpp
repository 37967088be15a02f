/*
 * Starts real child processes through Browser::Launch and checks the message of each failed start
 * and that no process of the group and no profile folder stays behind. GroupAlive looks for
 * survivors in /proc, so the tests need Linux. Polling with Eventually allows for the short time
 * between the kill and the end of the processes. The closing test needs a chromium that can be
 * found by name.
 */
#include "pkg/cdp/cdp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vireon::pkg::cdp {
namespace {

// Whether a process of the group still runs. Killed members that the machine's init has not
// reaped yet linger as zombies: they count as gone.
bool GroupAlive(int pgid) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    // An entry that is not a process, or a process that ended since the listing, has no readable
    // stat and is skipped.
    if (!std::getline(in, line)) continue;
    // The command name stands in parentheses and may itself hold spaces or ")", so the fields are
    // read from behind the last one.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (rest >> state >> ppid >> pgrp && pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// A "browser" that never listens: a script that ignores its arguments and sleeps.
std::string Sleeper(const vireon::testing::TempDir& dir) {
  // The shell writes its own pid and then becomes the second sleep through exec, which keeps that
  // pid.
  std::string path = dir.Write("never-listens", "#!/bin/sh\necho $$ > " + dir.File("pid") +
                                                    "\nsleep 30 &\nexec sleep 30\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(BrowserTest, ABrowserThatNeverListensEndsAtTheDeadlineWithItsGroup) {
  vireon::testing::TempDir dir;
  auto browser = Browser::Launch(Sleeper(dir), Clock::now() + std::chrono::milliseconds(200));
  ASSERT_FALSE(browser.ok());
  EXPECT_EQ(browser.status().message(), "browser: start: the time limit passed");
  // The script's whole group, its background child too, is gone with the failed launch, and
  // so is the profile.
  const int pid = std::stoi(vireon::testing::ReadFile(dir.File("pid")));
  // The script's pid is used as the group id, which relies on Launch making the child the leader
  // of its own group.
  EXPECT_TRUE(vireon::testing::Eventually([&] { return !GroupAlive(pid); })) << "group " << pid;
  // Profile names carry the pid of this test process, so folders of other runs do not disturb the
  // check.
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("vireon-chromium-" + std::to_string(::getpid()) + "-"))
        << e.path();
  }
}

TEST(BrowserTest, ABrowserThatCannotStartOrEndsAtOnce) {
  auto missing = Browser::Launch("/nonexistent/chromium", Clock::now() + std::chrono::seconds(5));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "browser: cannot start /nonexistent/chromium: No such file or directory");
  auto ended = Browser::Launch("false", Clock::now() + std::chrono::seconds(5));
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.status().message(), "browser: false ended before it listened (status 1)");
}

TEST(BrowserTest, ClosingKillsTheWholeGroupAndRemovesTheProfile) {
  auto browser = Browser::Launch("chromium", Clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(browser.ok()) << browser.status().message();
  // Pid and profile are copied now, since the browser object is gone after the reset below.
  const int pid = (*browser)->pid();
  const std::string profile = (*browser)->profile();
  auto version = (*browser)->Call("Browser.getVersion", json::Json::object());
  ASSERT_TRUE(version.ok()) << version.status().message();
  EXPECT_NE(version->value("product", "").find("Chrome"), std::string::npos) << version->dump();
  auto unknown = (*browser)->Call("No.suchMethod", json::Json::object());
  EXPECT_EQ(unknown.status().message().rfind("No.suchMethod: ", 0), 0u) << unknown.status().message();
  browser->reset();
  EXPECT_TRUE(vireon::testing::Eventually([&] { return !GroupAlive(pid); })) << "group " << pid;
  EXPECT_FALSE(std::filesystem::exists(profile));
}

}  // namespace
}  // namespace vireon::pkg::cdp
