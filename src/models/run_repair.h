#pragma once
// The repair of standard runs whose state this process could not store (the database stopped,
// the disk full): a run whose node row, final status or start was not written would otherwise
// stay "todo" or "doing" until the process ends and its next start-up ends it.
//
// The run road notes such a run (NoteUnstoredRun); RepairUnstoredRuns, every RunRepairPeriodMs
// on a thread of the queue tasks (RunRepairLoop), ends each noted run "error" with the cause,
// once the database answers again and no job of this process works on the run (RunJobScope): a
// job still under way writes the run's state itself, and a run noted in its job is looked at
// after the job has ended. A run that ended meanwhile is only forgotten. The fast engine keeps
// its runs in memory and notes none.
//
// Thread-safety: every function may be called from any thread.

#include <atomic>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

namespace vireon::models {

// What a run ended by the repair says on its unfinished node instances, before the cause.
inline constexpr std::string_view kRunNotStoredError = "the run's state could not be stored: ";

// A write of the run's state failed with the cause; a later note keeps the first cause.
void NoteUnstoredRun(const std::string& user, const std::string& uid, std::string_view engine,
                     const std::string& cause);

// Held by a job of this process while it works on a run: the repair leaves the run alone.
class RunJobScope {
 public:
  explicit RunJobScope(std::string_view uid);
  ~RunJobScope();
  RunJobScope(const RunJobScope&) = delete;
  RunJobScope& operator=(const RunJobScope&) = delete;

 private:
  std::atomic<int32_t>& jobs_;
};

// One pass: answers how many noted runs it ended. A run that cannot be ended yet (the database
// still refuses) stays noted for the next pass.
int64_t RepairUnstoredRuns();
// How many runs are noted and not yet repaired.
size_t UnstoredRunCount();

// The passes, every RunRepairPeriodMs, until the stop.
void RunRepairLoop(std::stop_token stop);

}  // namespace vireon::models
