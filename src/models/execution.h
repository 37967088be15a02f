#pragma once
// Executions: one record per run of a workflow, where it is stored (a row of the owner's
// database for the standard engine, an object of the process's expiring store for the fast
// engine), how it is queued, how its progress is followed to the end, and the reads the
// rest of the system needs.
//
// Thread-safety: every function may be called from any thread. A fast run's record is one
// shared object guarded by its own mutex.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/workflow.h"
#include "models/app_inst.h"
#include "models/fast_budget.h"
#include "utils/json.h"
#include "utils/status.h"

namespace vireon::utils {
class Lease;
}  // namespace vireon::utils

namespace vireon::storage {
class Row;
}

namespace vireon::models {

namespace detail {
class FastRun;
}
struct FastExecution;

inline constexpr std::string_view kExecutionQueue = "execution#queue";
inline constexpr std::string_view kAsyncApiExecutionQueue = "async#api#execution#queue";

// A fast run waits in process, and its record expires while it waits; once the fast
// execution queue or node-instance queue holds this many elements, a new fast run is refused
// with kServerBusy and nothing is stored, so an accepted run is never lost to that expiry.
inline constexpr size_t kFastQueueBound = 10000;
inline constexpr std::string_view kServerBusy =
    "server busy: too many fast runs waiting, try again later";
// Sets the bound in force (kFastQueueBound until set) and returns the previous one; for tests.
size_t SetFastQueueBound(size_t bound);
// The fast runs' objects in the process are counted against FastStoreMaxBytes: over it, a new
// fast run drops the oldest finished runs from the store (their records and node instances; the
// fast execution log keeps its own), and is refused with kFastStoreFull when the count stays
// over, before anything is stored.
inline constexpr std::string_view kFastStoreFull =
    "server busy: the fast runs' store is full, try again later";
// Whether a refusal says the server is too busy to take the run (kServerBusy, kFastStoreFull).
bool IsServerBusy(const Status& st);

struct Execution {
  int64_t Id = 0;
  int64_t WorkflowId = -1;
  std::string Uid;
  std::string PUid;
  std::string Name;
  std::string Mode;
  std::string User;
  std::string Executor;
  std::string Status = "todo";
  std::string ExecuteIp;
  std::string TriggerData;
  std::string TriggerApp;
  std::string StartAppInstId;
  std::string EndAppInstId;
  std::string Engine = "fast";
  std::string Apps;
  std::string WorkflowOutput;
  std::string IpCountry;
  std::string IpProvince;
  std::string StartAt;
  std::string EndAt;
  std::string CreateAt = "0001-01-01T00:00:00Z";  // RFC 3339
  std::string UpdateAt = "0001-01-01T00:00:00Z";

  static std::string TableName() { return "execution"; }

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("Id", &Execution::Id), json::Field("WorkflowId", &Execution::WorkflowId),
        json::Field("Uid", &Execution::Uid), json::Field("PUid", &Execution::PUid),
        json::Field("Name", &Execution::Name), json::Field("Mode", &Execution::Mode),
        json::Field("User", &Execution::User), json::Field("Executor", &Execution::Executor),
        json::Field("Status", &Execution::Status), json::Field("ExecuteIp", &Execution::ExecuteIp),
        json::Field("TriggerData", &Execution::TriggerData),
        json::Field("TriggerApp", &Execution::TriggerApp),
        json::Field("StartAppInstId", &Execution::StartAppInstId),
        json::Field("EndAppInstId", &Execution::EndAppInstId),
        json::Field("Engine", &Execution::Engine), json::Field("Apps", &Execution::Apps),
        json::Field("WorkflowOutput", &Execution::WorkflowOutput),
        json::Field("IpCountry", &Execution::IpCountry),
        json::Field("IpProvince", &Execution::IpProvince),
        json::Field("StartAt", &Execution::StartAt), json::Field("EndAt", &Execution::EndAt),
        json::Field("CreateAt", &Execution::CreateAt),
        json::Field("UpdateAt", &Execution::UpdateAt));
  }
  bool operator==(const Execution&) const = default;
};

Execution ExecutionFromRow(const storage::Row& row);

// One node's runtime record as a node-instance task holds it (ExecutionRuntime::Runtimes):
// either the task's own, or shared, read-only, with what it was read from (a fast run's stored
// version, the node of the task's graph), which the pointer keeps alive. A task reads every
// node's record and writes only a few (its own node's, mostly): a record is copied at its first
// write (Edit), not when it is read. Copies of a NodeRecord copy what they own and share the rest.
// One task uses it; what it shares is never written, so tasks on other threads read it at once.
class NodeRecord {
 public:
  NodeRecord() = default;  // no record; reads as an empty one
  NodeRecord(base::AppRuntimeData own) : own_(std::move(own)) {}  // NOLINT: a record is one
  // Shared with its owner; null: no record.
  explicit NodeRecord(std::shared_ptr<const base::AppRuntimeData> shared) : shared_(std::move(shared)) {}

