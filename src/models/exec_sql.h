#pragma once
// Small helpers (the time ones live in exec_time.cpp) shared by the execution-store sources: the user's database, the engine
// checks, the current time texts and the fast-engine lifetime.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/database.h"
#include "utils/status.h"

namespace vireon::models::detail {

inline constexpr std::string_view kInvalidEngine = "invalid engine";

bool IsFast(std::string_view engine);
bool IsStandard(std::string_view engine);
bool RedisInUse();
bool IsFinalStatus(std::string_view status);

// The database of the user (shard routing); an error when none is registered.
Result<storage::Database*> UserDb(std::string_view user);

// Local "YYYY-MM-DD hh:mm:ss.mmm" of the process clock.
std::string NowText();
// RFC 3339 of the process clock.
std::string NowRfc3339();
// end - start in milliseconds of two local time texts; nullopt when either is unreadable.
std::optional<int64_t> LocalDiffMs(const std::string& start, const std::string& end);
// Today's local date minus days, "YYYY-MM-DD".
std::string LocalDateDaysAgo(int64_t days);
// A stored timestamp as RFC 3339; "" and unreadable texts give the zero time.
std::string TimestampToRfc3339(const std::string& stored);
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// FastWorkflowMaxExecTime in seconds.
int64_t FastLifetime();

// One statement, run again (up to three times in all) when MySQL chose it as a deadlock
// victim: concurrent node-instance inserts and updates of one table meet on InnoDB's gap locks.
Result<storage::ExecResult> ExecRetryingDeadlock(storage::Database& db, const std::string& sql,
                                                 const std::vector<storage::Param>& params);

// "%s" replaced by the table name.
std::string WithTable(std::string_view sql, std::string_view table);

// The statements of a page of the run list on one table (a plain name): the count and the
// rows, both taking params; the rows take the limit and the offset after them.
struct ExecutionListSql {
  std::string count;
  std::string rows;
  std::vector<storage::Param> params;
};
ExecutionListSql ExecutionListStatements(const std::string& table, const std::string& user,
                                         const std::string& status, int64_t workflow_id,
                                         const std::string& start, const std::string& end);

}  // namespace vireon::models::detail
