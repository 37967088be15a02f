/*
 * Holds node instances back until a due time and hands them to the run queue, and keeps MD5 marks
 * of data a workflow has already seen. A delay is either a table row or a member of a Redis sorted
 * set scored by its due time. Both release paths go the same way: find one due entry, claim it by
 * deleting it, then push its element to kAppInstQueue. The delete comes before the push because
 * its count decides which process may push. Cancelling a node's delays covers both stores,
 * depending on engine and Redis.
 */
#include "models/delay.h"

#include "global/execution_log.h"
#include "models/app_inst.h"
#include "models/db_util.h"
#include "models/exec_sql.h"
#include "models/run_repair.h"
#include "storage/database.h"
#include "storage/model.h"
#include "utils/crypto.h"
#include "utils/logger.h"
#include "utils/queue.h"
#include "utils/redis_pool.h"
#include "utils/vocabulary.h"

namespace vireon::models {

namespace {

// Reads columns by name from a "select *", so the names here must match those registered in
// RegisterDelayModels.
DelayAppinstQueue DelayFromRow(const storage::Row& r) {
  DelayAppinstQueue d;
  d.Id = r.Int("id");
  d.Index = r.Int("index");
  d.LoopIndex = r.Int("loop_index");
  d.Engine = r.Text("engine");
  d.ExecutionUid = r.Text("execution_uid");
  d.WorkflowId = r.Int("workflow_id");
  d.WorkflowUser = r.Text("workflow_user");
  d.AppInstId = r.Text("app_inst_id");
  d.Name = r.Text("name");
  d.Ts = r.Int("ts");
  d.CreateAt = r.Text("create_at");
  return d;
}

}  // namespace

// Answers the new row's id; d.Id is ignored because the database assigns it. An empty CreateAt
// becomes the current local time.
Result<int64_t> AddDelayAppinstQueue(const DelayAppinstQueue& d) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto r = (*db)->Exec(
      "insert into delay_appinst_queue (`index`,loop_index,engine,execution_uid,workflow_id,"
      "workflow_user,app_inst_id,name,ts,create_at) values(?,?,?,?,?,?,?,?,?,?)",
      {d.Index, d.LoopIndex, d.Engine, d.ExecutionUid, d.WorkflowId, d.WorkflowUser, d.AppInstId,
       d.Name, d.Ts, d.CreateAt.empty() ? detail::NowText() : d.CreateAt});
  if (!r.ok()) return r.status();
  return r->last_insert_id;
}

// Only reads: the row stays until a caller deletes it, so two processes may get the same one. The
// query sets no order, so which of several due rows comes back is up to the database.
Result<DelayAppinstQueue> GetExpiredDelayAppinst(int64_t now_unix) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto row = (*db)->QueryRow("select * from delay_appinst_queue where ts <=?", {now_unix});
  if (!row.ok()) return row.status();
  return DelayFromRow(*row);
}

// Succeeds also when no row has the id; the status alone doesn't tell whether something was
// deleted.
Status DeleteDelayAppInstQueue(int64_t id) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  return (*db)->Exec("delete from delay_appinst_queue where id=?", {id}).status();
}

// The condition leaves out index and loop_index, so one call can remove several rows of a node
// that was delayed more than once.
Result<int64_t> DeleteDelayAppInst(const std::string& execution_uid, const std::string& node_id) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto r = (*db)->Exec("delete from delay_appinst_queue where execution_uid=? and app_inst_id=?",
                       {execution_uid, node_id});
  if (!r.ok()) return r.status();
  return r->affected_rows;
}

// With the fast engine, 2 matching rows and 1 matching member give 3. Redis failures are only
// logged or end the work early; the returned status speaks for the row delete alone.
std::pair<int64_t, Status> DeleteAllDelayZSet(std::string_view engine, int64_t /*workflow_id*/,
                                              const std::string& execution_uid,
                                              const std::string& node_id) {
  int64_t removed = 0;
  Status first;
  auto pool = utils::RdsPool();
  // For another engine with Redis in use the table is left alone and only the sorted set is
  // searched.
  if (detail::IsFast(engine) || !pool) {
    auto n = DeleteDelayAppInst(execution_uid, node_id);
    removed = n.ok() ? *n : 0;
    first = n.status();
    global::WorkflowWarn(execution_uid, "DeleteAllDelayZSet=> appInstId:" + node_id +
                                            ", affected:" + std::to_string(removed) + " " +
                                            first.message());
  }
  if (!pool) return {removed, first};
  auto h = pool->Borrow();
  if (!h.ok()) {
    log::Error("DeleteAllDelayZSet=>get redis client error", h.status());
    return {removed, first};
  }
  // Every pending member that names this node of this execution, whatever its indexes.
  auto all = h.Command({"ZRANGE", kDelayZSet, "0", "-1"});
  if (!all.ok()) return {removed, first};
  for (const auto& m : all->elements) {
    auto e = ParseAppInstElement(m.str);
    // The set is shared by all runs, so a member that can't be parsed or belongs to another run or
    // node must stay.
    if (!e.ok() || e->ExecutionUid != execution_uid || e->NodeId != node_id) continue;
    auto r = h.Command({"ZREM", kDelayZSet, m.str});
    if (!r.ok()) {
      log::Error("ZREM delay zset member:" + m.str + ", error:" + r.status().message());
      // Leaves the loop but keeps the count of members already removed.
      break;
    }
    log::Warn("ZREM delay zset member:" + m.str + "  success, nums:" + std::to_string(r->integer));
    // ZREM answers 0 for a member that went away after the ZRANGE, so it isn't counted.
    removed += r->integer;
  }
  return {removed, first};
}

