/*
 * Maps the slot and run-log tables of daemon processes to structs and back through the default
 * database. Slot reads share QuerySlots, so a slot has the same shape whichever filter found it. A
 * stop travels through the table: MarkDaemonStop writes the command into the row, and the slot's
 * next GetDaemonCmdAndHeartbeat takes it out and answers it. Whether a slot counts as running is
 * judged from the row alone, by its address, its command and the age of its heartbeat. Times that
 * are written or compared pass through StoredTime, so they agree with what the database holds.
 */
#include "models/daemon.h"

#include <chrono>

#include "base/app_params.h"
#include "models/db_util.h"
#include "storage/model.h"
#include "utils/json.h"
#include "utils/logger.h"
#include "utils/time_source.h"

namespace vireon::models {

using storage::Param;
using storage::Row;
using storage::Session;

namespace {

// The initialisation is positional and must follow the field order of DaemonSlot. Eight of the ten
// fields are strings, so a swapped pair would still compile.
DaemonSlot SlotFromRow(const Row& r) {
  return {r.Int("id"),          r.Int("workflow_id"), r.Text("name"),
          r.Text("pid"),        r.Text("filename"),   r.Text("execute_ip"),
          r.Text("last_heartbeat_time"), r.Text("cmd"), r.Text("create_at"),
          r.Text("update_at")};
}

// Positional as well, but ExecutionUid comes before WorkflowId here, as in the struct.
DaemonRunLog RunLogFromRow(const Row& r) {
  return {r.Int("id"),        r.Text("execution_uid"), r.Int("workflow_id"), r.Text("pid"),
          r.Text("filename"), r.Text("output"),        r.Text("error"),       r.Text("status"),
          r.Text("execute_ip"), r.Text("create_at"),   r.Text("update_at")};
}

// Writes use this text instead of an SQL time function, so that stored heartbeats compare
// correctly with the bounds built in RunningWhere and HeartbeatOlderThan.
std::string StoredNowText(const storage::Database& db) { return StoredTime(db, utils::Now()); }

// No matching row is a success with an empty vector; an error means that the database was not
// registered or the query failed. GetDaemon relies on that difference.
Result<std::vector<DaemonSlot>> QuerySlots(const std::string& sql, const std::vector<Param>& args) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto rows = (*db)->Query(sql, args);
  if (!rows.ok()) return rows.status();
  std::vector<DaemonSlot> out;
  for (const auto& r : *rows) out.push_back(SlotFromRow(r));
  return out;
}

// column is spliced into the SQL text and must be a fixed column name from the caller; only value
// and the time bound are bound as parameters, in that order.
std::vector<DaemonSlot> RunningWhere(const std::string& column, const Param& value) {
  auto db = DefaultDb();
  if (!db.ok()) return {};
  // With the window of 120 seconds and a time of 12:05:00 the bound is 12:03:00: a heartbeat at
  // 12:03:00 still counts, one at 12:02:59 does not.
  const std::string bound =
      StoredTime(**db, utils::Now() - std::chrono::seconds(kHeartbeatWindowSeconds));
  // An empty execute_ip is the state ResetDaemonId leaves, so such a slot is not listed. A slot
  // marked to stop drops out at once, however fresh its heartbeat.
  auto rows = QuerySlots("select * from daemon where " + column +
                             "=? and execute_ip<>'' and cmd='' and last_heartbeat_time>=? order by id",
                         {value, bound});
  return rows.ok() ? *rows : std::vector<DaemonSlot>{};
}

}  // namespace

// The mappers and the SQL texts below name these columns, so a renamed column has to change in all
// of those places.
Status RegisterDaemonModels() {
  using namespace storage;
  const Column id = BigInt("id").AutoIncrement();
  std::vector<Model> models{
      Model("daemon",
            {id, BigInt("workflow_id").Default("0"), Varchar("name", 200).Default(""),
             Varchar("pid", 20).Default(""), Varchar("filename", 255).Default(""),
             Varchar("execute_ip", 32).Default(""), Timestamp("last_heartbeat_time").AutoNowAdd(),
             Varchar("cmd", 10).Default(""), Timestamp("create_at").AutoNowAdd(),
             Timestamp("update_at").AutoNow()},
            {Key({"workflow_id"})}),
      Model("daemon_run_log",
            {id, Varchar("execution_uid", 32).Default(""), BigInt("workflow_id").Default("0"),
             Varchar("pid", 20).Default(""), Varchar("filename", 255).Default(""),
             MediumText("output"), MediumText("error"), Varchar("status", 32).Default(""),
             Varchar("execute_ip", 32).Default(""), Timestamp("create_at").AutoNowAdd(),
             Timestamp("update_at").AutoNow()},
            {Key({"execution_uid"}), Key({"workflow_id"}), Key({"pid"})}),
  };
  // Registration ends at the first failure, so daemon_run_log is not registered when daemon fails.
  for (auto& m : models)
    if (auto st = RegisterModel(std::move(m)); !st.ok()) return st;
  return {};
}