  // Whether there is a record (of its own or shared).
  bool has_value() const { return own_ || shared_; }
  const base::AppRuntimeData& operator*() const {
    static const base::AppRuntimeData kNone;
    return own_ ? *own_ : shared_ ? *shared_ : kNone;
  }
  const base::AppRuntimeData* operator->() const { return &**this; }
  // The record to write: its own, copied from the shared one at the first call (the reference
  // stays valid until the NodeRecord is assigned or destroyed).
  base::AppRuntimeData& Edit() {
    if (!own_) {
      if (shared_) {
        own_.emplace(*shared_);
      } else {
        own_.emplace();
      }
      shared_.reset();
    }
    return *own_;
  }
  // The record as a value: its own moved out, a shared one copied.
  base::AppRuntimeData Take() && { return own_ ? std::move(*own_) : **this; }

 private:
  std::optional<base::AppRuntimeData> own_;
  std::shared_ptr<const base::AppRuntimeData> shared_;  // null when own_ holds the record
};
// Written as the record it reads (the runtimes' text the resolver queries).
inline void Write(json::Writer& w, const NodeRecord& r) { json::Write(w, *r); }

// The per-run record a node-instance task rebuilds from the store and hands to the executor.
struct ExecutionRuntime {
  std::string PUid;
  std::string Uid;
  int64_t WorkflowId = 0;
  std::map<std::string, NodeRecord> Runtimes;  // node id -> runtime
  std::string StartAt;
  std::string EndAt;
  std::string Error;
  bool ErrorTriggerRan = false;
  std::string Status;
  std::string ErrorTriggerInstId;
  std::string User;
  std::string Executor;
  std::string Engine;
  // As the job read the run (unset when the record was not read from the run's store).
  std::optional<base::RunTrigger> Trigger;
  // A fast run's record and node-instance table as its job found them (null otherwise, or when
  // none was stored then): the job's writes go to them instead of looking the run up again.
  std::shared_ptr<FastExecution> Fast;
  std::shared_ptr<detail::FastRun> FastInstances;
};

// The workflow fields CreateExecutionTask needs (read by the caller from the workflow store).
struct TaskWorkflow {
  int64_t Id = 0;
  std::string Name;
  std::string User;
  std::string Engine;
  std::string TriggerApp;
  std::string Apps;
};

// ---- creation and queues ----
// Returns the uid also beside an error made after the uid. A uid the record holds is kept.
std::pair<std::string, Status> CreateExecution(Execution record);
// An empty uid with no error means "skipped".
std::pair<std::string, Status> CreateExecutionTask(const TaskWorkflow& workflow,
                                                   const std::string& trigger_data);
// The same for a stored workflow (GetWorkflowById).
std::pair<std::string, Status> CreateExecutionTask(int64_t workflow_id,
                                                   const std::string& trigger_data);
int64_t GetExecutionCount(const std::string& user, int64_t workflow_id, const std::string& status);
// "user#uid": user and uid; the element's further parts are ignored.
Result<std::pair<std::string, std::string>> ParseExecutionElement(std::string_view element);
// The blocking pops wait until an element comes or stop is requested (then an error); with a
// lease they take the element under a lease (utils::BLPopQueue).
Result<std::pair<std::string, std::string>> PopExecutionQueue(std::string_view engine,
                                                              std::stop_token stop = {},
                                                              utils::Lease* lease = nullptr);
Result<base::WorkflowData> GetTodoExecutionData(std::string_view engine, std::stop_token stop = {},
                                                utils::Lease* lease = nullptr);
// The run an element of the execution queue names ("user#uid"), as GetTodoExecutionData reads
// it after its pop.
Result<base::WorkflowData> ReadTodoExecutionData(std::string_view engine, std::string_view element);
Result<Execution> PopAsyncAPIExecutionQueue(std::string_view engine, std::stop_token stop = {});
// The insert of a standard run of the asynchronous-API consumer and of CreateExecution.
Status InsertExecution(Execution& record);

// ---- progress, completion and caches ----
Status SetExecutionStatusCache(const std::string& uid, std::string_view engine,
                               const std::string& status);
