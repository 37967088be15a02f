#pragma once
// Daemon script processes: the marker file names, the scans of this server's marked
// processes (read from /proc), the guarded kill, the standalone slot runner with its
// heartbeat and stop command, the reconcile of slots against processes, and the slot count
// control the workflow endpoints call.
//
// Markers: a slot script is "[vireonhub]##<slot>##_<workflow><ext>", a daemon-node run
// script "[vireonhub]##<uid>##<run log>##[<index>]_<workflow>_<node><ext>", both in the script
// directory. A process is ours when its script argument (argv[1]) is such a file of this
// server's script directory, so another installation's processes on the host are never
// touched.
//
// Thread-safety: every function may be called from any thread once Configure has run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "models/daemon.h"
#include "pkg/process/process.h"
#include "utils/status.h"
#include "utils/thread_group.h"

namespace vireon::daemon {

inline constexpr std::string_view kMarker = "[vireonhub]";
// A daemon run's output is held as a script node's is: up to the script runner's limit per
// stream, past which the run is killed and fails with OutputCapError().
inline constexpr size_t kDaemonOutputCap = process::kDefaultOutputCap;
// The script runner's words: "the script's output passed 64 MiB".
std::string OutputCapError();

struct Options {
  std::string script_dir;     // "" = the executable's folder
  bool standalone = true;     // the server keeps the slots' processes
  std::string local_ip;       // this node's address
  utils::ThreadGroup* group = nullptr;  // heartbeats, waits, kills, delayed passes
  // The heartbeat's pause (1 s plus random_ms()), ending early on the stop.
  std::function<void(std::chrono::milliseconds, std::stop_token)> sleep;
  std::function<int64_t()> random_ms;  // 0..2999
  // The pass after a start; negative: none (tests drive the passes).
  std::chrono::milliseconds reconcile_delay{1000};
  // Under EnableScriptUser: the account a workflow owner's scripts run as.
  std::function<Result<uint32_t>(const std::string& user)> account;
};

// The options' sleep (or the process clock's), ending early on the stop.
void Pause(std::chrono::milliseconds d, std::stop_token stop);
// Sets the process's daemon options (start-up, tests).
void Configure(Options options);
const Options& Current();
std::string ScriptDir();

std::string SlotScriptName(int64_t slot_id, int64_t workflow_id, std::string_view extension);
std::string RunScriptName(const std::string& execution_uid, int64_t run_log_id, int64_t index,
                          int64_t workflow_id, const std::string& node_id, std::string_view extension);
// The extension of a slot script's language; nullopt outside the table.
std::optional<std::string_view> SlotExtension(std::string_view language);

// The environment and account of a script process of that owner (secrets left out).
struct Launch {
  std::vector<std::string> env;
  std::optional<uint32_t> uid, gid;
};
Result<Launch> LaunchFor(const std::string& owner);

struct DaemonProcess {
  std::string Pid;
  std::string ScriptFilename;
  int64_t DaemonId = 0;
};
// One marked process of this server's script directory.
struct Marked {
  int64_t pid = 0;
  std::string filename;
  std::vector<std::string> parts;  // the name split at "##"
};
std::vector<Marked> ScanMarked();
// The file name of the marked script pid runs, "" when it runs none of this server's.
std::string MarkedScriptOf(int64_t pid);

std::vector<DaemonProcess> SearchRunningDaemonProcess(int64_t slot_id);
std::vector<DaemonProcess> PsEfAllLocalRunningDaemonProcess();
// Daemon-node runs: their run-log rows with the live pid.
std::vector<models::DaemonRunLog> GetAllRunningDaemon();

// SIGKILL to the process group of pid, only while pid runs a marked script of this server.
Status KillDaemon(int64_t pid);
// Marks the slot "stop" and kills pid in a task of its own (pid above 0).
void StopDaemon(int64_t slot_id, int64_t pid);
// Writes (or truncates) a script file with rw-r--r--; with an account (the owner's, under
// EnableScriptUser) rw-r----- of its group instead: that account reads it, no other does.
Status WriteScriptFile(const std::string& path, const std::string& text,
                       std::optional<uint32_t> account = std::nullopt);
// Removes one file of the script directory (an empty name removes nothing).
void DeleteScriptFile(const std::string& filename);

struct ScriptResult {
  std::string filename, path, output;
  Status status;
};
// Runs a slot's script until it ends, its heartbeat reads "stop" or the group stops (the
// process is then left running).
ScriptResult ExecuteDaemonScript(const std::string& language, const std::string& code, int64_t slot_id,
                                 int64_t workflow_id);

// Brings this node's processes in line with its slots.
Status CreateOrCloseLocalDaemonProcess();
Status CreateOrUpdateDaemonList(int64_t workflow_id, int64_t count);
void EnableOrDisableDaemon(int64_t workflow_id, bool enable);
Status StopDaemonByWorkflowId(int64_t workflow_id);

}  // namespace vireon::daemon
