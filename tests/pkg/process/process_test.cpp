/*
 * Runs real shell commands through Run and Spawn and checks what comes back: how the run ended,
 * its exit code or signal, and the bytes of each output. Sh builds a command, MustRun runs it and
 * hands back the outcome, and ExpectNoChildLeft checks that nothing is left to reap. Tests about
 * process groups have the script write the pid of a background sleep to a file in a temporary
 * folder, which PidIn reads. The reap check looks at every child of the test process, so a test
 * must have ended and reaped its own children before it.
 */
#include "pkg/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "testing/eventually.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vireon::process {
namespace {

using namespace std::chrono_literals;
using vireon::testing::Eventually;
using vireon::testing::ProcessGone;
using vireon::testing::ReadFile;
using vireon::testing::TempDir;

// The second "sh" fills $0 of the script, so the args start at $1 and "$@" holds just them: with
// {"a b"} the argv is sh, -c, script, sh, "a b".
Command Sh(const std::string& script, std::vector<std::string> args = {}) {
  Command c;
  c.argv = {"sh", "-c", script, "sh"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.env = {"PATH=/usr/bin:/bin"};
  return c;
}

// A Run that fails is recorded as a test failure, but the test goes on with a default Outcome.
Outcome MustRun(const Command& c, std::stop_token stop = {}) {
  auto r = process::Run(c, stop);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? *r : Outcome{};
}

// 0 stands for "no pid yet", so a poll can wait for a value above 0. stol stops at the newline
// that echo wrote after the number.
pid_t PidIn(const std::string& file) {
  std::string text = ReadFile(file);
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

// waitpid(-1) gives 0 while a child still runs and a pid when one waits to be reaped; only without
// any child does it give -1 with ECHILD. errno is cleared first so that an older value can't pass
// the check.
void ExpectNoChildLeft() {
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessTest, ArgumentsGoUnchangedAndTheOutputsAreKeptApart) {
  // printf repeats its format for each argument, so each one ends in a bar, and the empty last
  // argument shows as the second of the two final bars.
  Outcome o = MustRun(Sh("printf '%s|' \"$@\"; printf err >&2; exit 3", {"a b", "'q'", "$HOME", ""}));
  EXPECT_EQ(o.end, End::kExited);
  EXPECT_EQ(o.exit_code, 3);
  EXPECT_FALSE(o.ok());
  EXPECT_EQ(o.Describe(), "exit status 3");
  EXPECT_EQ(o.out, "a b|'q'|$HOME||");
  EXPECT_EQ(o.err, "err");
  ExpectNoChildLeft();
}

TEST(ProcessTest, TheChildGetsOnlyTheGivenEnvironmentAndNoStdin) {
  Command c = Sh("env; cat; echo end");
  c.env.push_back("ONLY=this");
  Outcome o = MustRun(c);
  EXPECT_TRUE(o.ok());
  // cat ends at once: stdin is /dev/null.
  EXPECT_NE(o.out.find("ONLY=this\n"), std::string::npos) << o.out;
  // The shell may add variables of its own, such as PWD, so the output is searched and not
  // compared as a whole.
  EXPECT_EQ(o.out.find("HOME="), std::string::npos) << o.out;
  EXPECT_TRUE(o.out.ends_with("end\n"));
}

TEST(ProcessTest, AGivenInputIsTheChildsWholeStdin) {
  Command c = Sh("cat; echo end");
  c.input = std::string(200000, 'x') + "\n";  // past a pipe's buffer: nothing waits for a reader
  Outcome o = MustRun(c);
  EXPECT_TRUE(o.ok());
  // "end" is printed only after cat has seen the end of its input, so it also shows that stdin is
  // closed after the last byte.
  EXPECT_EQ(o.out, *c.input + "end\n");
}

TEST(ProcessTest, EnvironmentWithoutDropsTheNamedVariables) {
  ::setenv("VIREON_PROCESS_SECRET", "s3cret", 1);
  ::setenv("VIREON_PROCESS_PLAIN", "plain", 1);
  const std::vector<std::string> drop = {"VIREON_PROCESS_SECRET"};
  Command c = Sh("env");
  c.env = EnvironmentWithout(drop);
  Outcome o = MustRun(c);
  EXPECT_EQ(o.out.find("s3cret"), std::string::npos);
  EXPECT_NE(o.out.find("VIREON_PROCESS_PLAIN=plain"), std::string::npos);
  ::unsetenv("VIREON_PROCESS_SECRET");
  ::unsetenv("VIREON_PROCESS_PLAIN");
}

TEST(ProcessTest, BothStreamsAreDrainedTogether) {
  // A child that fills stderr before it writes stdout would hang a reader of one at a time.
  Command c = Sh("head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero");
  Outcome o = MustRun(c);
  EXPECT_TRUE(o.ok());
  EXPECT_EQ(o.out.size(), 1048576u);
  EXPECT_EQ(o.err.size(), 1048576u);
}

TEST(ProcessTest, OutputBeyondTheCapFailsTheRun) {
  // The first pass floods stdout and the second stderr. The sleep keeps the child alive after its
  // 5000 bytes, so the end reported can't be a normal exit.
  for (const char* stream : {"", ">&2"}) {
    Command c = Sh(std::string("head -c 5000 /dev/zero ") + stream + "; sleep 30");
    c.output_cap = 4096;
    Outcome o = MustRun(c);
    EXPECT_EQ(o.end, End::kOutputCap) << stream;
    EXPECT_FALSE(o.ok());
  }
  ExpectNoChildLeft();
}

TEST(ProcessTest, KeptRunningProgramsKeepTheLastBytesOfAChattyStream) {
  // 300 numbers of four digits are 1200 bytes; a cap of 100 keeps the last 25 numbers, 0275 to
  // 0299. Offset 92 leaves the final eight bytes, and the four bytes on stderr fit whole.
  Command c = Sh("i=0; while [ $i -lt 300 ]; do printf '%04d' $i; i=$((i+1)); done; printf tail >&2");
  c.output_cap = 100;
  c.overflow = Overflow::kKeepTail;
  Outcome o = MustRun(c);
  EXPECT_TRUE(o.ok()) << o.Describe();
  ASSERT_EQ(o.out.size(), 100u);
  EXPECT_EQ(o.out.substr(92), "02980299");
  EXPECT_EQ(o.err, "tail");
}

TEST(ProcessTest, ALeaveEndsTheWaitAndTheChildRunsOn) {
  TempDir dir;
  std::stop_source leave;
  // Run blocks this thread, so the request has to come from another one. It waits for the pid
  // file, so the background sleep exists before the leave.
  std::thread leaver([&] {
    Eventually([&] { return PidIn(dir.File("pid")) > 0; });
    leave.request_stop();
  });
  auto r = process::Run(Sh("sleep 30 & echo $! > \"$1\"; wait", {dir.File("pid")}), {}, leave.get_token());
  // The join comes before the first ASSERT, which may return from the test: destroying a thread
  // that is still joinable ends the program.
  leaver.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->end, End::kLeft);
  pid_t grandchild = PidIn(dir.File("pid"));
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(ProcessGone(grandchild));
  // The child leads its group: one kill ends both, then it is reaped here.
  pid_t group = ::getpgid(grandchild);
  // Checked before the value is negated, since kill with 0 would signal the test's own process
  // group.
  ASSERT_GT(group, 0);
  ::kill(-group, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(group, &status, 0), group);
  // The grandchild isn't a child of this process and can't be waited for here, so its end is
  // polled.
  EXPECT_TRUE(Eventually([&] { return ProcessGone(grandchild); }));
  ExpectNoChildLeft();
}

TEST(ProcessTest, TheDeadlineKillsTheWholeGroup) {
  TempDir dir;
  Command c = Sh("sleep 30 & echo $! > \"$1\"; wait", {dir.File("pid")});
  // The deadline is a point in time, not a duration. It leaves the shell 300 ms to write the pid
  // file and falls long before the sleep ends.
  c.deadline = std::chrono::steady_clock::now() + 300ms;
  Outcome o = MustRun(c);
  EXPECT_EQ(o.end, End::kTimedOut);
  EXPECT_EQ(o.Describe(), "execute command timeout");
  pid_t grandchild = PidIn(dir.File("pid"));
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(Eventually([&] { return ProcessGone(grandchild); }));
  ExpectNoChildLeft();
}

TEST(ProcessTest, AStopKillsTheWholeGroup) {
  TempDir dir;
  std::stop_source stop;
  std::thread stopper([&] {
    Eventually([&] { return PidIn(dir.File("pid")) > 0; });
    stop.request_stop();
  });
  // The token is Run's second argument here, and a request on it kills; the third argument, used
  // for the leave, lets the child live.
  Outcome o = MustRun(Sh("sleep 30 & echo $! > \"$1\"; wait", {dir.File("pid")}), stop.get_token());
  stopper.join();
  EXPECT_EQ(o.end, End::kStopped);
  pid_t grandchild = PidIn(dir.File("pid"));
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(Eventually([&] { return ProcessGone(grandchild); }));
  // A stop that came before the start kills at once.
  Outcome again = MustRun(Sh("sleep 30"), stop.get_token());
  // A stop request can't be taken back, so the token was already stopped when this run began.
  EXPECT_EQ(again.end, End::kStopped);
  ExpectNoChildLeft();
}

TEST(ProcessTest, WhatTheChildLeftRunningEndsWithIt) {
  TempDir dir;
  // The sleep's outputs go to /dev/null so that it doesn't hold the run's pipes open. The shell
  // doesn't wait for it and exits with 0 while it still runs.
  Outcome o = MustRun(Sh("sleep 30 >/dev/null 2>&1 & echo $! > \"$1\"", {dir.File("pid")}));
  EXPECT_TRUE(o.ok());
  pid_t grandchild = PidIn(dir.File("pid"));
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(Eventually([&] { return ProcessGone(grandchild); }));
}

TEST(ProcessTest, DescriptorsAboveTwoAreClosed) {
  int fd = ::open("/dev/null", O_RDONLY);  // no close-on-exec: the child would inherit it
  ASSERT_GE(fd, 3);
  const std::string n = std::to_string(fd);
  // $$ is the pid of the shell itself, so the path looks into the descriptor table of the child
  // that Run started.
  Outcome o = MustRun(Sh("if [ -e /proc/$$/fd/" + n + " ]; then echo open; else echo closed; fi"));
  ::close(fd);
  EXPECT_EQ(o.out, "closed\n");
}

TEST(ProcessTest, AServerWithoutStdinStillWiresTheChild) {
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);  // the next descriptor made is 0
  Outcome o = MustRun(Sh("cat; echo out; echo err >&2"));
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_EQ(o.out, "out\n");
  EXPECT_EQ(o.err, "err\n");
}

TEST(ProcessTest, ASignalEndIsReportedAsSuch) {
  Outcome o = MustRun(Sh("kill -9 $$"));
  EXPECT_EQ(o.end, End::kSignaled);
  EXPECT_EQ(o.term_signal, SIGKILL);
  EXPECT_EQ(o.Describe(), "signal: killed");
}

TEST(ProcessTest, AProgramThatCannotStartIsAnError) {
  TempDir dir;
  std::string plain = dir.Write("plain.sh", "echo hi\n");  // not executable
  // The cases are a name that isn't on the PATH, a file without execute permission, and a good
  // program with a folder that doesn't exist, where the error must come from the chdir.
  struct Case {
    std::vector<std::string> argv;
    std::string cwd;
    std::string error;
  };
  for (const Case& c : {Case{{"no-such-program-here"}, "", "executable file not found"},
                        Case{{plain}, "", "executable file not found"},
                        Case{{"sh", "-c", "true"}, dir.File("missing"), "chdir"}}) {
    Command cmd;
    cmd.argv = c.argv;
    cmd.cwd = c.cwd;
    cmd.env = {"PATH=/usr/bin:/bin"};
    auto r = process::Run(cmd);
    ASSERT_FALSE(r.ok()) << c.argv[0];
    EXPECT_NE(r.status().message().find(c.error), std::string::npos) << r.status().message();
  }
  ExpectNoChildLeft();
}

// id -G lists every group of the process, so a single number shows that root's supplementary
// groups are gone. A uid without a gid is refused.
TEST(ProcessTest, TheChildRunsAsTheGivenAccountWithoutOtherGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Command c = Sh("id -u; id -g; id -G");
  c.uid = 1234567;
  c.gid = 1234567;
  Outcome o = MustRun(c);
  EXPECT_EQ(o.out, "1234567\n1234567\n1234567\n");
  c.gid.reset();
  EXPECT_FALSE(process::Run(c).ok());
}

TEST(ProcessTest, FindProgramSearchesThePath) {
  // A bare name is tried in each folder in turn, no match gives an empty string, and a name with a
  // slash needs no path.
  EXPECT_EQ(FindProgram("sh", "/nonexistent:/bin"), "/bin/sh");
  EXPECT_EQ(FindProgram("sh", "/nonexistent"), "");
  EXPECT_EQ(FindProgram("/bin/sh", ""), "/bin/sh");
}

// A spawned child gets the given descriptors at their places (here a socket at 3 and 4,
// whatever numbers they had), the ids and the folder, and nothing else of ours; it runs on
// until the caller ends its group and reaps it.
TEST(ProcessTest, ASpawnedChildTalksOnItsDescriptorsUntilTheCallerEndsIt) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec: must not reach the child
  TempDir dir;
  // Under root the child runs as another account, which must be able to enter the folder.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  // The child lists its descriptors, sends its folder and uid, and then blocks until a line
  // arrives. The final sleep keeps it alive for the check after the echo.
  Command c = Sh("ls /proc/self/fd | sort -n | tr '\\n' ' ' >&3; pwd >&4; id -u >&4; read line <&3; echo \"$line\" >&4; sleep 60");
  c.cwd = dir.path();
  const bool root = ::geteuid() == 0;
  if (root) {
    c.uid = 4242424;
    c.gid = 4242424;
  }
  // The index is the number in the child: 0 to 2 are /dev/null, and 3 and 4 are the same end of
  // the socket pair.
  const int fds[] = {devnull, devnull, devnull, sv[1], sv[1]};
  Command missing;
  missing.argv = {"no-such-program-here"};
  missing.env = {"PATH=/nowhere"};
  // The failed spawn comes first, so the next one also shows that the descriptors are still usable
  // after it.
  EXPECT_FALSE(Spawn(missing, fds).ok());
  auto pid = Spawn(c, fds);
  ASSERT_TRUE(pid.ok()) << pid.status().message();
  ::close(sv[1]);
  ::close(stray);
  ASSERT_EQ(::write(sv[0], "hello\n", 6), 6);
  std::string got;
  char buf[256];
  // The replies come in several writes, so reading goes on until the echoed line. The test has
  // closed its own copy of sv[1], so a child that dies early gives an end of file here and not a
  // hang.
  while (got.find("hello\n") == std::string::npos) {
    const ssize_t n = ::read(sv[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  // ls itself has the folder it lists open as 5; the stray descriptor is not there.
  const std::string id = root ? "4242424" : std::to_string(::geteuid());
  EXPECT_EQ(got, "0 1 2 3 4 5 " + dir.path() + "\n" + id + "\nhello\n");
  EXPECT_FALSE(ProcessGone(*pid));
  ::kill(-*pid, SIGKILL);
  // Killing the group doesn't reap its leader; that stays with the caller of Spawn.
  int status = 0;
  EXPECT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  ::close(sv[0]);
  ::close(devnull);
  ExpectNoChildLeft();
}

}  // namespace
}  // namespace vireon::process
