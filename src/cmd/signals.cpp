/*
 * Turns a termination signal into an orderly exit by way of a pipe. The handler writes the
 * signal's number to the pipe, and a detached thread blocked on the other end wakes, runs the
 * stored steps and ends the process. The step list has no lock, which is why it must be complete
 * before that thread can walk it.
 */
#include "cmd/signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "global/identity.h"
#include "utils/logger.h"

namespace vireon::cmd {

namespace {

constexpr int kSignals[] = {SIGINT, SIGHUP, SIGQUIT, SIGTERM};

int wake_pipe[2] = {-1, -1};
std::atomic<bool> received{false};

std::vector<std::pair<std::string, std::function<void()>>>& Steps() {
  static std::vector<std::pair<std::string, std::function<void()>>> steps;
  return steps;
}

// Only async-signal-safe work here: the watcher thread does the rest.
void OnSignal(int sig) {
  // The exchange lets one signal through, even when two threads are interrupted at the same
  // moment.
  if (received.exchange(true)) return;
  unsigned char s = static_cast<unsigned char>(sig);
  // The interrupted code may be about to read errno, which write can change.
  int saved = errno;
  [[maybe_unused]] ssize_t n = ::write(wake_pipe[1], &s, 1);
  errno = saved;
}

void Watch() {
  log::Debug("start to monitoring signal...");
  unsigned char sig = 0;
  while (::read(wake_pipe[0], &sig, 1) != 1) {
    if (errno != EINTR) return;
  }
  log::Info("local ip:", global::LocalIp);
  for (const auto& [name, step] : Steps()) {
    log::Debug("shutdown step ", name);
    step();
  }
  log::Debug("end of monitoring signal ", ::strsignal(sig));
  log::Flush();
  // _exit does not flush stdio buffers, so this has to come first.
  std::fflush(stdout);
  // Other threads are still serving: end the process without running destructors under them.
  ::_exit(0);
}

}  // namespace

void AddShutdownStep(std::string name, std::function<void()> step) {
  Steps().emplace_back(std::move(name), std::move(step));
}

void StartSignalWatcher() {
  if (::pipe(wake_pipe) != 0) {
    log::Fatal(std::string("signal pipe: ") + std::strerror(errno));
  }
  // The pipe and its reader exist before a handler can write to it.
  std::thread(Watch).detach();
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
}

}  // namespace vireon::cmd
