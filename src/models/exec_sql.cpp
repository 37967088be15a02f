/*
 * Small helpers for the execution store: engine and status checks, the user's database, a retry
 * for deadlocks and table names put into SQL.
 */
#include "models/exec_sql.h"

#include "env/settings.h"
#include "models/db_util.h"
#include "storage/sharding.h"
#include "utils/redis_pool.h"
#include "utils/vocabulary.h"

namespace vireon::models::detail {

bool IsFast(std::string_view engine) { return engine == utils::kEngineFast; }
bool IsStandard(std::string_view engine) { return engine == utils::kEngineStandard; }
bool RedisInUse() { return utils::RdsPool() != nullptr; }
bool IsFinalStatus(std::string_view s) {
  return s == utils::kStatusDone || s == utils::kStatusError || s == utils::kStatusStop;
}

Result<storage::Database*> UserDb(std::string_view user) { return storage::GetDBOrmByUser(user); }

Result<storage::ExecResult> ExecRetryingDeadlock(storage::Database& db, const std::string& sql,
                                                 const std::vector<storage::Param>& params) {
  Result<storage::ExecResult> r = db.Exec(sql, params);
  // Only a deadlock is tried again; success or another error ends the loop at once, and the last
  // result is returned.
  for (int attempt = 1; attempt < kDeadlockTries && IsDeadlockVictim(r.status()); ++attempt) {
    r = db.Exec(sql, params);
  }
  return r;
}

int64_t FastLifetime() { return env::RunTimeCmdFlag.FastWorkflowMaxExecTime; }

// Only the first "%s" is replaced, and text without one comes back unchanged. The table name isn't
// quoted or escaped.
std::string WithTable(std::string_view sql, std::string_view table) {
  std::string out;
  out.reserve(sql.size() + table.size());
  size_t pos = sql.find("%s");
  if (pos == std::string_view::npos) return std::string(sql);
  // The 2 skips the length of "%s".
  out.append(sql.substr(0, pos)).append(table).append(sql.substr(pos + 2));
  return out;
}

}  // namespace vireon::models::detail
