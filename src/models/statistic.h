#pragma once
// Run figures: executions per workflow and final status (in total and per local day), node
// runs per workflow and node, and calls of published endpoints per day and caller place. The
// counters live in Redis while it is in use, else in process; the flushes move the day
// counters into the tables "daily_exec_count", "daily_country_count" and
// "daily_province_count".
//
// Thread-safety: every function may be called from any thread. Counting never waits for a
// flush: in process a flush takes the day counters out of their shards under the shard's lock
// and writes them outside it; what it could not write goes back.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "utils/status.h"

namespace vireon::models {

Status RegisterStatisticModels();

// Keys, the same texts in Redis and in process.
std::string WorkflowTotalKey(int64_t workflow_id, const std::string& status);  // "stat#%d#%s"
std::string WorkflowDayKey(int64_t workflow_id, const std::string& day,
                           const std::string& status);                         // "stat#%d#%s#%s"
std::string AppInstKey(int64_t workflow_id, const std::string& node_id);       // "stat#%d#node#%s"
std::string GeoCountryKey(int64_t workflow_id, const std::string& day, const std::string& country);
std::string GeoProvinceKey(int64_t workflow_id, const std::string& day, const std::string& province);

// The local day of the process clock, "YYYY-MM-DD", and the day before it.
std::string Today();
std::string Yesterday();

// The new total of the workflow in the status (one Redis round trip).
Result<int64_t> IncrWorkflow(int64_t workflow_id, const std::string& status);
// Every run of the workflow that ended in the status.
Result<int64_t> GetWorkflowTotalCnt(int64_t workflow_id, const std::string& status);
Result<int64_t> IncrAppInst(int64_t workflow_id, const std::string& node_id);
Result<int64_t> GetAppInstCnt(int64_t workflow_id, const std::string& node_id);
Result<int64_t> GetWorkflowCnt(int64_t workflow_id, const std::string& day, const std::string& status);
// One call of a published endpoint by place; an empty name is not counted.
Status IncrCount(int64_t workflow_id, const std::string& country, const std::string& province);

// The table writes (one row per user, workflow, status or place, and day): with Redis the
// count replaces the row's (the counter holds the day's total), else it is added.
Status UpdateOrDailyExecCount(const std::string& user, int64_t workflow_id, const std::string& status,
                              const std::string& date, int64_t count);
Status UpdateOrDailyCountryGeoCount(const std::string& user, int64_t workflow_id, const std::string& country,
                                    const std::string& date, int64_t count);
Status UpdateOrDailyProvinceGeoCount(const std::string& user, int64_t workflow_id,
                                     const std::string& province, const std::string& date, int64_t count);

// The flush passes, run by the holder of the flush locks: the day counters of today and the day
// before (with Redis), or every day counter counted since the last pass (in process), written
// to their tables. A counter is removed only once its row is written.
void FlushDailyStatistic();
void FlushDailyGeoStatistic();

// The readers of the analytics.
struct DaySeries {
  std::map<std::string, int64_t> done;
  std::map<std::string, int64_t> error;
};
DaySeries GetDailyExecCountList(const std::string& user, int64_t workflow_id,
                                const std::vector<std::string>& dates);
DaySeries GetDailyTotalExecCountList(const std::string& user, const std::vector<std::string>& dates);
std::map<std::string, int64_t> GetGeoCountryCountList(const std::string& user, int64_t workflow_id,
                                                      const std::vector<std::string>& dates);
// Every day from start to end inclusive ("YYYY-MM-DD"); either empty: the 8 days before today.
// Bad dates or an end before the start: none.
std::vector<std::string> GetDateRange(const std::string& start, const std::string& end);

// Tests: the in-process counters emptied.
void ResetStatisticCounters();

}  // namespace vireon::models
