#pragma once
// The end of a run, in three steps with one owner each: the store keeps each node instance's
// result (RunStore::StoreNodeResult, models/run_store.h); DecideRunEnd tells, once per call of the
// executor, whether the run has ended and how; StoreRunEnd stores that end once and, for the
// caller that stored it, runs the end listeners (statistics, clean-up, a waiting parent's
// wake-up), each once per run, in the order they were added.

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "models/execution.h"

namespace vireon::models {

// What follows the end of a run. Listeners are added at start-up (and by tests, which remove
// theirs); Notify may run on any thread, in parallel for different runs.
class RunEndListeners {
 public:
  using Listener = std::function<Status(const ExecutionRuntime& run)>;
  // Answers an id for Remove.
  size_t Add(Listener listener);
  void Remove(size_t id);
  // Calls every listener in order; answers the last error (the others are still called).
  Status Notify(const ExecutionRuntime& run) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<size_t, Listener>> listeners_;
  size_t next_ = 1;
};

// The process's listeners. The store's own come first: the clean-up of the run's Redis keys
// and temporary files, then the wake-up of a parent run waiting for this one; start-up adds
// the workflow statistics (cmd/bootstrap.cpp).
RunEndListeners& RunEnds();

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
// runs RunEnds(); any other changes nothing.
Status StoreRunEnd(ExecutionRuntime& record);
// Both, for a caller that has nothing to do in between.
Status EndRunIfOver(ExecutionRuntime& record, const RunEndRule& rule = {});

}  // namespace vireon::models
