#pragma once
// The workflow store: saved workflows (table "workflow") and the rows derived from their
// trigger node (api, crontab, voice_assistant_cmd, chatbot, socket): their writers, which
// the trigger kinds call inside the save's transaction, the flag switch and the deletion
// over all of them, the source files of Go-plugin nodes, and the reads the API handlers,
// the executor, the queue workers and the triggers use.
//
// Writes keep every row change inside one transaction; what reaches outside it (change
// announcements, map refreshes, socket stops, the Telegram list) runs only after the
// commit, so a rollback leaves nothing behind.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/workflow.h"
#include "models/workflow_subsystems.h"
#include "utils/status.h"

namespace vireon::storage {
class Session;
class Row;
}  // namespace vireon::storage

namespace vireon::models {

struct Workflow {
  int64_t Id = 0;
  std::string Name;
  std::string User;
  bool Enabled = false;
  bool PublishStatus = false;
  std::string Desc;
  std::string TriggerApp;
  std::string TriggerToken;  // endpoint key of "sync-api"/"async-api" workflows
  std::string ExecuteIp;
  std::string StartAppInstId;
  std::string EndAppInstId;
  std::string Engine = "fast";
  std::string Apps;  // the graph as WorkflowData JSON
  std::string CreateAt;
  std::string UpdateAt;
};

// The trigger node's settings that a save stores unchanged in the derived rows.
struct TriggerSettings {
  std::string LoginVerification;
  std::string HeaderToken;
  std::string HeaderUser;
  std::string HeaderPassword;
  std::string Module;
  std::string Function;
  std::string Method;
  std::string Cron;
  std::string WhitelistIps;
};

struct Crontab {
  int64_t Id = 0;
  int64_t WorkflowId = -1;
  std::string Name;
  std::string User;
  bool Enabled = false;
  std::string Cron;
  std::string CreateAt;
  std::string UpdateAt;
};

struct Socket {
  int64_t Id = 0;
  int64_t WorkflowId = 0;
  std::string Name;
  std::string Events;  // "Connect", "Data", "Close" joined by "/"
  std::string Host;
  std::string Port;
  std::string Type;  // "tcp" or "udp"
  int64_t BufferSize = 1024;
  std::string ExecuteIp;
  bool Enabled = false;
  std::string CreateAt;
  std::string UpdateAt;
};

// Where "plugins/<owner>/<id>/<node>" lives: "." (the working folder) unless set (tests).
void SetPluginRoot(std::string folder);
std::string PluginRoot();

Status RegisterWorkflowModels();
// Every table of the workflow store, variables, settings rows and api rows.
Status RegisterWorkflowStoreModels();

Workflow WorkflowFromRow(const storage::Row& r);

// Inside the caller's transaction on tx: the workflow row, with the api rows (and, on update,
// the crontab rows) of an earlier save cleared; the rows of the trigger's kind are written by
// the kind (below). A graph that does not decode stores nothing.
Result<int64_t> CreateWorkflow(storage::Session& tx, const Workflow* w);
Result<int64_t> UpdateWorkflow(storage::Session& tx, const Workflow* w);
// The rows derived from a saved workflow's trigger (w.Id set), on the caller's transaction.
// The api row of "sync-api"/"async-api" workflows, with the trigger node's settings.
Status InsertApiRow(storage::Session& tx, const Workflow& w, const TriggerSettings& s);
// The voice-assistant command of the graph's "voice-assistant" node, replacing the old one.
Status SaveVoiceAssistantCmd(storage::Session& tx, const Workflow& w, const base::WorkflowData& graph);
// The crontab row, with the expression the scheduler runs (GetCrontabExpression).
Status InsertCrontabRow(storage::Session& tx, const Workflow& w);
Status EnabledWorkflowWithStatus(int64_t id, bool enabled);
// Flips the enabled flag of the workflow and of its api, crontab, chatbot and socket rows in
// one transaction, then reloads the Telegram list; the trigger kinds do the rest.
Result<int64_t> EnabledWorkflow(int64_t id);
// Answers the number of socket rows removed; the listeners of those rows are stopped
// (subsystems.StopSocketListener, off the caller's thread) once the deletion is committed.
Result<int64_t> DeleteWorkflow(const WorkflowSubsystems& subsystems, const std::string& user,
                               const std::vector<int64_t>& ids);
void ResetAllWorkflow();
// Writes the source of each go-plugin node under PluginRoot() and registers it
// (subsystems.RegisterOrUpdateGoPlugin). graph may be null; a test run of an unsaved workflow
// passes id 0 and its graph.
Status CompileAndUpdateGoPlugin(const WorkflowSubsystems& subsystems, int64_t workflow_id,
                                const base::WorkflowData* graph);
Result<std::string> GetCrontabExpression(const Workflow& w);
// The same from a decoded graph, for workflow id: the "expr" of its first "crontab" or
// "rss-trigger" node, with the seconds field id % 60 put before a five-field expression.
Result<std::string> CrontabExpressionOf(const base::WorkflowData& graph, int64_t id);
// The workflow's timer task in the scheduler (subsystems.AddTimerTask), replacing the old one;
// its firing is createExecutionTask.
void CreateOrUpdateTimerWorkflow(const WorkflowSubsystems& subsystems, const Workflow& w);
void DeleteTimerWorkflow(const WorkflowSubsystems& subsystems, int64_t id);
// A run of the workflow without trigger data (CreateExecutionTask of the execution store).
Status createExecutionTask(int64_t id);

// The row of table "voice_assistant_cmd": a voice-assistant workflow's command, stored and
// shown only.
struct VoiceAssistantCmd {
  int64_t Id = 0;
  int64_t WorkflowId = 0;
  std::string User;
  std::string Pattern;  // "exactly_match" or "fuzzy_match"
  std::string Cmd;
  std::string CreateAt;
  std::string UpdateAt;
};
// An empty record when the workflow has none or the read fails.
VoiceAssistantCmd GetVoiceAssistantCmdByWorkflowId(int64_t workflow_id);
// The voice-assistant command of a workflow, replaced in a transaction of its own.
Result<int64_t> CreateOrUpdateVoiceAssistant(int64_t workflow_id, const std::string& user,
                                             const std::string& pattern, const std::string& cmd);
Result<Socket> GetSocket(int64_t workflow_id);
// Replaces the workflow's socket row from its first "socket" node (a workflow whose trigger
// is not "socket", or without such a node, changes nothing); a port that is not a decimal
// number is refused before anything changes. Starts no listener.
Status AddOrUpdateSocket(int64_t workflow_id);
// The workflow's socket rows, on the caller's transaction (its trigger moved away).
Status DeleteSocketRows(storage::Session& tx, int64_t workflow_id);
// Every enabled socket row.
Result<std::vector<Socket>> GetEnabledSockets();
struct SocketPage {
  std::vector<Socket> rows;
  int64_t total = 0;
};
// The socket rows of the user's workflows whose name, host and port contain the texts,
// ignoring case.
Result<SocketPage> GetSocketList(const std::string& user, const std::string& name,
                                 const std::string& host, const std::string& port, int64_t limit,
                                 int64_t offset);

Result<Workflow> GetWorkflow(int64_t id);
Result<Workflow> GetWorkflowById(int64_t id);
Result<Workflow> GetWorkflowByUser(int64_t id, const std::string& user);
Result<Workflow> GetLatestWorkflow(const std::string& user, const std::vector<std::string>& templates);
std::vector<std::pair<int64_t, std::string>> WorkflowList(const std::string& user,
                                                          const std::vector<std::string>& templates);
struct WorkflowPage {
  std::vector<Workflow> rows;  // without Apps
  int64_t total = 0;
};
// enabled -1: any.
Result<WorkflowPage> GetWorkflowList(const std::string& user, int64_t limit, int64_t offset,
                                     const std::string& keyword, const std::string& from,
                                     int64_t enabled, const std::string& to,
                                     const std::vector<std::string>& templates);
Result<base::WorkflowData> GetWorkflowData(int64_t id);
std::string GetWorkflowNameById(int64_t id);
std::string GetWorkflowUserById(int64_t id);
Result<bool> IsWorkflowEnable(int64_t id);
Result<bool> GetWorkflowEnabled(int64_t id);
Result<std::vector<int64_t>> GetAllEnabledWorkflowIds();
// The enabled "crontab" and "rss-trigger" workflows: those that have a timer.
Result<std::vector<Workflow>> GetEnabledCronTriggerWorkflows();
Result<std::vector<Workflow>> GetEnabledRedisTriggerWorkflows();
bool IsExistEnabledTelegramWorkflow();
struct CrontabPage {
  std::vector<Crontab> rows;
  int64_t total = 0;
};
Result<CrontabPage> GetCrontabList(const std::string& user, const std::string& name,
                                   const std::string& enabled, int64_t limit, int64_t offset);
// A row of "crontab_log" for a run the scheduler started, with the workflow's crontab row's
// expression; without a crontab row the lookup's error and no log row.
Status AddCrontabLog(const std::string& execution_uid, int64_t workflow_id);

}  // namespace vireon::models
