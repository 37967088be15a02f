#pragma once
// Daemon slots (table "daemon": one row per script process the server keeps running for an
// enabled daemon workflow in standalone mode) and the run log of the "daemon" node's
// processes (table "daemon_run_log"). Row reads and writes only: the processes, their scans
// and the reconcile are pkg/daemon's.

#include <cstdint>
#include <string>
#include <vector>

#include "models/workflow.h"
#include "utils/status.h"

namespace vireon::models {

struct DaemonSlot {
  int64_t Id = 0;
  int64_t WorkflowId = 0;
  std::string Name;
  std::string Pid;
  std::string Filename;
  std::string ExecuteIp;
  std::string LastHeartbeatTime;
  std::string Cmd;  // "stop" or ""
  std::string CreateAt;
  std::string UpdateAt;
};

struct DaemonRunLog {
  int64_t Id = 0;
  std::string ExecutionUid;
  int64_t WorkflowId = 0;
  std::string Pid;
  std::string Filename;
  std::string Output;
  std::string Error;
  std::string Status;
  std::string ExecuteIp;
  std::string CreateAt;
  std::string UpdateAt;
};

struct DaemonConfig {
  int64_t count = 0;
  std::string language;
  std::string code;
};

inline constexpr int kHeartbeatWindowSeconds = 120;

Status RegisterDaemonModels();

// From the stored graph: the last "language", "code" and "process_count" of its nodes.
Result<DaemonConfig> GetDaemonConfig(int64_t workflow_id);

// The workflow's slots, newest first.
Result<std::vector<DaemonSlot>> GetDaemonSlots(int64_t workflow_id);
// Inserts n slots in one transaction; answers the ids made (a failed insert is logged).
std::vector<int64_t> InsertDaemonSlots(int64_t workflow_id, const std::string& name,
                                       const std::string& execute_ip, int64_t n);
Status DeleteDaemon(int64_t id);
Result<DaemonSlot> GetDaemon(int64_t id);
// Every column by id; the heartbeat and update times become now.
Status UpdateDaemon(const DaemonSlot& row);
// Clears execute_ip, pid, filename and cmd.
Status ResetDaemonId(int64_t id);
// cmd = "stop" on one slot, or on every slot of a workflow.
Status MarkDaemonStop(int64_t id);
Status MarkDaemonStopByWorkflowId(int64_t workflow_id);
// Reads and clears cmd and writes the heartbeat, in one transaction; answers the cmd read.
Result<std::string> GetDaemonCmdAndHeartbeat(int64_t id);

// The user's "daemon" workflows, enabled first, then newest first.
Result<std::vector<Workflow>> GetDaemonWorkflowList(const std::string& user);
// Slots placed on a node, with no pending command and a heartbeat within the window; a
// failed query is an empty list.
std::vector<DaemonSlot> GetRunningDaemonList(int64_t workflow_id);
std::vector<DaemonSlot> GetRunningDaemonListByIp(const std::string& ip);
// Every slot placed on this address, whatever its workflow's flag.
Result<std::vector<DaemonSlot>> GetEnabledLocalDaemonList(const std::string& ip);
// True when the stored heartbeat lies more than seconds before now.
bool HeartbeatOlderThan(const std::string& stored, int64_t seconds);

Result<int64_t> AddDaemonRunLog(const DaemonRunLog& row);
Result<DaemonRunLog> GetDaemonRunLog(int64_t id);
// A failure is only logged.
void UpdateDaemonRunLog(const DaemonRunLog& row);
Status UpdateDaemonRunLogFilename(int64_t id, const std::string& filename);
Status DeleteDaemonRunLog(int64_t id);
// Rows of the execution with that status on that node; a failed query counts 0.
int64_t GetDaemonRunCount(const std::string& status, const std::string& ip,
                          const std::string& execution_uid);

}  // namespace vireon::models
