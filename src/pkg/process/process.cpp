#include "pkg/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace vireon::process {
namespace {

using Clock = std::chrono::steady_clock;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A descriptor at 3 or above: the child's dup2 onto 0, 1 and 2 must not clobber one of its
// sources (a server started with a standard stream closed gets low numbers back).
int Lifted(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return high;
}

Status Errno(const std::string& what, int err) { return Status::Error(what + ": " + std::strerror(err)); }

bool Executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string PathOf(const std::vector<std::string>& env) {
  for (const std::string& kv : env) {
    if (kv.starts_with("PATH=")) return kv.substr(5);
  }
  const char* own = std::getenv("PATH");
  return own ? own : "/usr/local/bin:/usr/bin:/bin";
}

// What the child reports through its error pipe before it gives up.
struct ChildFailure {
  int stage;
  int err;
};
enum Stage : int { kSetup = 1, kChdir, kGroups, kGid, kUid, kExec };

const char* StageText(int stage) {
  switch (stage) {
    case kChdir:
      return "chdir";
    case kGroups:
      return "setgroups";
    case kGid:
      return "setgid";
    case kUid:
      return "setuid";
    case kExec:
      return "exec";
    default:
      return "child setup";
  }
}

constexpr int kMaxChildFds = 8;

// The child's side: async-signal-safe calls only, everything prepared by the parent. fds[i]
// becomes the child's descriptor i; the report pipe follows them, closed at exec.
[[noreturn]] void Child(const char* path, char* const* argv, char* const* envp, const char* cwd,
                        const Command& c, const int* fds, int nfds, int report_w, int max_fd) {
  auto fail = [&](int stage) {
    ChildFailure f{stage, errno};
    (void)!::write(report_w, &f, sizeof f);
    ::_exit(127);
  };
  ::setpgid(0, 0);
  // Every source above the targets first, so no dup2 onto a target clobbers a later source.
  int lifted[kMaxChildFds];
  for (int i = 0; i < nfds; ++i) {
    lifted[i] = ::fcntl(fds[i], F_DUPFD, nfds + 1);
    if (lifted[i] < 0) fail(kSetup);
  }
  if (report_w <= nfds) {
    const int high = ::fcntl(report_w, F_DUPFD_CLOEXEC, nfds + 1);
    if (high < 0) fail(kSetup);
    report_w = high;
  }
  for (int i = 0; i < nfds; ++i) {
    if (::dup2(lifted[i], i) < 0) fail(kSetup);
  }
  if (::dup2(report_w, nfds) < 0) fail(kSetup);
  report_w = nfds;
  if (::fcntl(report_w, F_SETFD, FD_CLOEXEC) < 0) fail(kSetup);
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(nfds + 1), ~0U, 0U) != 0)
#endif
  {
    for (int fd = nfds + 1; fd <= max_fd; ++fd) ::close(fd);
  }
  if (cwd && ::chdir(cwd) != 0) fail(kChdir);
  if (c.uid && c.gid) {
    // Raw calls: the child has one thread, and glibc's wrappers would signal the others.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) fail(kGroups);
    if (::syscall(SYS_setgid, *c.gid) != 0) fail(kGid);
    if (::syscall(SYS_setuid, *c.uid) != 0) fail(kUid);
  }
  // Dispositions the server set (an ignored SIGPIPE) and its blocked signals stay ours.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  fail(kExec);
  ::_exit(127);
}

