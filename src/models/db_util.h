#pragma once
// Small helpers shared by the store files of this folder.

#include <functional>
#include <string>
#include <vector>

#include "storage/database.h"
#include "utils/status.h"
#include "utils/timefmt.h"

namespace vireon::models {

// The default database, or an error when start-up has not registered it.
Result<storage::Database*> DefaultDb();
// Runs body in one transaction on a connection of the default database borrowed for it:
// committed when body answers no error, else rolled back. The commit's error is the result.
// A transaction MySQL chose as a deadlock's victim was rolled back whole and is run again
// (three times in all), so body may run more than once: it writes through the session
// only and sets afresh whatever it gathers for its caller.
Status InTransaction(const std::function<Status(storage::Session&)>& body);
// Whether MySQL rolled the statement's transaction back to end a deadlock.
bool IsDeadlockVictim(const Status& st);
// How many times a deadlock's victim is run in all: two saves of published workflows at once
// meet on InnoDB's gap locks (each deletes the endpoint rows of its new id, then inserts one),
// as do concurrent node-instance writes of one table.
inline constexpr int kDeadlockTries = 3;
// "?,?,?" for n placeholders.
std::string Placeholders(size_t n);
// The conditions joined with " AND ".
std::string JoinConditions(const std::vector<std::string>& conds);

struct CountedPage {
  std::vector<storage::Row> rows;
  int64_t total = 0;
};
// "SELECT count(*) AS cnt <from_where>" for the total, then
// "SELECT <columns> <from_where><order> LIMIT ? OFFSET ?" for the page; either error is
// the result.
Result<CountedPage> CountAndPage(const std::string& columns, const std::string& from_where,
                                 const std::string& order, std::vector<storage::Param> args,
                                 int64_t limit, int64_t offset);

// A time as the database's time columns hold it, "YYYY-MM-DD hh:mm:ss": SQLite fills them with
// UTC texts (CURRENT_TIMESTAMP), MySQL with local ones. For comparisons with stored times.
std::string StoredTime(const storage::Database& db, utils::TimePoint t);
std::string StoredTime(storage::Dialect dialect, utils::TimePoint t);
// A stored time of that form as RFC 3339 in the local zone; "" and unreadable texts give the
// zero time.
std::string StoredTimeToRfc3339(storage::Dialect dialect, const std::string& stored);
// The start of today in local time, as StoredTime gives it.
std::string StoredStartOfToday(const storage::Database& db);

// "%" + text + "%" for LIKE patterns.
inline std::string Contains(const std::string& s) { return "%" + s + "%"; }

}  // namespace vireon::models
