#include "models/run_repair.h"

#include <chrono>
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
std::map<std::string, Unstored> unstored;    // by run uid
std::map<std::string, int> jobs_in_flight;  // by run uid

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

RunJobScope::RunJobScope(std::string uid) : uid_(std::move(uid)) {
  std::lock_guard l(repair_mu);
  ++jobs_in_flight[uid_];
}

RunJobScope::~RunJobScope() {
  std::lock_guard l(repair_mu);
  if (auto it = jobs_in_flight.find(uid_); it != jobs_in_flight.end() && --it->second <= 0) {
    jobs_in_flight.erase(it);
  }
}

size_t UnstoredRunCount() {
  std::lock_guard l(repair_mu);
  return unstored.size();
}

int64_t RepairUnstoredRuns() {
  std::vector<std::pair<std::string, Unstored>> idle;
  {
    std::lock_guard l(repair_mu);
    for (const auto& [uid, u] : unstored) {
      if (!jobs_in_flight.count(uid)) idle.emplace_back(uid, u);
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
