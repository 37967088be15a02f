/*
 * Stores customer-service messages and answers questions about them from the same table. A message
 * is inserted once by AddWeiXinWorkMsg, whose returned id lets SetWeiXinWorkMsgExecution attach
 * the run later. IsDuplicateWeiXinWorkMsg tells a repeated message from a real failure by the
 * error text, so the two functions must agree on wording. The count functions share one helper
 * that turns failures into 0.
 */
#include "models/weixin_work_msg.h"

#include "models/db_util.h"
#include "storage/model.h"
#include "utils/logger.h"

namespace vireon::models {

namespace {

// The statement must name its result cnt. A failed query is logged under fn, while an unavailable
// database gives 0 without a log line.
int64_t WorkMsgCountOrZero(const char* fn, const std::string& sql,
                           const std::vector<storage::Param>& args) {
  auto db = DefaultDb();
  if (!db.ok()) return 0;
  auto r = (*db)->QueryRow(sql, args);
  if (!r.ok()) {
    log::Error(fn, "=>", r.status());
    return 0;
  }
  return r->Int("cnt");
}

}  // namespace

Status RegisterWeiXinWorkMsgModels() {
  using namespace storage;
  return RegisterModel(Model(
      "weixin_work_msg",
      {BigInt("id").AutoIncrement(), Varchar("execution_uid", 32).Default(""),
       Varchar("msgid", 128).Default(""), Int("send_time").Default("0"), Int("origin").Default("0"),
       Varchar("external_userid", 128).Default(""), Varchar("open_kfid", 128).Default(""),
       Varchar("servicer_userid", 128).Default(""), Varchar("next_cursor", 255).Default(""),
       Varchar("msgtype", 128).Default(""), MediumText("msg").Null(),
       Timestamp("create_at").AutoNowAdd(), Timestamp("update_at").AutoNow()},
      {UniqueKey("weixin_work_msg_uniq", {"open_kfid", "msgid"}), Key({"execution_uid"}),
       Key({"msgid"}), Key({"origin"}), Key({"external_userid"}), Key({"servicer_userid"}),
       Key({"create_at"})}));
}

Result<int64_t> AddWeiXinWorkMsg(const WeiXinWorkMsg& m) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  // Checked first as well as by the unique key: SQLite builds that key apart from the table.
  auto found =
      (*db)->QueryRow("SELECT id FROM weixin_work_msg WHERE open_kfid=? AND msgid=? LIMIT 1",
                      {m.OpenKfId, m.MsgId});
  if (found.ok()) return Status::Error("duplicate weixin work msg:" + m.MsgId);
  // Only a not-found answer lets the insert go ahead; another lookup error is returned as it is,
  // so it is not mistaken for a new message.
  if (!found.status().IsNotFound()) return found.status();
  auto r = (*db)->Exec(
      "INSERT INTO weixin_work_msg (execution_uid, msgid, send_time, origin, external_userid, "
      "open_kfid, "
      "servicer_userid, next_cursor, msgtype, msg) VALUES (?,?,?,?,?,?,?,?,?,?)",
      {m.ExecutionUid, m.MsgId, m.SendTime, m.Origin, m.ExternalUserId, m.OpenKfId,
       m.ServicerUserId, m.NextCursor, m.MsgType, m.Msg});
  if (!r.ok()) return r.status();
  return r->last_insert_id;
}

// Matches the prefix AddWeiXinWorkMsg writes, and the unique-key errors of SQLite ("UNIQUE
// constraint failed") and MySQL ("Duplicate entry"). The latter two arise when two callers both
// pass the lookup before either inserts.
bool IsDuplicateWeiXinWorkMsg(const Status& s) {
  const std::string& m = s.message();
  return m.starts_with("duplicate weixin work msg:") || m.find("UNIQUE") != std::string::npos ||
         m.find("Duplicate entry") != std::string::npos;
}

Status SetWeiXinWorkMsgExecution(int64_t id, const std::string& execution_uid) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  return (*db)
      ->Exec("update weixin_work_msg set execution_uid=? where id=?", {execution_uid, id})
      .status();
}

// Newest means the highest id, the row inserted last, whatever its send_time.
Result<std::string> GetNextCursor(const std::string& open_kfid) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto r = (*db)->QueryRow(
      "select next_cursor from weixin_work_msg where open_kfid=? order by id desc limit 1",
      {open_kfid});
  if (!r.ok()) return r.status();
  return r->Text("next_cursor");
}

// If enabled chatbots of several workflows share the bot id, the lowest workflow id wins. The
// enabled flag tested is the chatbot's, not the workflow's.
Result<Workflow> GetWorkflowByBotId(const std::string& bot_id) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto r = (*db)->QueryRow(
      "select * from workflow where id in (select workflow_id from chatbot where enabled=1 and "
      "bot_id=?) "
      "order by id limit 1",
      {bot_id});
  if (!r.ok()) return r.status();
  return WorkflowFromRow(*r);
}

int64_t GetWxKeFuTotalUserCount(const std::string& open_kfid) {
  return WorkMsgCountOrZero(
      "GetWxKeFuTotalUserCount",
      "select count(distinct external_userid) as cnt from weixin_work_msg where open_kfid=?",
      {open_kfid});
}

int64_t GetWxKeFuActiveUserCount(const std::string& open_kfid, const std::string& start,
                                 const std::string& end) {
  return WorkMsgCountOrZero(
      "GetWxKeFuActiveUserCount",
      "select count(distinct external_userid) as cnt from weixin_work_msg where open_kfid=? and "
      "create_at>=? and create_at<=?",
      {open_kfid, start, end});
}

// The inner query has no open_kfid condition, so a customer who wrote to another account before
// start is not new here. start is bound twice: as the lower bound of the range and as the cut-off
// for earlier messages.
int64_t GetWxKeFuNewUserCount(const std::string& open_kfid, const std::string& start,
                              const std::string& end) {
  return WorkMsgCountOrZero(
      "GetWxKeFuNewUserCount",
      "select count(distinct external_userid) as cnt from weixin_work_msg where open_kfid=? and "
      "create_at>=? and create_at<=? and external_userid not in (select distinct external_userid "
      "from weixin_work_msg where create_at<?)",
      {open_kfid, start, end, start});
}

// Counts rows rather than customers, whatever their origin. The range applies to create_at, the
// time of storing, not to send_time.
int64_t GetWxKeFuReceivedMsgCount(const std::string& open_kfid, const std::string& start,
                                  const std::string& end) {
  return WorkMsgCountOrZero("GetWxKeFuReceivedMsgCount",
                            "select count(*) as cnt from weixin_work_msg where open_kfid=? and "
                            "create_at>=? and create_at<=?",
                            {open_kfid, start, end});
}

}  // namespace vireon::models
