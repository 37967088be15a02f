#pragma once
// Child processes for tests (redis-server, mariadbd, fakes): started with arguments,
// stopped by pid when the object goes away.

#include <sys/types.h>

#include <string>
#include <vector>

namespace vireon::testing {

// A TCP port on 127.0.0.1 that was free a moment ago, never one this process was given before.
int FreePort();

// Waits until something accepts TCP connections on 127.0.0.1:port; false after the timeout.
bool WaitForPort(int port, int timeout_ms);

// True when the process is gone, or is a zombie of someone else's: it runs no more.
bool ProcessGone(pid_t pid);

// Waits until the process itself listens on the TCP port (a port found free a moment ago may
// be taken by another socket first); false once it ended, or after the timeout.
bool WaitForListener(pid_t pid, int port, int timeout_ms);

// Starts argv[0] in a session of its own that outlives the caller (no death signal, no
// inherited descriptors but the log); its pid, or -1. Whoever started it stops it by pid.
pid_t SpawnDetached(std::vector<std::string> argv, const std::string& log_path);

class Subprocess {
 public:
  // Starts argv[0] (looked up on PATH) with the arguments; output goes to log_path when given.
  explicit Subprocess(std::vector<std::string> argv, const std::string& log_path = "");
  ~Subprocess();  // SIGTERM, then SIGKILL after two seconds; always reaped
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends a signal to the process.
  void Signal(int sig);
  // Waits up to the timeout for the process to end; its exit status, or -1 (still running,
  // or ended by a signal).
  int WaitExit(int timeout_ms);
  void Stop();  // as the destructor does, early

 private:
  pid_t pid_ = -1;
};

}  // namespace vireon::testing