// The status cache and the stop mark as the engine's run store reads them
// (RunStore::CachedStatus and StopRequested).
Result<std::string> GetExecutionCacheStatus(const std::string& uid, std::string_view engine);
// A stop on request, which a stop node is not: the status cache says "stop" (what watches it
// cancels its work) and the run is marked so that the executor starts no further instance of
// it and queues no successor. The mark outlives anything that could still run. The whole
// stop of a run, its delays and waits included, is engine::StopExecution.
Status RequestExecutionStop(const std::string& uid, std::string_view engine);
bool ExecutionStopRequested(const std::string& uid, std::string_view engine);
// Stores a node instance's result: its runtime record (with its cost) on the instance, and the
// end of a chat-reply wait it closes. The store of the record's engine does it
// (RunStore::StoreNodeResult, models/run_store.h). The end of the run is models/run_end.h.
Status StoreNodeResult(ExecutionRuntime& record, base::AppData& node);
// While a node of an expiring kind waits, the run's node keys on Redis live 5 seconds more.
Status ShortenWaitingNodeKeys(const ExecutionRuntime& record);
Status UpdateExecutionStatus(const std::string& user, const std::string& uid,
                             const std::string& status, std::string_view engine,
                             const ExecutionRuntime* record);
Status CleanRedisCache(const ExecutionRuntime& record, int64_t seconds);
Status CleanTemporaryFile(const std::string& uid);
Status SetExecutionOutput(const std::string& user, const std::string& uid,
                          const std::string& output, std::string_view engine);
Result<std::string> GetExecutionOutput(const std::string& user, const std::string& uid,
                                       std::string_view engine);
// Milliseconds from start to end of a finished runtime; 0 when a time is missing or unreadable.
int64_t RuntimeCost(const base::AppRuntimeData& rt);

// ---- queries and maintenance ----
// Merges the node instances' runtimes into the graph's nodes; a standard run's rows from rows
// when given (read already), else read.
void MergeAppInstRuntimes(const std::string& user, const std::string& uid, std::string_view engine,
                          base::WorkflowData& graph, RunInstanceRows* rows = nullptr);
Result<Execution> GetExecutionById(const std::string& user, const std::string& uid,
                                   std::string_view engine);
// What GetExecutionById answers, with the merged graph as a record instead of encoded into
// record.Apps (left empty): a node-instance task needs both and nothing else.
struct ExecutionWithGraph {
  Execution record;
  base::WorkflowData graph;
};
// rows: a standard run's rows read already (MergeAppInstRuntimes).
Result<ExecutionWithGraph> GetExecutionWithGraph(const std::string& user, const std::string& uid,
                                                 std::string_view engine, RunInstanceRows* rows = nullptr);
// What a node job reads of its run: the record (Apps left empty), the graph it runs by
// (read-only; a fast run's is the one decoded for its text, which its jobs share, so a job
// copies no graph) and each node's runtime merged from its instances, in the graph's order
// (none: the graph's own runtime stands). A node that ran once merges into its record as
// stored: that one is shared with the store, not copied. runtimes is empty when the graph
// holds them merged (the standard engine's, and a fast graph whose merge changes more than a
// runtime).
struct ExecutionForJob {
  Execution record;
  std::shared_ptr<const base::WorkflowData> graph;
  std::vector<NodeRecord> runtimes;
  // A fast run's record and node-instance table, for the job's runtime (ExecutionRuntime::Fast).
  std::shared_ptr<FastExecution> fast;
  std::shared_ptr<detail::FastRun> instances;
};
// rows as for GetExecutionWithGraph: those read with the job's instance (TodoAppInst::rows).
Result<ExecutionForJob> GetExecutionForJob(const std::string& user, const std::string& uid,
                                           std::string_view engine, RunInstanceRows* rows = nullptr);
Result<base::WorkflowData> GetExecutionData(const std::string& user, int64_t workflow_id,
                                            const std::string& uid, std::string_view engine);
// Counts of the user's runs in the current table: todo, doing, done, error, pause, stop,
// stopping, resume.
using ExecutionCounts = std::array<int64_t, 8>;
std::pair<ExecutionCounts, Status> GetExecutionInfo(const std::string& user);
std::string GetExecutionEngineById(const std::string& user, const std::string& uid);
// Queues a waiting node instance again: its run's in-queue count raised, then its element
// pushed onto the node-instance queue of the run's engine. user is the run's owner. Callers
// log the two results in their own words; neither failure is retried.
struct ResumeResult {
  std::string engine;
  Result<int64_t> count = int64_t{0};
  Status pushed;
};
ResumeResult ResumeWaitingNode(const std::string& user, const std::string& uid,
                               const std::string& node_id, int64_t index, int64_t loop_index);
