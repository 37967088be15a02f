#pragma once
// Node instances: one run of one node of one execution. Standard runs keep them as rows of
// the node-instance table of the execution's week in the owner's database; fast runs keep
// them in the process's expiring store, one table per run (each instance named
// "uid#node#index#loop" in logs and errors). Also the text that names a node instance on the
// queue "appInst#queue".
//
// Thread-safety: every function may be called from any thread.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/workflow.h"
#include "utils/status.h"

namespace vireon::utils {
class Lease;
}  // namespace vireon::utils

namespace vireon::storage {
class Database;
}

namespace vireon::storage {
class Row;
}

namespace vireon::models {

namespace detail {
class FastRun;
}

inline constexpr std::string_view kAppInstQueue = "appInst#queue";

struct AppInst {
  int64_t Id = 0;
  std::string Uid;
  int64_t Index = 0;
  int64_t LoopIndex = 0;
  std::string ExecutionUid;
  int64_t WorkflowId = 0;
  std::string NodeId;
  std::string Name;
  std::string Desc;
  std::string EventGatewayInstId;
  std::string Template;
  std::string User;
  std::string Apps;
  std::string Status;
  std::string ExecuteIp;
  std::string TriggerData;
  std::string TriggerToken;
  int64_t Cost = 0;
  std::string CreateAt;
  std::string UpdateAt;

  // "AppInst(name:%s, instid:%s, template:%s, index:%d)".
  std::string ToStringDesc() const;
};

AppInst AppInstFromRow(const storage::Row& row);

// The queue element "appInst#user#uid#node#index#loop".
struct AppInstElement {
  std::string User;
  std::string ExecutionUid;
  std::string NodeId;
  int64_t Index = 0;
  int64_t LoopIndex = 0;
};
std::string FormatAppInstElement(const AppInstElement& e);
// Exactly six "#"-separated parts, else "invalid element" followed by the parts joined by
// ","; numbers that are not decimal read as 0. The first part is not checked.
Result<AppInstElement> ParseAppInstElement(std::string_view element);

// The fast store's key "%s#%s#%d#%d".
std::string FastAppInstKey(std::string_view execution_uid, std::string_view node_id,
                           int64_t index, int64_t loop_index);

// An instance whose Apps holds its description's text (the executor, which holds the
// description as a record, adds through its run store: RunStore::AddInstance). The standard
// store refuses a second row of the same user, run, node, index and loop index with an error
// that IsDuplicateAppInst recognises (its text starts with kDuplicateAppInst); the fast store
// replaces the first.
Status AddAppInst(std::string_view engine, const AppInst& record);
inline constexpr std::string_view kDuplicateAppInst = "duplicate node instance: ";
bool IsDuplicateAppInst(const Status& status);
Status UpdateAppInst(const std::string& user, int64_t workflow_id, const std::string& execution_uid,
                     const std::string& node_id, int64_t index, int64_t loop_index,
                     const std::string& status, const std::string& node_json, int64_t cost,
                     const std::string& execute_ip, std::string_view engine);
// Fast runs: UpdateAppInst with the description as a record, kept decoded; runtime is the
// description's runtime record (null: none), which node's own need not be.
// run: the run's table when the caller has found it (JobFastRun).
Status UpdateFastAppInst(const std::string& execution_uid, const base::AppData& node,
                         const base::AppRuntimeData* runtime, const std::string& status, int64_t cost,
                         const std::string& execute_ip, std::shared_ptr<detail::FastRun> run = nullptr);
// The same with the runtime record moved into the stored version instead of copied; *stored
// (when given) then reads it there, kept alive by the pointer. runtime is left as it was when
// nothing is stored (the error), *stored null.
Status UpdateFastAppInst(const std::string& execution_uid, const base::AppData& node,
                         base::AppRuntimeData&& runtime, const std::string& status, int64_t cost,
                         const std::string& execute_ip, std::shared_ptr<const base::AppRuntimeData>* stored,
                         std::shared_ptr<detail::FastRun> run = nullptr);
// The same with node's own runtime record.
inline Status UpdateFastAppInst(const std::string& execution_uid, const base::AppData& node,
                                const std::string& status, int64_t cost, const std::string& execute_ip) {
  return UpdateFastAppInst(execution_uid, node, node.runtime ? &*node.runtime : nullptr, status, cost, execute_ip);
}
Status CancelAppInst(const std::string& execution_uid, const AppInst& record);
Result<AppInst> GetAppInst(const std::string& user, const std::string& execution_uid,
                           const std::string& node_id, int64_t index, int64_t loop_index,
                           std::string_view engine);
Result<std::vector<AppInst>> GetAppInstList(const std::string& user,
                                            const std::string& execution_uid,
                                            const std::string& node_id, std::string_view engine);

// A fast run's node instance as stored: one object per instance for as long as the run keeps
// it. What a write changes (the status, cost, address and trigger data columns and the
// description) is one version, replaced whole by each write (UpdateFastAppInst), so that a
// reader on another thread sees one version at a time and never waits for a writer. A version
// keeps the description in whichever form it came (text from a caller that had text, a record
// from the engine) and turns it into the other once, at the first read that needs it: every
// later task of the run reads every instance, and most versions are replaced before anyone
// reads their text.
class FastAppInst {
 public:
  class Version {
   public:
    // From a text.
    Version(std::string status, int64_t cost, std::string execute_ip, std::string trigger_data,
            std::string text);
    // From a record. Its definition (every field but its index, loop index, event gateway and
    // runtime, which the version holds) is shared's when that has the same one, else a copy
    // of its own; shared's index, loop index, event gateway and runtime are not read.
    // shared_bytes: what shared counts in the run's bytes (0: it is not the run's, as a node
    // of the graph the run's records share).
    Version(std::string status, int64_t cost, std::string execute_ip, std::string trigger_data,
            const base::AppData& app, std::shared_ptr<const base::AppData> shared = nullptr,
            int64_t shared_bytes = 0);
    // The same with runtime as the description's runtime record (nullopt: none), taken; app's
    // own runtime is not read.
    Version(std::string status, int64_t cost, std::string execute_ip, std::string trigger_data,
            const base::AppData& app, std::optional<base::AppRuntimeData> runtime,
            std::shared_ptr<const base::AppData> shared, int64_t shared_bytes);
    // A copy of `from` with another trigger data.
    Version(const Version& from, std::string trigger_data);
    Version(const Version&) = delete;
    Version& operator=(const Version&) = delete;