// A false answer means a due row was lost to another process, not that none is left.
Result<bool> ReleaseExpiredDelayAppInst(int64_t now_unix) {
  auto d = GetExpiredDelayAppinst(now_unix);
  if (!d.ok()) return d.status();
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto r = (*db)->Exec("delete from delay_appinst_queue where id=?", {d->Id});
  if (!r.ok()) return r.status();
  // If two processes both read row 7, both deletes run, but one reports 1 affected row and the
  // other 0; only the first goes on to push.
  if (r->affected_rows != 1) return false;  // another process took it
  std::string element = FormatAppInstElement(
      {d->WorkflowUser, d->ExecutionUid, d->AppInstId, d->Index, d->LoopIndex});
  // Any engine text other than the fast one is queued as standard.
  std::string_view engine = detail::IsFast(d->Engine) ? utils::kEngineFast : utils::kEngineStandard;
  if (Status st = utils::PushRunElement(element, kAppInstQueue, engine); !st.ok()) {
    // The row is already deleted here, so a failed push leaves nothing to retry from; the run is
    // noted before the error goes back.
    NoteUnstoredRun(d->WorkflowUser, d->ExecutionUid, engine, "release of its delayed node " + d->AppInstId + ": " + st.message());
    return st;
  }
  return true;
}

Result<bool> ReleaseExpiredDelayMember(int64_t now_unix) {
  auto pool = utils::RdsPool();
  if (!pool) return Status::Error("redis is not in use");
  auto h = pool->Borrow();
  if (!h.ok()) return h.status();
  std::string now = std::to_string(now_unix);
  // Latest due first: the one member with the greatest score not above now.
  auto due = h.Command({"ZREVRANGEBYSCORE", kDelayZSet, now, "-inf", "LIMIT", "0", "1"});
  if (!due.ok()) return due.status();
  if (due->elements.empty()) return Status::NotFound("no due delay");
  const std::string member = due->elements[0].str;
  auto rem = h.Command({"ZREM", kDelayZSet, member});
  if (!rem.ok()) return rem.status();
  // Redis runs commands one at a time, so of two processes removing the same member one gets 1 and
  // the other 0.
  if (rem->integer != 1) return false;  // another process took it
  // The member already has the queue's element format and is pushed unchanged.
  if (Status st = utils::PushRunElement(member, kAppInstQueue, utils::kEngineStandard); !st.ok()) {
    // Parsed only to name the run in the note; a member that can't be parsed still returns the
    // push error.
    if (auto e = ParseAppInstElement(member); e.ok()) {
      NoteUnstoredRun(e->User, e->ExecutionUid, utils::kEngineStandard,
                      "release of its delayed node " + e->NodeId + ": " + st.message());
    }
    return st;
  }
  return true;
}

// A database error also answers false, so the data then counts as new.
bool IsDuplicated(int64_t workflow_id, const std::string& data) {
  auto db = DefaultDb();
  if (!db.ok()) return false;
  auto row = (*db)->QueryRow(
      "select count(*) as cnt from de_duplicate_data where workflow_id=? and md5=?",
      {workflow_id, utils::MD5(data)});
  return row.ok() && row->Int("cnt") >= 1;
}

// Must hash the data exactly as IsDuplicated does. The md5 key isn't unique, so marking the same
// data twice stores two rows, which the ">= 1" test there accepts.
Status Add(int64_t workflow_id, const std::string& data) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  return (*db)
      ->Exec("insert into de_duplicate_data (workflow_id,md5,create_at) values(?,?,?)",
             {workflow_id, utils::MD5(data), detail::NowText()})
      .status();
}

Status RegisterDelayModels() {
  using namespace storage;  // NOLINT: the column helpers
  Status st = RegisterModel(Model(
      "delay_appinst_queue",
      {BigInt("id").AutoIncrement(), Int("index").Default("0"), Int("loop_index").Default("0"),
       Varchar("engine", 64).Default(""), Varchar("execution_uid", 32).Default(""),
       BigInt("workflow_id").Default("0"), Varchar("workflow_user", 100).Default(""),
       Varchar("app_inst_id", 32).Default(""), Varchar("name", 200).Default(""),
       BigInt("ts").Default("0"), Timestamp("create_at").AutoNowAdd()},
      {Key({"index"}), Key({"loop_index"}), Key({"engine"}), Key({"execution_uid"}),
       Key({"workflow_id"}), Key({"workflow_user"}), Key({"app_inst_id"}), Key({"name"})}));
  if (!st.ok()) return st;
  return RegisterModel(Model("de_duplicate_data",
                             {BigInt("id").AutoIncrement(), BigInt("workflow_id").Default("0"),
                              Char("md5", 32).Default(""), Timestamp("create_at").AutoNowAdd()},
                             {Key({"workflow_id"}), Key({"md5"})}));
}

}  // namespace vireon::models