// Each key is taken from the last node that has it, independently of the others. If one node sets
// language and code and a later one only code, the result joins the first language with the second
// code. A graph without these keys gives a count of 0 and empty texts, not an error.
Result<DaemonConfig> GetDaemonConfig(int64_t workflow_id) {
  auto w = GetWorkflowById(workflow_id);
  if (!w.ok()) return w.status();
  base::WorkflowData graph;
  if (Status st = json::Unmarshal(w->Apps, &graph); !st.ok()) return st;
  DaemonConfig c;
  for (const auto& app : graph.apps) {
    const auto& p = app.parameters;
    if (!p.is_object()) continue;
    if (p.contains("language")) c.language = base::PlainValue(p["language"]);
    if (p.contains("code")) c.code = base::PlainValue(p["code"]);
    if (p.contains("process_count")) c.count = base::ParamInt(p, "process_count");
  }
  return c;
}

// Ids are auto-incremented, so descending id stands for newest first.
Result<std::vector<DaemonSlot>> GetDaemonSlots(int64_t workflow_id) {
  return QuerySlots("select * from daemon where workflow_id=? order by id desc", {workflow_id});
}

std::vector<int64_t> InsertDaemonSlots(int64_t workflow_id, const std::string& name,
                                       const std::string& execute_ip, int64_t n) {
  std::vector<int64_t> ids;
  auto db = DefaultDb();
  if (!db.ok()) return ids;
  // Taken once, so the slots of one call share their times. The heartbeat starts at now, which
  // lets a placed slot count as running before its process has reported.
  const std::string now = StoredNowText(**db);
  (void)InTransaction([&](Session& s) -> Status {
    // InTransaction may run the body again after a deadlock, so ids gathered by an undone attempt
    // are thrown away first.
    ids.clear();
    for (int64_t i = 0; i < n; ++i) {
      auto r = s.Exec(
          "insert into daemon (workflow_id, name, execute_ip, last_heartbeat_time, create_at, update_at) "
          "values (?,?,?,?,?,?)",
          {workflow_id, name, execute_ip, now, now, now});
      const int64_t id = r.ok() ? r->last_insert_id : 0;
      log::Warn("create new daemon workflow:", workflow_id, " id:", id, " ",
                r.ok() ? std::string("<nil>") : r.status().message());
      // A failed insert adds no id and does not end the loop: asking for 3 slots when the second
      // insert fails answers two ids. Callers should go by the list, not by n.
      if (r.ok()) ids.push_back(id);
    }
    return {};
  });
  return ids;
}

// Deleting an id that has no row is not an error in SQL, so success does not prove that the slot
// existed.
Status DeleteDaemon(int64_t id) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  return (*db)->Exec("delete from daemon where id=?", {id}).status();
}

Result<DaemonSlot> GetDaemon(int64_t id) {
  auto rows = QuerySlots("select * from daemon where id=?", {id});
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return Status::NotFound("no daemon row " + std::to_string(id));
  return rows->front();
}

// Writes the caller's whole copy, Cmd included: a copy read before MarkDaemonStop and saved after
// it puts the older cmd back. The time fields of row are ignored.
Status UpdateDaemon(const DaemonSlot& row) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  const std::string now = StoredNowText(**db);
  return (*db)
      ->Exec("update daemon set workflow_id=?, name=?, pid=?, filename=?, execute_ip=?, "
             "last_heartbeat_time=?, cmd=?, update_at=? where id=?",
             {row.WorkflowId, row.Name, row.Pid, row.Filename, row.ExecuteIp, now, row.Cmd, now, row.Id})
      .status();
}

// Keeps the row and its workflow but takes the slot off its node. The heartbeat stays as it was.
Status ResetDaemonId(int64_t id) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  return (*db)->Exec("update daemon set execute_ip='', pid='', filename='', cmd='' where id=?", {id}).status();
}

// Only records the request; it reaches the process side when GetDaemonCmdAndHeartbeat is next
// called for this slot.
Status MarkDaemonStop(int64_t id) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  return (*db)->Exec("update daemon set cmd=? where id=?", {std::string("stop"), id}).status();
}

Status MarkDaemonStopByWorkflowId(int64_t workflow_id) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  return (*db)->Exec("update daemon set cmd=? where workflow_id=?", {std::string("stop"), workflow_id}).status();
}