    const std::string status;
    const int64_t cost;
    const std::string execute_ip;
    const std::string trigger_data;
    // The whole description, made at the first call; null when the text does not decode, with
    // the error in *err. Safe from any thread, as is every read below.
    const base::AppData* App(Status* err = nullptr) const;
    // The description written into *out; false when the text does not decode.
    bool CopyTo(base::AppData* out, Status* err = nullptr) const;
    // The description's runtime record (nullopt: none); null when the text does not decode.
    const std::optional<base::AppRuntimeData>* Runtime(Status* err = nullptr) const;
    // Its template; empty when the text does not decode.
    const std::string& Template() const;
    const std::string& Text() const;
    // A record's definition and what it counts, for the next version of the instance (null
    // for a text).
    const std::shared_ptr<const base::AppData>& Definition() const { return def_; }
    int64_t DefinitionBytes() const { return def_bytes_; }
    // The heap the version holds, estimated once (a text is counted twice: it is decoded at the
    // first read).
    int64_t Bytes() const { return bytes_; }

   private:
    // What the reads make once: a text's record (with its error), or a record made whole and
    // its text. A text's version has one from the start, with the text.
    struct Read {
      std::unique_ptr<base::AppData> app;
      Status parsed;
      std::once_flag text_once;
      std::string text;
    };
    const Read& Made() const;

    std::shared_ptr<const base::AppData> def_;  // null for a text
    int64_t def_bytes_ = 0;
    int64_t index_ = 0;
    int64_t loop_index_ = 0;
    std::string event_gateway_;
    std::optional<base::AppRuntimeData> runtime_;
    mutable std::once_flag once_;
    mutable std::unique_ptr<Read> read_;
    int64_t bytes_ = 0;
  };

