/*
 * Builds the MySQL statements for one week's execution and node-instance tables and runs them on
 * the default database, then on the shards. A day offset becomes a week suffix, a builder turns
 * the suffix into SQL, and that one text goes to each target over a database object opened for it.
 * Creation can be repeated because an existing table is left as it is. For the same reason a
 * changed definition reaches new weeks only, so a separate pass adds the later indexes to older
 * execution tables. With EnableSplitTable off, the functions that touch a database return success
 * without doing anything.
 */
#include "storage/split_table.h"

#include "env/settings.h"
#include "storage/database.h"
#include "storage/migrate.h"
#include "storage/model.h"
#include "storage/sharding.h"
#include "utils/logger.h"
#include "utils/snowflake.h"
#include "utils/timefmt.h"

namespace vireon::storage {

namespace {

// The clause goes after the table options, hence its leading space: 16 gives " partition by
// key(user) partitions 16", while zero or a negative count gives an empty string and an
// unpartitioned table. MySQL requires the partitioning column in each unique key, so `user` has to
// stay in the primary and unique keys of both tables below.
std::string Partition(int64_t count) {
  return count > 0 ? " partition by key(user) partitions " + std::to_string(count) : "";
}

// MySQL's utf8 holds at most three bytes per character, so columns that must take four-byte ones,
// such as emoji, name utf8mb4 themselves.
constexpr std::string_view kTableOptions = " ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8";

// The database object lives only for this call, so each statement opens its target anew. A failed
// open is returned before anything is run.
Status ExecOn(const MysqlConfig& config, const std::string& sql) {
  auto db = Database::OpenMysql(config, PoolOptions{1, 1, {}});
  if (!db.ok()) return db.status();
  auto r = (*db)->Exec(sql);
  return r.ok() ? Status() : r.status();
}

// `prefix` only names the table in the log lines; the name really created is the one inside
// `make_sql`'s text, so the two must be kept alike. The first failure ends the call: if the
// default database fails, no shard is tried, and if a shard fails, the tables made before it stay.
Status CreateWeekTable(const std::string& op, const std::string& prefix, int64_t day_offset,
                       std::string (*make_sql)(const std::string&, int64_t)) {
  auto& f = env::RunTimeCmdFlag;
  if (!f.EnableSplitTable) return Status();
  // Taken once, so the default database and the shards get the same week even if the clock passes
  // a week's end during the loop.
  std::string suffix = utils::IsoWeekSuffix(utils::Now() + std::chrono::hours(24 * day_offset));
  std::string table = prefix + suffix;
  std::string sql = make_sql(suffix, f.PartitionCount);

  auto config = ParseMysqlDsn(DefaultMysqlDsn());
  Status st = config.ok() ? ExecOn(*config, sql) : config.status();
  if (!st.ok()) {
    log::Error(op, "=> Open default db ", table, " error:", st.message());
    return st;
  }
  log::Info(op, "=> default db ", table, " success");
  for (auto& shard : GetAllShardingDSN()) {
    // The walk ends at the first entry with an empty DSN; entries after it are not visited.
    if (shard.DSN.empty()) break;
    auto sc = ParseMysqlDsn(shard.DSN);
    st = sc.ok() ? ExecOn(*sc, sql) : sc.status();
    if (!st.ok()) {
      log::Error(op, "=> Open ", shard.Name, " db ", table, " error:", st.message());
      return st;
    }
  }
  return Status();
}

}  // namespace

// The suffix is pasted into the name as given: "20245" makes `execution_20245`. The primary key
// takes in `user` for the sake of partitioning, so `uid` has a plain index and the table itself
// does not refuse a duplicate uid.
std::string WeekExecutionTableSql(const std::string& suffix, int64_t partition_count) {
  return "CREATE TABLE IF NOT EXISTS `execution_" + suffix +
         "` (\n"
         "  `id` int(10) unsigned NOT NULL AUTO_INCREMENT COMMENT 'row id',\n"
         "  `uid` varchar(32) NOT NULL DEFAULT '' COMMENT 'snowflake id of the execution',\n"
         "  `p_uid` varchar(32) NOT NULL DEFAULT '' COMMENT 'uid of the parent execution',\n"
         "  `workflow_id` int(10) unsigned NOT NULL DEFAULT '0' COMMENT 'workflow id',\n"
         "  `name` varchar(200) NOT NULL DEFAULT '' COMMENT 'workflow name',\n"
         "  `mode` varchar(10) NOT NULL DEFAULT '' COMMENT 'trigger or test',\n"
         "  `user` varchar(100) NOT NULL DEFAULT '' COMMENT 'owner of the workflow',\n"
         "  `executor` varchar(100) NOT NULL DEFAULT '' COMMENT 'user who runs it',\n"
         "  `status` varchar(10) NOT NULL DEFAULT 'todo' COMMENT 'execution status',\n"
         "  `execute_ip` varchar(15) NOT NULL DEFAULT '' COMMENT 'address of the node that runs it',\n"
         "  `trigger_data` mediumtext CHARACTER SET utf8mb4 COMMENT 'trigger data',\n"
         "  `trigger_app` varchar(255) NOT NULL DEFAULT '' COMMENT 'template of the starting node',\n"
         "  `start_at` char(64) NOT NULL DEFAULT '' COMMENT 'start time',\n"
         "  `end_at` char(64) NOT NULL DEFAULT '' COMMENT 'end time',\n"
         "  `ip_country` varchar(255) NOT NULL DEFAULT '' COMMENT 'caller country',\n"
         "  `ip_province` varchar(255) NOT NULL DEFAULT '' COMMENT 'caller province',\n"
         "  `start_app_inst_id` varchar(100) NOT NULL DEFAULT '' COMMENT 'start node id',\n"
         "  `end_app_inst_id` varchar(100) NOT NULL DEFAULT '' COMMENT 'end node id',\n"
         "  `engine` varchar(100) NOT NULL DEFAULT 'default' COMMENT 'engine name',\n"
         "  `apps` mediumtext CHARACTER SET utf8mb4 COMMENT 'workflow definition with node runtimes',\n"
         "  `workflow_output` text CHARACTER SET utf8mb4 COMMENT 'output of the execution',\n"
         "  `create_at` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP COMMENT 'creation time',\n"
         "  `update_at` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP "
         "COMMENT 'last change',\n"
         "  PRIMARY KEY (`id`,`user`),\n"
         "  KEY `workflow_id` (`workflow_id`),\n"
         "  KEY `executor` (`executor`),\n"
         "  KEY `status` (`status`),\n"
         "  KEY `mode` (`mode`),\n"
         "  KEY `execute_ip` (`execute_ip`),\n"
         "  KEY `ip_country` (`ip_country`),\n"
         "  KEY `ip_province` (`ip_province`),\n"
         "  KEY `trigger_app` (`trigger_app`),\n"
         "  KEY `create_at` (`create_at`),\n"
         "  KEY `uid` (`uid`),\n"
         "  KEY `user_workflow_id` (`user`,`workflow_id`),\n"
         "  KEY `user_status` (`user`,`status`),\n"
         "  KEY `user_workflow_id_status` (`user`,`workflow_id`,`status`)\n"
         ")" +
         std::string(kTableOptions) + " COMMENT='executions of one week'" + Partition(partition_count);
}

// The key `uniq` allows one row per user, execution, node, `index` and `loop_index`; a repeated
// run of a node needs a new value in one of the last two, or its insert is refused as a duplicate.
std::string WeekAppInstTableSql(const std::string& suffix, int64_t partition_count) {
  return "CREATE TABLE IF NOT EXISTS `app_inst_" + suffix +
         "` (\n"
         "  `id` int(10) unsigned NOT NULL AUTO_INCREMENT COMMENT 'row id',\n"
         "  `uid` varchar(32) NOT NULL DEFAULT '' COMMENT 'globally unique id',\n"
         "  `user` varchar(100) NOT NULL DEFAULT '' COMMENT 'owner',\n"
         "  `workflow_id` int(11) NOT NULL DEFAULT '-1' COMMENT 'workflow id',\n"
         "  `execution_uid` varchar(32) NOT NULL DEFAULT '' COMMENT 'uid of the execution',\n"
         "  `index` int(11) NOT NULL DEFAULT '0' COMMENT 'index of the run',\n"
         "  `loop_index` int(11) NOT NULL DEFAULT '0' COMMENT 'position inside the loop',\n"
         "  `node_id` varchar(100) NOT NULL DEFAULT '' COMMENT 'node id on the canvas',\n"
         "  `name` varchar(200) NOT NULL DEFAULT '' COMMENT 'node name',\n"
         "  `desc` varchar(500) NOT NULL DEFAULT '' COMMENT 'node description',\n"
         "  `event_gateway_instid` varchar(50) NOT NULL DEFAULT '' COMMENT 'related event gateway',\n"
         "  `template` varchar(100) NOT NULL DEFAULT 'task' COMMENT 'node template',\n"
         "  `trigger_token` varchar(50) NOT NULL DEFAULT '' COMMENT 'trigger token',\n"
         "  `trigger_data` mediumtext CHARACTER SET utf8mb4 COMMENT 'trigger data',\n"
         "  `apps` mediumtext COMMENT 'node description with its parameters',\n"
         "  `status` varchar(32) NOT NULL DEFAULT '' COMMENT 'status',\n"
         "  `execute_ip` varchar(32) DEFAULT NULL COMMENT 'address of the node that ran it',\n"
         "  `cost` int(11) NOT NULL DEFAULT '0' COMMENT 'run time in milliseconds',\n"
         "  `create_at` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP COMMENT 'creation time',\n"
         "  `update_at` timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP "
         "COMMENT 'last change',\n"
         "  PRIMARY KEY (`id`,`user`),\n"
         "  UNIQUE KEY `uniq` (`user`,`execution_uid`,`node_id`,`index`,`loop_index`),\n"
         "  KEY `workflow_id` (`workflow_id`)\n"
         ")" +
         std::string(kTableOptions) + " COMMENT='node instances of one week'" +
         Partition(partition_count);
}

Status AddWeekExecutionIndexes(Database& db) {
  if (!env::RunTimeCmdFlag.EnableSplitTable || db.dialect() != Dialect::kMysql) return Status();
  // The escaped underscore matches only itself. Unescaped, it would stand for any character, and a
  // table named `executions` would match as well.
  auto tables = db.Query("SHOW TABLES LIKE 'execution\\_%'");
  if (!tables.ok()) return tables.status();
  auto s = db.Borrow();
  if (!s.ok()) return s.status();
  for (const auto& t : *tables) {
    // The model carries just the table's name and these three indexes, with an empty list before
    // them. Their names and column order repeat those in WeekExecutionTableSql, so a change to one
    // belongs in the other. The first error stops the loop and leaves the remaining tables
    // untouched.
    Model m(t[0].Text(), {},
            {Index{"user_workflow_id", {"user", "workflow_id"}},
             Index{"user_status", {"user", "status"}},
             Index{"user_workflow_id_status", {"user", "workflow_id", "status"}}});
    if (Status st = AddMissingMysqlIndexes(*s, m); !st.ok()) return st;
  }
  return Status();
}

Status CreateWeekExecutionTable(int64_t dayOffset) {
  return CreateWeekTable("CreateWeekExecutionTable", "execution_", dayOffset, WeekExecutionTableSql);
}

Status CreateWeekAppInstTable(int64_t dayOffset) {
  return CreateWeekTable("CreateWeekAppInstTable", "app_inst_", dayOffset, WeekAppInstTableSql);
}

// Seven consecutive days touch at most two ISO weeks, so most of these calls find their table
// already there. Run on a Wednesday, offsets 0 to 4 reach Sunday in the current week, and 5 and 6
// fall in the next.
Status CreateComingWeekTables() {
  Status first;
  for (int64_t d = 0; d <= 6; ++d) {
    Status a = CreateWeekExecutionTable(d);
    Status b = CreateWeekAppInstTable(d);
    // A failure does not stop the later days or the other table; only the earliest error is kept
    // for the caller. If both tables fail on the same day, the execution table's error is the one
    // returned.
    if (first.ok()) first = !a.ok() ? a : b;
  }
  return first;
}

}  // namespace vireon::storage
