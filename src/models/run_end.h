#pragma once
// The end of a run, in three steps with one owner each: the store keeps each node instance's
// result (RunStore::StoreNodeResult, models/run_store.h); DecideRunEnd tells, once per call of the
// executor, whether the run has ended and how; StoreRunEnd stores that end once and, for the
// caller that stored it, runs the end listeners, each once per run, in the order they were added.
//
// The listeners are all that follows a run's end: the store's own (the clean-up, then a waiting
// parent's wake-up), the workflow statistics, and the answer of a synchronous API caller waiting
// in this process. cmd builds the process's list once, in that order (cmd/bootstrap.cpp), and
// hands it by reference down the road of a run to what may store an end (the queue jobs and
// the executor); a test builds its own.

#include <functional>
#include <vector>

#include "models/execution.h"

namespace vireon::models {

// What follows the end of a run.
//
// Thread-safety: listeners are added before the list is handed to what stores ends (Add is not
// guarded against a Notify meanwhile); Notify then runs on any thread, in parallel for
// different runs, and each listener must allow that.
class RunEndListeners {
 public:
  using Listener = std::function<Status(const ExecutionRuntime& run)>;
  RunEndListeners() = default;
  RunEndListeners(const RunEndListeners&) = delete;
  RunEndListeners& operator=(const RunEndListeners&) = delete;

  void Add(Listener listener);
  // Calls every listener in order; answers the last error (the others are still called).
  Status Notify(const ExecutionRuntime& run) const;

 private:
  std::vector<Listener> listeners_;
};

// The store's own listeners, which come first: the clean-up of the run's Redis keys and
// temporary files, then the wake-up of a parent run waiting for this one.
void AddStoreEndListeners(RunEndListeners& ends);

// How a call decides the end.
struct RunEndRule {
  // The caller's instance has just left the counters (the executor after a node ran): a run
  // still "todo" or "doing" with nothing left queued or running ends "done", or "error" when
  // failed_branch says so. Without it the record's status stands and "doing" ends nothing.
  bool settle = false;
  // Seen stopped on request: a settled run ends "stop" unless it failed.
  bool stopped = false;
  // Whether a node failed in a way that ends its branch; asked only when settling.
  std::function<bool()> failed_branch;
  // False when no node of the run's graph waits for an outside event: then no stored instance
  // does either, and they are not asked.
  bool may_wait = true;
};

// The run store of each engine takes the two steps (RunStore::DecideRunEnd and StoreRunEnd,
// models/run_store.h); these functions are the store of the record's engine.
//
// Whether the run has ended: nothing of it queued nor running and its status final, or left
// "doing" by a node that waits for an outside event (stored as such, with no listener). A run
// that ended "done" while a stop node's "stop" stands in the status cache ends "stop". Sets
// the record's status and end time. Reads the counters once.
bool DecideRunEnd(ExecutionRuntime& record, const RunEndRule& rule);
// Stores the end DecideRunEnd decided: the first caller that stores a final status wins and
// runs the listeners; any other changes nothing.
Status StoreRunEnd(ExecutionRuntime& record, const RunEndListeners& ends);
// Both, for a caller that has nothing to do in between.
Status EndRunIfOver(ExecutionRuntime& record, const RunEndListeners& ends, const RunEndRule& rule = {});

}  // namespace vireon::models
