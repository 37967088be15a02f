/*
 * Starts child programs and follows them through waitpid, /proc and trial connections. A
 * Subprocess owns its child: pid_ is positive from the fork until the child is reaped and -1
 * afterwards, so later calls do nothing instead of hitting a reused pid. SpawnDetached returns a
 * bare pid and keeps no object; ProcessGone and WaitForListener work from such a pid. FreePort
 * picks the port a server is told to use, and WaitForPort then tries to connect to it.
 */
#include "testing/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/temp_dir.h"

namespace vireon::testing {

// A zombie counts as gone. The state letter stands two characters after the last ')', searched
// from the end because a program name may hold parentheses itself: in "12 (a) b) Z 1" the ')'
// after b is the right one.
bool ProcessGone(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

namespace {

// A port the kernel has free now; it may hand the same one out again at the next ask.
int AnyFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname below reads back its choice.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

// Never one this process was given before: two asked for in a row were at times the same port.
int FreePort() {
  static std::mutex mu;
  static std::set<int> given;
  std::lock_guard lock(mu);
  for (int tries = 0; tries < 1000; ++tries) {
    const int port = AnyFreePort();
    // insert reports false for a port already in the set, and the loop asks again. The set knows
    // this process only.
    if (given.insert(port).second) return port;
  }
  throw std::runtime_error("no free port not given before");
}

// Shows that something accepts connections on the port, not which process; WaitForListener checks
// that as well.
bool WaitForPort(int port, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

namespace {

// The inodes of the sockets listening on the TCP port, IPv4 and IPv6.
std::set<std::string> ListeningInodes(int port) {
  char local_port[8];
  // The kernel's tables write ports as four upper-case hex digits, so 8080 is looked for as
  // ":1F90".
  std::snprintf(local_port, sizeof local_port, ":%04X", port);
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream rows(ReadFile(table));
    std::string row;
    std::getline(rows, row);  // the heading
    while (std::getline(rows, row)) {
      std::istringstream f(row);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // State 0A is a listening socket; without this test, established connections on the same
      // local port would match too.
      if (state == "0A" && local.ends_with(local_port)) inodes.insert(inode);
    }
  }
  return inodes;
}

bool ListensOn(pid_t pid, int port) {
  const std::set<std::string> inodes = ListeningInodes(port);
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    // The link reads like "socket:[12345]": 14 characters, so substr(8, 5) yields "12345".
    if (!ec && target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

}  // namespace

bool WaitForListener(pid_t pid, int port, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ListensOn(pid, port)) return true;
    // Checked after the listener test, so a dead process ends the wait at once instead of using up
    // the timeout.
    if (ProcessGone(pid)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Subprocess::Subprocess(std::vector<std::string> argv, const std::string& log_path) {
  std::vector<char*> args;
  // The pointers refer to argv's own strings, which stay in place until exec; execvp needs the
  // closing null.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // A server started from the main thread ends with the test binary, even when the binary
  // never stops it (shared servers that live until exit, a crash). The death signal follows the
  // thread that forked, so servers started from other threads are left to their owners.
  const bool tie_to_parent = ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The child leaves only through exec or _exit. A normal exit would run the atexit handlers
  // copied from the parent, which delete the shared servers.
  if (pid_ == 0) {
    if (tie_to_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // The parent may have died before prctl took effect, and then no death signal would come; a
      // changed parent pid reveals that.
      if (::getppid() != parent) ::_exit(127);
    }
    if (!log_path.empty()) {
      int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
      }
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

pid_t SpawnDetached(std::vector<std::string> argv, const std::string& log_path) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  // The parent returns at once, with -1 when the fork failed. The child starts a session of its
  // own, so signals from the caller's terminal do not reach it.
  if (pid != 0) return pid;
  ::setsid();
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int null = ::open("/dev/null", O_RDONLY);
  if (fd < 0 || null < 0) ::_exit(127);
  ::dup2(null, 0);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  // The caller's pipes (a test runner's output capture) must not stay open in the server.
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    // Fallback where close_range is refused; covers descriptors up to 4095.
    for (int i = 3; i < 4096; ++i) ::close(i);
  }
  ::execvp(args[0], args.data());
  ::_exit(127);
}

Subprocess::~Subprocess() { Stop(); }

// Reaps a child that has ended and drops its status, so a later WaitExit returns -1.
bool Subprocess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Subprocess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

// Polls every 10 ms, and at least once even with a timeout of 0. The result is -1 for a timeout, a
// death by signal or a child already reaped; after a timeout the child is still running and still
// owned.
int Subprocess::WaitExit(int timeout_ms) {
  for (int waited = 0; pid_ > 0 && waited <= timeout_ms; waited += 10) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void Subprocess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 200 rounds of 10 ms give the child about two seconds to end by itself before SIGKILL.
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  // This wait may block, since SIGKILL cannot be caught or ignored, and it leaves no zombie.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace vireon::testing
