// Executions: deleting old runs with everything stored per run, and giving SQLite's freed
// pages back to the file system.
#include <charconv>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "env/settings.h"
#include "models/db_util.h"
#include "models/exec_sql.h"
#include "models/execution.h"
#include "storage/database.h"
#include "storage/model.h"
#include "utils/snowflake.h"

namespace vireon::models {

namespace {

using storage::Param;

// Runs deleted per transaction: a short one, so the writers of the server (SQLite's one
// writer above all) wait for one batch at most.
constexpr int kRetentionBatch = 500;
// Pages given back per step of the incremental vacuum, for the same reason.
constexpr int kVacuumStep = 2048;

// The tables whose rows belong to one run, by the column that names the run. The node
// instances' table depends on the run (weekly tables) and is handled apart. Approvals, forms
// and received messages are records people read on their own and stay.
struct PerRunTable {
  std::string_view table;
  std::string_view column;
};
constexpr PerRunTable kPerRunTables[] = {
    {"delay_appinst_queue", "execution_uid"},
    {"inline_keyboard_app_inst", "execution_uid"},
    {"wait_for_reply_app_inst", "execution_uid"},
    {"loop_app_inst", "execution_uid"},
    {"sub_execution", "p_uid"},
    {"local_variable_inst", "execution_uid"},
    {"crontab_log", "execution_uid"},
};

// Deletes one batch of runs of the table with their rows, in one transaction; answers the
// number of runs deleted.
Result<int64_t> DeleteRunBatch(storage::Database& db, const std::string& table, const std::string& user,
                               const std::vector<int64_t>& ids, const std::vector<std::string>& uids) {
  auto s = db.Borrow();
  if (!s.ok()) return s.status();
  auto tx = storage::Transaction::Begin(*s);
  if (!tx.ok()) return tx.status();
  // The run's owner leads the weekly tables' one index that names the run.
  std::map<std::string, std::vector<Param>> by_app_inst_table;
  for (const auto& uid : uids) {
    auto& params =
        by_app_inst_table[env::RunTimeCmdFlag.EnableSplitTable ? utils::GetAppInstTableByUid(uid) : "app_inst"];
    if (params.empty()) params.emplace_back(user);
    params.emplace_back(uid);
  }
  for (const auto& [app_inst, params] : by_app_inst_table) {
    if (!storage::IsPlainIdentifier(app_inst)) continue;
    auto r = s->Exec("DELETE FROM `" + app_inst + "` WHERE `user` = ? AND `execution_uid` IN (" +
                         Placeholders(params.size() - 1) + ")",
                     params);
    // A week whose node-instance table was never made holds no rows.
    if (!r.ok() && storage::Models().Find(app_inst)) return r.status();
  }
  std::vector<Param> uid_params(uids.begin(), uids.end());
  for (const auto& t : kPerRunTables) {
    if (!storage::Models().Find(std::string(t.table))) continue;  // not part of this program
    auto r = s->Exec("DELETE FROM `" + std::string(t.table) + "` WHERE `" + std::string(t.column) +
                         "` IN (" + Placeholders(uid_params.size()) + ")",
                     uid_params);
    if (!r.ok()) return r.status();
  }
  std::vector<Param> id_params(ids.begin(), ids.end());
  auto r = s->Exec("DELETE FROM `" + table + "` WHERE `id` IN (" + Placeholders(ids.size()) + ")",
                   id_params);
  if (!r.ok()) return r.status();
  if (Status st = tx->Commit(); !st.ok()) return st;
  return r->affected_rows;
}

Result<int64_t> DeleteOldRunsOfTable(storage::Database& db, const std::string& table,
                                     const std::string& user, const std::string& date) {
  if (!storage::IsPlainIdentifier(table)) return Status::Error("invalid table name:" + table);
  int64_t deleted = 0;
  for (;;) {
    // Oldest first: the rows past the cut-off lead the user's rows in id order.
    auto rows = db.Query("SELECT `id`, `uid` FROM `" + table +
                             "` WHERE `user` = ? AND `create_at` <= ? ORDER BY `id` LIMIT ?",
                         {user, date, kRetentionBatch});
    if (!rows.ok()) return rows.status();
    if (rows->empty()) return deleted;
    std::vector<int64_t> ids;
    std::vector<std::string> uids;
    for (const auto& r : *rows) {
      ids.push_back(r.Int("id"));
      uids.push_back(r.Text("uid"));
    }
    auto n = DeleteRunBatch(db, table, user, ids, uids);
    if (!n.ok()) return n.status();
    deleted += *n;
    if (static_cast<int>(rows->size()) < kRetentionBatch) return deleted;
  }
}

// SQLite: the pages the deletions freed go back to the file system, a step at a time (a file
// made with auto_vacuum off keeps them for reuse instead).
Status ReleaseFreePages(storage::Database& db) {
  if (db.dialect() != storage::Dialect::kSqlite) return Status();
  for (;;) {
    auto free_pages = db.QueryRow("PRAGMA freelist_count");
    if (!free_pages.ok()) return free_pages.status();
    if (free_pages->size() == 0 || (*free_pages)[0].Int() == 0) return Status();
    const int64_t before = (*free_pages)[0].Int();
    auto r = db.Exec("PRAGMA incremental_vacuum(" + std::to_string(kVacuumStep) + ")");
    if (!r.ok()) return r.status();
    auto after = db.QueryRow("PRAGMA freelist_count");
    // A file without auto_vacuum keeps its free pages: nothing more to do.
    if (!after.ok() || after->size() == 0 || (*after)[0].Int() >= before) return Status();
  }
}

}  // namespace

Result<int64_t> DeleteExecutionByDays(const std::string& user, const std::string& days) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(days.data(), days.data() + days.size(), n);
  // A bad value must not read as 0 days and wipe every run before today.
  if (days.empty() || ec != std::errc() || p != days.data() + days.size() || n <= 0) {
    return Status::Error("invalid days:" + days);
  }
  std::string date = detail::LocalDateDaysAgo(n);
  auto db = detail::UserDb(user);
  if (!db.ok()) return db.status();
  // Every weekly table: the old runs are in the old weeks.
  auto tables = GetExecutionTableList(user);
  if (!tables.ok()) return tables.status();
  int64_t deleted = 0;
  for (const auto& table : *tables) {
    auto r = DeleteOldRunsOfTable(**db, table, user, date);
    if (!r.ok()) return r.status();
    deleted += *r;
  }
  if (deleted > 0) (void)ReleaseFreePages(**db);
  return deleted;
}

}  // namespace vireon::models
