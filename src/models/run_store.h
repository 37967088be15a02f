#pragma once
// What the executor asks of a run's state: its node instances, its two counters, its waits,
// its stop marks and its end. One store per engine, chosen once per run (RunStoreFor), so that
// no operation of the executor asks which engine or which backend it runs on. The tables and
// the Redis keys stay in the models files the stores call.
//
// The standard store keeps a run in SQL and, when Redis is in use, in Redis (else in their
// in-process stand-ins); the fast store keeps it in memory. The stop marks and the status
// cache of both are in the process's cache (Redis when in use), so that a stop asked of any
// server reaches the run. Both stores are process-lifetime objects without state of their own
// (but the fast one's once-marks of joins): every call may come from any thread, for any run
// of their engine.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/app_inst.h"
#include "models/execution.h"
#include "models/run_end.h"
#include "storage/database.h"
#include "utils/queue.h"
#include "utils/status.h"

namespace vireon::base {
class IDelayApp;
}  // namespace vireon::base

namespace vireon::models {

// One of a join's predecessors as stored: no description when the instance is not stored (yet);
// read is the store's failure to answer, decoded that of its description's text.
struct StoredInstance {
  std::shared_ptr<const base::AppData> app;
  Status read;
  Status decoded;
};

// Held by a node job from its start to the moment its instance leaves the run's counters: the
// standard store's writes of the instance (its start, its results) inside it are not waited for
// one at a time on SQLite. They commit in order before any later write, the job's reads see
// them, and Settle (due before the counters move, so that a sibling deciding the run's end reads
// them) waits for them and notes a failed one for the repair of stranded runs.
using JobWrites = storage::DeferredWrites;

// A delayed successor's schedule: how it went, and the line the executor logs of it.
struct ScheduledDelay {
  Status status;
  std::string line;
};

class RunStore {
 public:
  virtual ~RunStore() = default;

  // The engine the store serves ("standard" or "fast").
  virtual std::string_view Engine() const = 0;

  // ---- node instances ----
  // Stores one instance's result (StoreNodeResult); decides nothing. The node's runtime takes
  // the record stored.
  virtual Status StoreNodeResult(ExecutionRuntime& run, base::AppData& node) const = 0;
  // The same for the last record of the node in the caller's call, which reads the node's
  // runtime no more: the fast store leaves it as it was and copies the record once. With stored,
  // the fast store moves the record's parameters and output into the stored instance instead
  // of copying them (the run's record keeps the rest) and *stored reads the whole record: the
  // caller reads those two there from then on. *stored is null where nothing moved (the
  // standard store, or no instance stored), the run's record whole.
  virtual Status StoreFinalNodeResult(ExecutionRuntime& run, base::AppData& node,
                                      std::shared_ptr<const base::AppRuntimeData>* stored = nullptr) const = 0;
  // Adds an instance's row; a second row of the same instance answers an error that
  // IsDuplicateAppInst recognises on the standard store, and replaces the first on the fast one.
  // job: the runtime of the node job that adds it, whose run the fast store has found already.
  virtual Status AddInstance(AppInst row, const base::AppData& described,
                             const ExecutionRuntime* job = nullptr) const = 0;
  // The instances of the run still "doing" in the same event gateway, the node's own excepted.
  virtual Result<std::vector<AppInst>> GatewayRivals(const ExecutionRuntime& run,
                                                     const std::string& gateway_id,
                                                     const std::string& node_id) const = 0;
  virtual Status CancelRival(const ExecutionRuntime& run, const AppInst& rival) const = 0;
  // Whether the node, a branch of an event gateway, was cancelled as a rival: asked after its
  // start is stored, since a job that took the instance just before the cancel writes its start
  // over it.
  virtual bool CancelledRival(const ExecutionRuntime& run, const base::AppData& node) const = 0;
  // Whether this caller is the first to queue the join's instance: the standard store refuses
  // a second row of it (AddInstance), so it always answers true; the fast one, which would
  // replace the row and run the join twice, keeps a once-mark for the run's lifetime.
  virtual bool FirstToQueue(const ExecutionRuntime& run, const std::string& node_id, int64_t index,
                            int64_t loop_index) const = 0;
  // The nodes with an instance stored "error": a task's own records can be older than those
  // of a sibling that failed and ended before it.
  virtual Result<std::vector<std::string>> FailedNodeIds(const ExecutionRuntime& run) const = 0;
  // The node's instance with the highest index.
  virtual Result<AppInst> LastIndex(const ExecutionRuntime& run, const std::string& node_id) const = 0;
  // How often a "for" loop has run the node at that index.
  virtual int64_t LoopCount(const ExecutionRuntime& run, const std::string& node_id,
                            int64_t index) const = 0;
  // The stored instances of the given nodes of the run (each at its index and loop index), in
  // their order, read at once: what an aggregation join asks of its predecessors.
  virtual std::vector<StoredInstance> StoredInstances(const std::string& user, const std::string& uid,
                                                      const std::vector<const base::AppData*>& nodes) const = 0;

  // Schedules a delayed successor: the standard store by the node's own delay set, the fast
  // one as a row of the in-process delay queue, due after the node's interval.
  virtual ScheduledDelay ScheduleDelay(const ExecutionRuntime& run, const base::AppData& succ,
                                       base::IDelayApp& node) const = 0;
  // Drops the node's delays (their entries); answers how many were dropped.
  virtual std::pair<int64_t, Status> DropDelays(const ExecutionRuntime& run,
                                                const std::string& node_id) const = 0;
  // Pushes an instance's element onto the node-instance queue again (PushRunElement), its
  // queued count unchanged; one that cannot be pushed is noted for the repair (NoteUnstored).
  virtual Status PushInstanceAgain(std::string_view element) const = 0;
  virtual void NoteUnstored(const ExecutionRuntime& run, const std::string& cause) const = 0;

  // ---- counters ----
  // The queued count, with its rule "raise, then push" (utils::QueuedWork).
  virtual utils::QueuedWork Queued(const std::string& uid) const = 0;
  // The running count up (an instance starts) and down (its call ends); each answers the new value.
  virtual Result<int64_t> RunningUp(const std::string& uid) const = 0;
  virtual Result<int64_t> RunningDown(const std::string& uid) const = 0;
  virtual Result<int64_t> RunningCount(const std::string& uid) const = 0;
  virtual Result<int64_t> QueuedCount(const std::string& uid) const = 0;

  // ---- waits ----
  // While a node of an expiring kind waits, the run's node keys live 5 seconds more.
  virtual Status ShortenWaitingNodeKeys(const ExecutionRuntime& run) const = 0;

  // ---- stop ----
  // Stopped on request (the mark of RequestExecutionStop).
  virtual bool StopRequested(const std::string& uid) const = 0;
  // The status cache ("stop" after a request or a stop node).
  virtual Result<std::string> CachedStatus(const std::string& uid) const = 0;

  // ---- the end (models/run_end.h) ----
  virtual bool DecideRunEnd(ExecutionRuntime& run, const RunEndRule& rule) const = 0;
  // Runs the listeners when this caller stored the end.
  virtual Status StoreRunEnd(ExecutionRuntime& run, const RunEndListeners& ends) const = 0;
};

// The store of the engine: the fast one for "fast", the standard one for any other (a record
// is read only for "standard" or "fast"). Process-lifetime objects.
const RunStore& RunStoreFor(std::string_view engine);

}  // namespace vireon::models
