#include "models/run_repair.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "env/settings.h"
#include "global/execution_log.h"
#include "models/execution.h"
#include "utils/logger.h"
#include "utils/time_source.h"
#include "utils/vocabulary.h"

namespace vireon::models {
namespace {

struct Unstored {
  std::string user;
  std::string cause;
};

std::mutex repair_mu;
std::map<std::string, Unstored> unstored;  // by run uid

// The jobs under way, counted by a hash of their run's uid: every job of both engines begins and
// ends one, so that is two atomic adds, with no lock and no allocation (a map under one lock was
// the most contended lock of a busy server). Two runs that share a counter only put the repair
// of one off to a later pass while the other's job runs.
constexpr size_t kJobCounters = 4096;
std::array<std::atomic<int32_t>, kJobCounters> jobs_in_flight{};

std::atomic<int32_t>& JobsOf(std::string_view uid) {
  return jobs_in_flight[std::hash<std::string_view>{}(uid) % kJobCounters];
}

}  // namespace

void NoteUnstoredRun(const std::string& user, const std::string& uid, std::string_view engine,
                     const std::string& cause) {
  if (engine != utils::kEngineStandard || uid.empty()) return;
  bool first = false;
  {
    std::lock_guard l(repair_mu);
    first = unstored.try_emplace(uid, Unstored{user, cause}).second;
  }
  if (first) log::Warn("run ", uid, " noted for repair: its state could not be stored: ", cause);
}

// Sequentially consistent: a repair that reads the counter after a job raised it leaves the run
// alone; a job that raises it after the repair read it finds the run ended or writes it itself.
RunJobScope::RunJobScope(std::string_view uid) : jobs_(JobsOf(uid)) { jobs_.fetch_add(1); }

RunJobScope::~RunJobScope() { jobs_.fetch_sub(1); }

size_t UnstoredRunCount() {
  std::lock_guard l(repair_mu);
  return unstored.size();
}

int64_t RepairUnstoredRuns() {
  std::vector<std::pair<std::string, Unstored>> idle;
  {
    std::lock_guard l(repair_mu);
    for (const auto& [uid, u] : unstored) {
      if (JobsOf(uid).load() == 0) idle.emplace_back(uid, u);
    }
  }
  int64_t ended = 0;
  for (const auto& [uid, u] : idle) {
    const std::string text = std::string(kRunNotStoredError) + u.cause;
    auto r = EndUnfinishedRun(u.user, uid, text);
    if (!r.ok()) {
      // The database still refuses: the next pass tries again.
      log::Debug("repairUnstoredRuns=>run ", uid, " not ended yet: ", r.status().message());
      continue;
    }
    if (*r) {
      ++ended;
      log::Warn("repairUnstoredRuns=>run ", uid, " ended error: ", text);
    }
    std::lock_guard l(repair_mu);
    // A job that began meanwhile has found the run ended, or writes it itself.
    unstored.erase(uid);
  }
  return ended;
}

void RunRepairLoop(std::stop_token stop) {
  const auto period = std::chrono::milliseconds(env::RunTimeCmdFlag.RunRepairPeriodMs);
  while (utils::SleepFor(period, stop)) (void)RepairUnstoredRuns();
}

}  // namespace vireon::models
