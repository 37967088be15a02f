#pragma once
// Helpers shared by the execution store's sources (execution*.cpp and the run stores of
// run_store.cpp), for them alone.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/workflow.h"
#include "models/execution.h"
#include "utils/json.h"
#include "utils/status.h"

namespace vireon::models::detail {

// The error of an engine that is neither "standard" nor "fast".
Status InvalidEngine();
std::string Rfc3339Now();
void CacheFast(const std::string& uid, const std::shared_ptr<FastExecution>& fe, int64_t seconds);
// The fast run's record from the expiring store.
Result<std::shared_ptr<FastExecution>> FastRecord(const std::string& uid);
// The fast run's record and node-instance table as the job whose runtime is job found them
// (ExecutionRuntime::Fast), looked up when it found none or no job is given: a job's operations
// look its run up once.
Result<std::shared_ptr<FastExecution>> JobFastRecord(const std::string& uid, const ExecutionRuntime* job);
std::shared_ptr<FastRun> JobFastRun(const std::string& uid, const ExecutionRuntime* job);

// The runs of one workflow start from one graph text: the last few texts decoded, shared
// by every run whose text is the same, so a busy workflow's graph is decoded once.
class GraphTexts {
 public:
  // Every run of a workflow asks for the same text on whichever thread it runs: the thread's
  // last hit is compared first, without the lock or a hash (comparing kilobytes costs a tenth of
  // hashing them); the shared list is scanned under the lock by hash only, and the texts are
  // compared outside it. A text decodes to the same graph in any instance, so the thread's entry
  // needs no owner.
  Result<std::shared_ptr<const base::WorkflowData>> Decode(const std::string& text) {
    thread_local Entry last;
    if (last.text && *last.text == text) return last.graph;
    const size_t hash = std::hash<std::string>{}(text);
    std::vector<Entry> candidates;
    {
      std::lock_guard lock(mu_);
      for (const Entry& e : entries_) {
        if (e.hash == hash) candidates.push_back(e);
      }
    }
    for (Entry& e : candidates) {
      if (*e.text == text) {
        last = e;
        return std::move(e.graph);
      }
    }
    auto decoded = std::make_shared<base::WorkflowData>();
    if (Status st = json::Unmarshal(text, decoded.get()); !st.ok()) return st;
    Entry made{hash, std::make_shared<const std::string>(text), decoded};
    {
      std::lock_guard lock(mu_);
      if (entries_.size() >= kEntries) entries_.erase(entries_.begin());
      entries_.push_back(made);
    }
    last = std::move(made);
    return std::shared_ptr<const base::WorkflowData>(std::move(decoded));
  }

 private:
  static constexpr size_t kEntries = 32;
  struct Entry {
    size_t hash = 0;
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const base::WorkflowData> graph;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
};

// The process's texts.
GraphTexts& RecentGraphs();
Result<std::shared_ptr<const base::WorkflowData>> DecodedGraph(FastExecution& f);
Execution WithoutApps(Execution& e);
// A standard run's row by uid.
Result<Execution> StandardByUid(const std::string& user, const std::string& uid);

bool IsWaitingTemplate(const std::string& t);
bool IsExpiringTemplate(const std::string& t);
// A node of such a type ends the chat-reply wait of its instance when it ends.
bool ClosesReplyWait(const std::string& t);

// The node of a fast run's graph (kept alive by the pointer); null when the run or the node is
// not there.
std::shared_ptr<const base::AppData> FastGraphNode(const std::string& uid, const std::string& node_id,
                                                   const ExecutionRuntime* job);
// The fast run's node instances merged into graph (nothing when run is null).
void MergeFastRuntimes(const FastRun* run, const std::string& uid, base::WorkflowData& graph);
// Room in the fast store for a new run (see kFastStoreFull).
bool AdmitFastRun();
// The oldest finished fast run out of the store: its record, its node instances, its status.
void DropFastRun(const std::string& uid);
// A fast run reached its final status: the budget's next to drop once the store is full.
void FastRunFinished(const std::string& uid);

// A run's status stored on one engine (its record's end time too, when given), the status
// cache set, and for a final status the run's counters dropped and a waiting caller answered;
// when once is set, a final status is stored only by the first caller and *won tells whether
// this one was it. The fast one also keeps the finished run in the fast log.
Status StoreFastRunStatus(const std::string& uid, const std::string& status, const ExecutionRuntime* record,
                          bool once, bool* won);
Status StoreStandardRunStatus(const std::string& user, const std::string& uid, const std::string& status,
                              const ExecutionRuntime* record, bool once, bool* won);

// The mark of a stop on request (RequestExecutionStop), in the process's cache.
std::string StopRequestKey(const std::string& uid);

// Drops the run's in-queue and running node-instance counters.
void RemoveCounters(const std::string& uid, std::string_view engine);

}  // namespace vireon::models::detail