  // row.Apps holds the description.
  explicit FastAppInst(AppInst r);
  // row.Apps is ignored: Text() encodes the record when asked. shared: as for a Version.
  FastAppInst(AppInst r, const base::AppData& app, std::shared_ptr<const base::AppData> shared = nullptr,
              int64_t shared_bytes = 0);
  FastAppInst(const FastAppInst&) = delete;
  FastAppInst& operator=(const FastAppInst&) = delete;

  // The row's columns that a write does not change: Status, Cost, ExecuteIp, TriggerData and
  // Apps are empty here, the version's (Current(), or Full() for the whole row).
  const AppInst& Fixed() const { return fixed_; }
  std::shared_ptr<const Version> Current() const { return current_.load(std::memory_order_acquire); }
  // The current version's, kept alive by the pointer; null when its text does not decode.
  std::shared_ptr<const base::AppData> App(Status* err = nullptr) const;
  std::string Text() const { return Current()->Text(); }
  AppInst Full() const;  // every column, Apps set to Text()
  // The heap it holds: its fixed columns and its current version.
  int64_t Bytes() const { return fixed_bytes_ + Current()->Bytes(); }
  // Puts `next` in place of the current version and answers the one replaced: the store's write
  // (under the lock of the instance's table, which counts the bytes), on an instance its readers
  // share as const.
  std::shared_ptr<const Version> Replace(std::shared_ptr<const Version> next) const {
    return current_.exchange(std::move(next), std::memory_order_acq_rel);
  }

 private:
  FastAppInst(AppInst&& r, std::shared_ptr<const Version> v);  // r: its version's columns taken