// Forks the command's child with fds as its first descriptors and waits until it has run its
// program; one that could not is reaped and its error answered. path is the program found.
Result<pid_t> StartChild(const Command& c, const std::string& path, std::span<const int> fds) {
  if (fds.size() > static_cast<size_t>(kMaxChildFds)) return Status::Error("too many descriptors for a child");
  // Everything the child reads is made here, before the fork.
  std::vector<char*> argv, envp;
  for (const std::string& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : c.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  struct rlimit lim {};
  int max_fd = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                   ? static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20))
                   : 65536;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Errno("pipe", errno);
  Fd report_r(p[0]), report_w(p[1]);

  // No handler of ours may run in the child before it resets them.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    Child(path.c_str(), argv.data(), envp.data(), c.cwd.empty() ? nullptr : c.cwd.c_str(), c, fds.data(),
          static_cast<int>(fds.size()), report_w.get(), max_fd);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Errno("fork", fork_errno);
  ::setpgid(pid, pid);  // also from here, so a kill right away reaches the group
  report_w.reset();

  ChildFailure failure{};
  ssize_t n;
  while ((n = ::read(report_r.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string what = std::string(StageText(failure.stage));
    if (failure.stage == kExec) what = "fork/exec " + path;
    return Errno(what, failure.err);
  }
  return pid;
}

void KillGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case it left the group
}

int PollTimeout(Clock::time_point deadline, bool child_polled) {
  if (deadline == Clock::time_point::max()) return child_polled ? -1 : 10;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  left = std::clamp<int64_t>(left, 0, 60'000);
  return child_polled ? static_cast<int>(left) : static_cast<int>(std::min<int64_t>(left, 10));
}

}  // namespace

std::string Outcome::Describe() const {
  switch (end) {
    case End::kExited:
      return "exit status " + std::to_string(exit_code);
    case End::kSignaled: {
      std::string name = ::strsignal(term_signal) ? ::strsignal(term_signal) : "unknown";
      if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
      return "signal: " + name;
    }
    case End::kTimedOut:
      return "execute command timeout";
    case End::kStopped:
      return "execute command Canceled";
    case End::kOutputCap:
      return "the command's output passed its limit";
    case End::kLeft:
      return "left running";
  }
  return "";
}

std::string FindProgram(std::string_view name, std::string_view path) {
  if (name.empty()) return "";
  if (name.find('/') != std::string_view::npos) return Executable(std::string(name)) ? std::string(name) : "";
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    std::string_view dir = path.substr(start, colon == std::string_view::npos ? path.npos : colon - start);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(name);
    if (Executable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return "";
}

std::vector<std::string> EnvironmentWithout(std::span<const std::string> names) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    if (std::find(names.begin(), names.end(), name) == names.end()) out.emplace_back(kv);
  }
  return out;
}

