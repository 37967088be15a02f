#pragma once
// The weekly execution and node-instance tables "execution_<year><week>" and
// "app_inst_<year><week>" (ISO year and week, local time), created ahead of time on the
// default MySQL database and on every shard. The names come from utils/snowflake.h, the
// same functions that pick a run's table from its uid, so a table is always created under
// the name its rows are written to and read from.

#include <cstdint>
#include <string>

#include "utils/status.h"

namespace vireon::storage {

// The statements, for a week suffix such as "20245"; a partition clause for count > 0.
std::string WeekExecutionTableSql(const std::string& suffix, int64_t partition_count);
std::string WeekAppInstTableSql(const std::string& suffix, int64_t partition_count);

// Nothing to do unless EnableSplitTable is on. The week is that of now (the process clock)
// plus dayOffset days.
Status CreateWeekExecutionTable(int64_t dayOffset);
Status CreateWeekAppInstTable(int64_t dayOffset);

class Database;

// MySQL with EnableSplitTable: the run list's indexes added to the weekly execution tables made
// before they were part of the table (nothing to do otherwise).
Status AddWeekExecutionIndexes(Database& db);

// Both tables for the days 0 to 6 ahead: the daily task. It runs with or without Redis;
// concurrent runs on several nodes are harmless ("IF NOT EXISTS").
Status CreateComingWeekTables();

}  // namespace vireon::storage