// (trigger template, trigger data), of a fast run from its record in the process.
Result<std::pair<std::string, std::string>> GetExecutionTriggerDataById(const std::string& user,
                                                                        const std::string& uid);
Result<std::vector<std::string>> GetExecutionTableList(const std::string& user);
struct ExecutionPage {
  std::vector<Execution> rows;
  int64_t total = 0;
};
Result<ExecutionPage> GetExecutionListByTable(const std::string& table, const std::string& user,
                                              const std::string& status, int64_t limit,
                                              int64_t offset, int64_t workflow_id,
                                              const std::string& start, const std::string& end);
// With workflow_id > 0 the workflow's engine is read from the workflow store unless the
// caller gives it; "fast" answers from the fast execution log.
Result<ExecutionPage> GetExecutionList(const std::string& user, const std::string& status,
                                       int64_t limit, int64_t offset, const std::string& start,
                                       int64_t workflow_id, const std::string& end,
                                       std::string_view workflow_engine = "");
// days must be a whole number above 0.
Result<int64_t> DeleteExecutionByDays(const std::string& user, const std::string& days);
Status ResetUnFinishedExecutionByExecuteIp(const std::string& user);

// What a run ended by the start-up clean-up says on its unfinished node instances (or, when
// it had none, on its start node).
inline constexpr std::string_view kProcessEndedError = "the server process ended during the run";
// At start-up, before the consumers start: the standard runs this node (LocalIp) left "todo"
// or "doing" when its process ended, in the user's database, this week's and last week's
// tables: those it took or made (the run's execute_ip) and those with a node instance left
// unfinished here. Each ends "error" with its end time; its unfinished node instances end
// "error" with kProcessEndedError and their delays go, and with Redis its queued
// instances and counters go too. With Redis a run still waiting in the execution queue is
// left for whichever node pops it. Answers how many runs were ended.
Result<int64_t> EndUnFinishedExecutionByExecuteIp(const std::string& user);
// The same for the standard runs (user, uid) whose work a process had taken when it ended (the
// lease reclaim): each still unfinished ends once, whichever node asks. Answers how many ended;
// an error when any could not be read or ended (the caller asks again later).
Result<int64_t> EndRunsTakenByEndedProcess(const std::vector<std::pair<std::string, std::string>>& runs);
// The same for one standard run, with the text instead of kProcessEndedError: a run whose
// start or whose state could not be stored. A run already ended keeps its status, but
// instances it left unfinished (their rows not stored) end with the text. Answers whether this
// call ended the run or any instance (false: gone, or ended whole already); *ended_run takes
// the run's row, "error" now, when this call ended the run itself.
Result<bool> EndUnfinishedRun(const std::string& user, const std::string& uid, const std::string& text,
                              Execution* ended_run = nullptr);
// The execution job's "doing": the run is marked taken by this node (its execute_ip), unless
// it has already ended (false: it must not start).
Result<bool> MarkExecutionTaken(const std::string& user, const std::string& uid,
                                std::string_view engine);

// The fast engine's record of a run, shared by all its tasks.
struct FastExecution {
  std::mutex mu;
  Execution record;
  bool completed = false;  // the final status has been stored (once)
  // record.Apps decoded: every task of the run needs the graph, and the text rarely changes.
  // Whoever changes record.Apps resets it. Shared by the runs of one graph text.
  std::shared_ptr<const base::WorkflowData> graph;
  // Set when the run ended: record.Apps is empty, and is written from graph merged with
  // instances (the run's node instances, shared with the store and the fast execution log)
  // only when a reader needs the text (most finished runs are never read); see WithApps.
  bool apps_pending = false;
  std::shared_ptr<const detail::FastRun> instances;
  // The record's bytes; the caller holds mu.
  detail::FastCharge charge;
  void Recharge();
};
std::shared_ptr<FastExecution> GetFastExecution(const std::string& uid);
// Writes the graph into e.Apps as its text; false (Apps unchanged) when it cannot be encoded.
bool WriteGraphText(const base::WorkflowData& graph, Execution& e);
// The record with its graph text written; the caller holds f.mu.
const Execution& WithApps(FastExecution& f);

Status RegisterExecutionModels();

}  // namespace vireon::models

namespace vireon::json {

// The run record's codec, made once in execution_json.cpp (see base/workflow.h).
void Write(Writer& w, const models::Execution& v);
bool Read(const Json& j, models::Execution* out, ReadError* err);

}  // namespace vireon::json