Result<Outcome> Run(const Command& c, std::stop_token stop, std::stop_token leave) {
  if (c.argv.empty()) return Status::Error("no program to run");
  if (c.uid.has_value() != c.gid.has_value()) return Status::Error("a uid needs a gid");
  const std::string path = FindProgram(c.argv[0], PathOf(c.env));
  if (path.empty()) return Status::Error("exec: \"" + c.argv[0] + "\": executable file not found in $PATH");

  Fd devnull(Lifted(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (!devnull) return Errno("open /dev/null", errno);
  if (c.input) {
    // The input whole in an anonymous file: no writer to keep in the poll loop.
    Fd in(Lifted(::memfd_create("stdin", MFD_CLOEXEC)));
    if (!in) return Errno("memfd_create", errno);
    for (size_t done = 0; done < c.input->size();) {
      ssize_t n = ::write(in.get(), c.input->data() + done, c.input->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errno("write stdin", errno);
      done += static_cast<size_t>(n);
    }
    if (::lseek(in.get(), 0, SEEK_SET) != 0) return Errno("lseek stdin", errno);
    devnull = std::move(in);
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Errno("pipe", errno);
  Fd out_r(p[0]), out_w(Lifted(p[1]));
  if (::pipe2(p, O_CLOEXEC) != 0) return Errno("pipe", errno);
  Fd err_r(p[0]), err_w(Lifted(p[1]));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Errno("eventfd", errno);
  if (!out_w || !err_w) return Errno("pipe", errno);

  const int child_fds[] = {devnull.get(), out_w.get(), err_w.get()};
  auto started = StartChild(c, path, child_fds);
  if (!started.ok()) return started.status();
  const pid_t pid = *started;
  out_w.reset();
  err_w.reset();
  devnull.reset();

  // Reaped on every way out.
  auto reap = [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  };

  Fd child(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  auto wake_up = [fd = wake.get()] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  };
  std::stop_callback on_stop(stop, wake_up);
  std::stop_callback on_leave(leave, wake_up);

  Outcome o;
  bool killed = false, exited = false;
  auto kill_for = [&](End why) {
    if (!killed) {
      KillGroup(pid);
      killed = true;
      o.end = why;
    }
  };
  std::string* bufs[2] = {&o.out, &o.err};
  Fd* pipes[2] = {&out_r, &err_r};
  char chunk[65536];
  while (!killed && (out_r || err_r || !exited)) {
    if (leave.stop_requested() && !stop.stop_requested()) {
      o.end = End::kLeft;
      return o;  // not reaped: the child is the init process's once the server ends
    }
    pollfd fds[4];
    int nfds = 0;
    int idx[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (*pipes[i]) {
        idx[i] = nfds;
        fds[nfds++] = {pipes[i]->get(), POLLIN, 0};
      }
    }
    int child_idx = -1;
    if (child && !exited) {
      child_idx = nfds;
      fds[nfds++] = {child.get(), POLLIN, 0};
    }
    const int wake_idx = nfds;
    fds[nfds++] = {wake.get(), POLLIN, 0};
    if (stop.stop_requested()) {
      kill_for(End::kStopped);
      break;
    }
    if (Clock::now() >= c.deadline) {
      kill_for(End::kTimedOut);
      break;
    }
    int r = ::poll(fds, static_cast<nfds_t>(nfds), PollTimeout(c.deadline, static_cast<bool>(child)));
    if (r < 0 && errno != EINTR) {
      kill_for(End::kStopped);
      break;
    }
    if (fds[wake_idx].revents) {
      if (!stop.stop_requested()) continue;  // a leave: seen at the top of the loop
      kill_for(End::kStopped);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (idx[i] < 0 || !fds[idx[i]].revents) continue;
      ssize_t got = ::read(pipes[i]->get(), chunk, sizeof chunk);
      if (got > 0) {
        bufs[i]->append(chunk, static_cast<size_t>(got));
        if (bufs[i]->size() > c.output_cap) {
          if (c.overflow == Overflow::kKill) {
            kill_for(End::kOutputCap);
          } else if (bufs[i]->size() >= 2 * c.output_cap + 1) {
            bufs[i]->erase(0, bufs[i]->size() - c.output_cap);  // amortised: at most once per cap bytes
          }
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipes[i]->reset();
      }
    }
    if (!exited) {
      if (child_idx >= 0) {
        exited = fds[child_idx].revents != 0;
      } else {
        siginfo_t info{};
        exited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 info.si_pid == pid;
      }
      // What it left running in its group ends with it (the zombie still holds the group id).
      if (exited) KillGroup(pid);
    }
  }
  for (std::string* b : bufs)
    if (c.overflow == Overflow::kKeepTail && b->size() > c.output_cap) b->erase(0, b->size() - c.output_cap);
  const int status = reap();
  if (!killed) {
    if (WIFEXITED(status)) {
      o.end = End::kExited;
      o.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      o.end = End::kSignaled;
      o.term_signal = WTERMSIG(status);
    }
  }
  return o;
}

Result<int> Spawn(const Command& c, std::span<const int> fds) {
  if (c.argv.empty()) return Status::Error("no program to run");
  if (c.uid.has_value() != c.gid.has_value()) return Status::Error("a uid needs a gid");
  const std::string path = FindProgram(c.argv[0], PathOf(c.env));
  if (path.empty()) return Status::Error("exec: \"" + c.argv[0] + "\": executable file not found in $PATH");
  auto pid = StartChild(c, path, fds);
  if (!pid.ok()) return pid.status();
  return static_cast<int>(*pid);
}

}  // namespace vireon::process
