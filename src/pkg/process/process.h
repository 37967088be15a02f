#pragma once
// The one way this server starts an outside program: arguments as a list (no shell unless
// the program is one), an environment the caller hands over whole, stdin from /dev/null or a
// text,
// stdout and stderr read together up to a cap each, a deadline and a stop, both of which
// kill the child's whole process group, and the child always reaped. Between fork and exec
// the child makes only async-signal-safe calls: the server has many threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace vireon::process {

inline constexpr size_t kDefaultOutputCap = size_t{64} << 20;  // per stream

// What a stream past its cap does: the run is killed, or (for programs kept running, whose
// output is only a trace) the oldest bytes are dropped so that the last cap bytes remain.
enum class Overflow : uint8_t { kKill, kKeepTail };

struct Command {
  // argv[0] names the program: a path with "/" is taken as it is, a bare name is looked up
  // on the PATH of env (else of the server's own environment).
  std::vector<std::string> argv;
  std::vector<std::string> env;  // "NAME=value", the child's whole environment
  std::string cwd;               // "" keeps the server's
  // Set: supplementary groups dropped, then the gid, then the uid (both or neither).
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  // The run is killed at this time; the default never.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  size_t output_cap = kDefaultOutputCap;
  // The child's whole stdin; unset: /dev/null.
  std::optional<std::string> input;
  Overflow overflow = Overflow::kKill;
};

enum class End : uint8_t {
  kExited,      // exit_code holds the status
  kSignaled,    // term_signal killed it (not us)
  kTimedOut,    // the deadline passed; we killed it
  kStopped,     // the stop came; we killed it
  kOutputCap,   // a stream passed the cap; we killed it
  kLeft,        // the leave came: the child runs on, neither killed nor reaped by us
};

struct Outcome {
  End end = End::kExited;
  int exit_code = 0;
  int term_signal = 0;
  std::string out;
  std::string err;

  bool ok() const { return end == End::kExited && exit_code == 0; }
  // "exit status N", "signal: <name>", "execute command timeout", ... for a run that is not ok.
  std::string Describe() const;
};

// Starts the command and waits for its end. An error only when it could not be started
// (the program missing, not executable, the ids refused, ...): nothing is left running then.
// A leave request ends the wait and leaves the child (with its group) running: for programs
// that outlive the server's shutdown. The child's output pipes close with the wait, so its
// later writes fail.
Result<Outcome> Run(const Command& command, std::stop_token stop = {}, std::stop_token leave = {});

// Starts the command with fds[i] as its descriptor i (at most 8: stdin, stdout, stderr and
// any after them) and answers its pid once it runs its program, without waiting for its end:
// for programs the caller talks to while they run. The caller ends it (kill of the process
// group, of which it is the leader) and reaps it. argv, env, cwd and the ids are taken as by
// Run; the deadline, input and output cap are not used. An error only when it could not be
// started (nothing is left running then).
Result<int> Spawn(const Command& command, std::span<const int> fds);

// The server's environment without the named variables: what children get unless the
// caller has a reason to pass less.
std::vector<std::string> EnvironmentWithout(std::span<const std::string> names);

// The full path of a program name on a PATH text ("" when not found or not executable).
std::string FindProgram(std::string_view name, std::string_view path);

}  // namespace vireon::process
