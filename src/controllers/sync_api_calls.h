#pragma once
// The published API's synchronous callers waiting in this process for their runs, and what
// tells them a run has ended: RunEnded, one of the listeners of every run's end
// (models/run_end.h), which cmd adds last, after the store's own and the statistics. Without
// Redis every run ends in this process; with Redis a run may end on another server of the
// cluster, so the caller polls the status cache instead and waits for nothing here.
//
// Order of the steps for one call (api_controller.cpp):
//   Open(uid), before the run is created: quick nodes may end it during CreateExecution;
//   the run is refused: Close(uid), and the refusal is the answer;
//   the run ends: RunEnded offers its final status to the call's slot, whose continuation
//   writes the answer; or the deadline passes first and the call cancels its continuation;
//   Close(uid) once the answer is written, either way.
// A slot keeps the first status offered; a later end of the same run (none: the store stores
// one) changes nothing.
//
// Thread-safety: every member may be called from any thread. Built once by cmd; must outlive
// the server and every run.

#include <memory>
#include <string>

#include "models/execution.h"
#include "utils/concurrent_maps.h"
#include "utils/result_channel.h"
#include "utils/status.h"

namespace vireon::controllers {

class SyncApiCalls {
 public:
  SyncApiCalls() : calls_(utils::kProcessMapSize) {}
  SyncApiCalls(const SyncApiCalls&) = delete;
  SyncApiCalls& operator=(const SyncApiCalls&) = delete;

  // The slot on which the caller of the run hears its final status.
  std::shared_ptr<utils::ResultChannel> Open(const std::string& uid);
  void Close(const std::string& uid);
  // The end listener: the run's final status to the slot of its caller, when one waits here.
  Status RunEnded(const models::ExecutionRuntime& run);
  // Whether a call of the run waits here (tests).
  bool Waits(const std::string& uid) const { return calls_.Get(uid) != nullptr; }

 private:
  utils::ConcurrentMapChannel calls_;  // run uid to its caller's slot
};

}  // namespace vireon::controllers