// Reading consumes the command: the row then has an empty cmd and a fresh heartbeat, and a later
// call will not answer the same stop again. The caller must act on the answer it gets.
Result<std::string> GetDaemonCmdAndHeartbeat(int64_t id) {
  std::string cmd;
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  const std::string now = StoredNowText(**db);
  Status st = InTransaction([&](Session& s) -> Status {
    cmd.clear();
    auto r = s.QueryRow("select cmd from daemon where id=?", {id});
    if (r.ok()) cmd = r->Text("cmd");
    // The clearing update runs only when a command was found, so an ordinary heartbeat costs one
    // read and one write.
    if (!cmd.empty())
      if (auto up = s.Exec("update daemon set cmd='' where id=?", {id}); !up.ok()) return up.status();
    return s.Exec("update daemon set last_heartbeat_time=? where id=?", {now, id}).status();
  });
  if (!st.ok()) return st;
  return cmd;
}

Result<std::vector<Workflow>> GetDaemonWorkflowList(const std::string& user) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto rows = (*db)->Query(
      "select * from workflow where user=? and trigger_app='daemon' order by enabled desc, id desc", {user});
  if (!rows.ok()) return rows.status();
  std::vector<Workflow> out;
  for (const auto& r : *rows) out.push_back(WorkflowFromRow(r));
  return out;
}

std::vector<DaemonSlot> GetRunningDaemonList(int64_t workflow_id) { return RunningWhere("workflow_id", workflow_id); }
std::vector<DaemonSlot> GetRunningDaemonListByIp(const std::string& ip) { return RunningWhere("execute_ip", ip); }

// Neither the heartbeat nor cmd is filtered, so slots that stopped reporting or carry a stop are
// listed too, unlike in RunningWhere.
Result<std::vector<DaemonSlot>> GetEnabledLocalDaemonList(const std::string& ip) {
  return QuerySlots("select * from daemon where execute_ip=? order by id", {ip});
}

bool HeartbeatOlderThan(const std::string& stored, int64_t seconds) {
  // Without a database there is no bound to compare with, and the slot is not reported as stale.
  auto db = DefaultDb();
  if (!db.ok()) return false;
  // For 120 seconds at 12:05:00 the bound is 12:03:00: "12:02:59.9" is cut to 12:02:59 and is
  // older, while 12:03:00 is not. An empty stored text sorts before the bound and counts as older.
  const std::string bound = StoredTime(**db, utils::Now() - std::chrono::seconds(seconds));
  // Both texts are "YYYY-MM-DD hh:mm:ss" in the database's zone; a fraction is ignored.
  return stored.substr(0, 19) < bound;
}

// Id, CreateAt and UpdateAt of row are ignored; the id answered is what the later reads and
// updates need.
Result<int64_t> AddDaemonRunLog(const DaemonRunLog& row) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  const std::string now = StoredNowText(**db);
  auto r = (*db)->Exec(
      "insert into daemon_run_log (execution_uid, workflow_id, pid, filename, output, error, status, "
      "execute_ip, create_at, update_at) values (?,?,?,?,?,?,?,?,?,?)",
      {row.ExecutionUid, row.WorkflowId, row.Pid, row.Filename, row.Output, row.Error, row.Status,
       row.ExecuteIp, now, now});
  if (!r.ok()) return r.status();
  return r->last_insert_id;
}

Result<DaemonRunLog> GetDaemonRunLog(int64_t id) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto r = (*db)->QueryRow("select * from daemon_run_log where id=?", {id});
  if (!r.ok()) return r.status();
  return RunLogFromRow(*r);
}

// Replaces the columns from the caller's copy, so Output and Error must hold the full text, not an
// addition. create_at is left alone.
void UpdateDaemonRunLog(const DaemonRunLog& row) {
  auto db = DefaultDb();
  if (!db.ok()) return;
  auto r = (*db)->Exec(
      "update daemon_run_log set execution_uid=?, workflow_id=?, pid=?, filename=?, output=?, error=?, "
      "status=?, execute_ip=?, update_at=? where id=?",
      {row.ExecutionUid, row.WorkflowId, row.Pid, row.Filename, row.Output, row.Error, row.Status,
       row.ExecuteIp, StoredNowText(**db), row.Id});
  if (!r.ok()) log::Debug("UpdateDaemonRunLog ", row.Id, " error:", r.status());
}

Status UpdateDaemonRunLogFilename(int64_t id, const std::string& filename) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  return (*db)->Exec("update daemon_run_log set filename=? where id=?", {filename, id}).status();
}

Status DeleteDaemonRunLog(int64_t id) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  return (*db)->Exec("delete from daemon_run_log where id=?", {id}).status();
}

int64_t GetDaemonRunCount(const std::string& status, const std::string& ip, const std::string& execution_uid) {
  auto db = DefaultDb();
  if (!db.ok()) return 0;
  // The alias gives the count a column name that Int can look up.
  auto r = (*db)->QueryRow(
      "select count(*) as cnt from daemon_run_log where status=? and execute_ip=? and execution_uid=?",
      {status, ip, execution_uid});
  return r.ok() ? r->Int("cnt") : 0;
}

}  // namespace vireon::models