  const AppInst fixed_;
  const int64_t fixed_bytes_;
  mutable std::atomic<std::shared_ptr<const Version>> current_;
};
// Fast runs: the stored instance; null when there is none.
std::shared_ptr<const FastAppInst> GetFastAppInst(const std::string& execution_uid,
                                                  const std::string& node_id, int64_t index,
                                                  int64_t loop_index);
// Fast runs: the instances of the nodes at their index and loop index, in their order (null
// where there is none), read at once.
std::vector<std::shared_ptr<const FastAppInst>> GetFastAppInsts(
    const std::string& execution_uid, const std::vector<const base::AppData*>& nodes);
// Fast runs: a node's instances from index 0 up to the first one missing, as GetAppInstList
// answers them, without copies.
std::vector<std::shared_ptr<const FastAppInst>> GetFastAppInstList(const std::string& execution_uid,
                                                                   const std::string& node_id);
// The same for every node of the run at once, by node id.
std::unordered_map<std::string, std::vector<std::shared_ptr<const FastAppInst>>> GetFastAppInstLists(
    const std::string& execution_uid);

// Standard runs: every node instance of the execution in one read, by node id, each list
// oldest first as GetAppInstList answers it.
using RunInstanceRows = std::map<std::string, std::vector<AppInst>>;
Result<RunInstanceRows> GetAppInstListsOfExecution(const std::string& user, const std::string& execution_uid);

struct AppDataResult {
  base::AppData app;
  std::string event_gateway_inst_id;
  Status status;
  bool unanswered = false;  // the store failed to answer (the row may well be there)
};
AppDataResult GetAppData(const std::string& user, const std::string& execution_uid,
                         const std::string& node_id, int64_t index, int64_t loop_index,
                         std::string_view engine);

// cmd is "BLPOP" or "LPOP"; an empty queue under "LPOP" gives Status::NotFound(kRedisNil).
// "BLPOP" waits until an element comes or stop is requested (then an error); with a lease it
// takes the element under a lease (utils::BLPopQueue), also when the element cannot be read.
Result<AppInstElement> PopAppInstQueue(std::string_view queue, std::string_view cmd,
                                       std::string_view engine, std::stop_token stop = {},
                                       utils::Lease* lease = nullptr);

// A standard instance is read with the rest of its run's rows in one statement (rows), which
// its job's read of the run takes instead of reading them again (GetExecutionForJob).
struct TodoAppInst {
  AppInstElement element;
  base::AppData app;
  std::string event_gateway_inst_id;
  std::optional<RunInstanceRows> rows;
};
Result<TodoAppInst> GetTodoAppInst(std::string_view engine, std::stop_token stop = {},
                                   utils::Lease* lease = nullptr);
// The instance an element of the node-instance queue names, as GetTodoAppInst reads it after
// its pop.
Result<TodoAppInst> ReadTodoAppInst(std::string_view engine, std::string_view element);
// Whether the element names a fast instance of a quick template (base::NodeType::quick). Asked
// before the instance is read, so that one refused is read (and its read logged) once, by the
// consumer that pops it.
bool IsQuickFastInstance(std::string_view element);

Result<std::vector<AppInst>> GetAppInstWithSameEventGatewayInDoingStatus(
    const std::string& user, const std::string& execution_uid, const std::string& gateway_id,
    const std::string& node_id);
Status SetAppInstTriggerToken(const std::string& user, const std::string& execution_uid,
                              const std::string& node_id, int64_t index, const std::string& token);
Result<std::string> GetAppInstTriggerToken(const std::string& user, const std::string& execution_uid,
                                           const std::string& node_id, int64_t index);
Result<std::string> GetAppInstTriggerData(const std::string& user, const std::string& execution_uid,
                                          const std::string& node_id, int64_t index,
                                          int64_t loop_index);
Status SetTriggerData(const std::string& user, const std::string& data,
                      const std::string& execution_uid, const std::string& node_id, int64_t index);
// The same on the run's engine: a fast run's instance (loop index 0) is replaced by one that
// carries the data; NotFound when the process holds no such instance.
Status SetTriggerData(const std::string& user, const std::string& data,
                      const std::string& execution_uid, const std::string& node_id, int64_t index,
                      std::string_view engine);
// The same for one turn of a node that loops (loop index), on either engine.
Status SetTriggerData(const std::string& user, const std::string& data,
                      const std::string& execution_uid, const std::string& node_id, int64_t index,
                      int64_t loop_index, std::string_view engine);
Status SetAppInstTriggerData(const std::string& user, const std::string& token,
                             const std::string& data);
Result<AppInst> GetLatestAppInstByTriggerToken(const std::string& user, const std::string& token);

// The node instance waiting on a callback id, and where its row lives: the table of the week
// the id names (with split tables), in whichever database holds it (every shard is asked, as
// the caller is anonymous).
struct CallbackInst {
  AppInst inst;
  storage::Database* db = nullptr;
  std::string table;
};
Result<CallbackInst> FindCallbackInst(const std::string& user, const std::string& token);
// Hands the body to the waiting instance. Exactly one of the callbacks for an instance answers
// true: the first to claim it, whose body (when not empty) is stored with the conditional
// write of an empty trigger data; the others store and should queue nothing.
Result<bool> StoreCallbackData(const CallbackInst& c, const std::string& data);
// The node's last instance and how often a loop ran it at an index, as the engine's run store
// answers them (RunStore::LastIndex and LoopCount); the first refuses an unknown engine.
Result<AppInst> GetLastIndexByAppInst(const std::string& user, int64_t workflow_id,
                                      const std::string& execution_uid, const std::string& node_id,
                                      std::string_view engine);
int64_t GetLoopAppInstCount(const std::string& user, const std::string& execution_uid,
                            const std::string& node_id, int64_t index, std::string_view engine);
int64_t GetAppInstCountByStatus(const std::string& user, int64_t workflow_id,
                                const std::string& node_id, const std::string& status);
double GetAppInstAvgCostByStatus(const std::string& user, int64_t workflow_id,
                                 const std::string& node_id);
// (minimum, maximum, average) of the costs of the node's "done" runs.
std::tuple<int64_t, int64_t, int64_t> GetAppInstCostInfo(const std::string& user, int64_t workflow_id,
                                                         const std::string& node_id);
// (running, done, error).
std::tuple<int64_t, int64_t, int64_t> GetAppInstStatusInfo(const std::string& user,
                                                           int64_t workflow_id,
                                                           const std::string& node_id);

Status RegisterAppInstModels();

}  // namespace vireon::models
