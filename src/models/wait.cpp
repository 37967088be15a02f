/*
 * Keeps the rows through which an execution waits for something outside itself: a pressed inline
 * keyboard button, a reply from a receiver, or a child execution. A button row is added first,
 * gets its chat message through SetInlineKeyboardMessage, and is closed by the first press, which
 * cancels its sibling buttons. A reply wait exists as long as its row does, so claiming or closing
 * it means deleting the row. Sub-execution rows link a position in the parent to the child's uid
 * and can be looked up from either side. Races are settled in the database, by conditional
 * statements, affected row counts and unique keys.
 */
#include "models/wait.h"

#include "models/db_util.h"
#include "models/exec_sql.h"
#include "storage/database.h"
#include "storage/model.h"
#include "utils/vocabulary.h"

namespace vireon::models {

namespace {

// Fields are set by column name, so the order of columns does not matter, but the query has to
// return all of them.
InlineKeyboardAppInst KeyboardFromRow(const storage::Row& r) {
  InlineKeyboardAppInst k;
  k.Id = r.Int("id");
  k.WorkflowId = r.Int("workflow_id");
  k.WorkflowUser = r.Text("workflow_user");
  k.ExecutionUid = r.Text("execution_uid");
  k.NodeId = r.Text("node_id");
  k.Index = r.Int("index");
  k.Status = r.Text("status");
  k.BtnName = r.Text("btn_name");
  k.BtnType = r.Text("btn_type");
  k.BtnKey = r.Text("btn_key");
  k.BtnValue = r.Text("btn_value");
  k.BotId = r.Text("bot_id");
  k.ChatId = r.Int("chat_id");
  k.MessageId = r.Int("message_id");
  k.CreateAt = r.Text("create_at");
  k.UpdateAt = r.Text("update_at");
  return k;
}

// The p_ columns describe the parent's side and the c_ columns the child's.
SubExecution SubFromRow(const storage::Row& r) {
  SubExecution s;
  s.Id = r.Int("id");
  s.PWorkflowId = r.Int("p_workflow_id");
  s.PUid = r.Text("p_uid");
  s.PName = r.Text("p_name");
  s.PIndex = r.Int("p_index");
  s.PLoopIndex = r.Int("p_loop_index");
  s.PNodeId = r.Text("p_node_id");
  s.CWorkflowId = r.Int("c_workflow_id");
  s.CUid = r.Text("c_uid");
  s.CStatus = r.Text("c_status");
  s.CreateAt = r.Text("create_at");
  s.UpdateAt = r.Text("update_at");
  return s;
}

}  // namespace

// Returns 0 on failure, so callers must check for it before using the id. The bot, chat and
// message ids of k are not inserted; SetInlineKeyboardMessage writes them later.
int64_t AddInlineKeyboardAppInst(const InlineKeyboardAppInst& k) {
  auto db = DefaultDb();
  if (!db.ok()) return 0;
  // Taken once, so both times of a new row are equal.
  std::string now = detail::NowText();
  auto r = (*db)->Exec(
      "insert into inline_keyboard_app_inst (workflow_id,workflow_user,execution_uid,node_id,"
      "`index`,status,btn_name,btn_type,btn_key,btn_value,create_at,update_at) "
      "values(?,?,?,?,?,?,?,?,?,?,?,?)",
      {k.WorkflowId, k.WorkflowUser, k.ExecutionUid, k.NodeId, k.Index,
       k.Status.empty() ? std::string(utils::kStatusTodo) : k.Status, k.BtnName, k.BtnType,
       k.BtnKey, k.BtnValue, now, now});
  return r.ok() ? r->last_insert_id : 0;
}

Result<InlineKeyboardAppInst> GetInlineKeyboardAppInst(int64_t id) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto row = (*db)->QueryRow("select * from inline_keyboard_app_inst where id=?", {id});
  if (!row.ok()) return row.status();
  return KeyboardFromRow(*row);
}

Status SetInlineKeyboardAppInstDone(int64_t id) {
  // Read first because the row supplies the execution uid, node id and index that identify the
  // sibling buttons.
  auto k = GetInlineKeyboardAppInst(id);
  if (!k.ok()) return k.status();
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  // The transaction belongs to this borrowed session, so both updates must go through s rather
  // than db. Otherwise the pressed button could be closed without its siblings being cancelled.
  auto s = (*db)->Borrow();
  if (!s.ok()) return s.status();
  auto tx = storage::Transaction::Begin(*s);
  if (!tx.ok()) return tx.status();
  const std::string now = detail::NowText();
  // Conditional: of two presses only the one that finds the row open closes it.
  auto r =
      s->Exec("update inline_keyboard_app_inst set status=?,update_at=? where id=? and status=?",
              {std::string(utils::kStatusDone), now, id, std::string(utils::kStatusTodo)});
  if (!r.ok()) return r.status();
  // Zero rows means the button is done, cancelled or gone. Returning here, before the second
  // update, keeps a late press from cancelling the button that won.
  if (r->affected_rows != 1) return Status::Error("inline keyboard already handled");
  // The condition on id spares the button just closed; the others of the group are cancelled
  // whatever their status was.
  auto c = s->Exec(
      "update inline_keyboard_app_inst set status=?,update_at=? where execution_uid=? "
      "and node_id=? and `index`=? and id!=?",
      {std::string(utils::kStatusCancel), now, k->ExecutionUid, k->NodeId, k->Index, id});
  if (!c.ok()) return c.status();
  return tx->Commit();
}

Status ReopenInlineKeyboardAppInst(int64_t id) {
  auto k = GetInlineKeyboardAppInst(id);
  if (!k.ok()) return k.status();
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  return (*db)
      ->Exec(
          "update inline_keyboard_app_inst set status=?,update_at=? where execution_uid=? and "
          "node_id=? "
          "and `index`=?",
          {std::string(utils::kStatusTodo), detail::NowText(), k->ExecutionUid, k->NodeId,
           k->Index})
      .status();
}

// All the buttons in ids get the same message. The updates are separate statements, so an error
// part way leaves the earlier ids updated; an id without a row is no error.
Status SetInlineKeyboardMessage(const std::vector<int64_t>& ids, const std::string& bot_id,
                                int64_t chat_id, int64_t message_id) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  for (int64_t id : ids) {
    auto r = (*db)->Exec(
        "update inline_keyboard_app_inst set bot_id=?,chat_id=?,message_id=? where id=?",
        {bot_id, chat_id, message_id, id});
    if (!r.ok()) return r.status();
  }
  return {};
}

// Allows one open wait per credential hash and receiver. The query gives the usual duplicate its
// own error text; if two callers pass it at the same time, the unique key makes the second insert
// fail with a database error.
Result<int64_t> AddWaitForReplyAppInst(const WaitForReplyAppInst& w) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto s = (*db)->Borrow();
  if (!s.ok()) return s.status();
  auto tx = storage::Transaction::Begin(*s);
  if (!tx.ok()) return tx.status();
  auto prev = s->Query(
      "select id from wait_for_reply_app_inst where cred_hash=? and receiver=? order by id desc",
      {w.CredHash, w.Receiver});
  if (!prev.ok()) return prev.status();
  // Nothing has been written at this point, so the commit merely ends the transaction and its
  // result does not matter.
  if (!prev->empty()) {
    (void)tx->Commit();
    return Status::Error(std::string(kPreviousReplyNotFinished));
  }
  std::string now = detail::NowText();
  auto r = s->Exec(
      "insert into wait_for_reply_app_inst (workflow_user,execution_uid,node_id,`index`,"
      "loop_index,cred_hash,receiver,reply,create_at,update_at) values(?,?,?,?,?,?,?,?,?,?)",
      {w.WorkflowUser, w.ExecutionUid, w.NodeId, w.Index, w.LoopIndex, w.CredHash, w.Receiver,
       w.Reply, now, now});
  if (!r.ok()) return r.status();
  // The id is handed out only after a successful commit, so a caller does not hold the id of a row
  // that was not kept.
  if (Status st = tx->Commit(); !st.ok()) return st;
  return r->last_insert_id;
}

// The unique key leaves at most one row for the pair. The row stays in place; its Id is what
// ClaimWaitForReplyAppInst takes.
Result<WaitForReplyAppInst> GetWaitForReplyAppInst(const std::string& cred_hash,
                                                   const std::string& receiver) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto row = (*db)->QueryRow(
      "select * from wait_for_reply_app_inst where cred_hash=? and receiver=? order by id desc "
      "limit 1",
      {cred_hash, receiver});
  if (!row.ok()) return row.status();
  WaitForReplyAppInst w;
  w.Id = row->Int("id");
  w.WorkflowUser = row->Text("workflow_user");
  w.ExecutionUid = row->Text("execution_uid");
  w.NodeId = row->Text("node_id");
  w.Index = row->Int("index");
  w.LoopIndex = row->Int("loop_index");
  w.CredHash = row->Text("cred_hash");
  w.Receiver = row->Text("receiver");
  w.Reply = row->Text("reply");
  w.CreateAt = row->Text("create_at");
  w.UpdateAt = row->Text("update_at");
  return w;
}

// Deleting the row is the claim. If two callers hold the same id, the database lets one delete it
// and that one gets true; the other gets false, which is not an error. Read the row first, since
// its data is gone afterwards.
Result<bool> ClaimWaitForReplyAppInst(int64_t id) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto r = (*db)->Exec("delete from wait_for_reply_app_inst where id=?", {id});
  if (!r.ok()) return r.status();
  return r->affected_rows == 1;
}

// Ends a wait by its position in the execution, for a caller without the row id. A missing row is
// still success, and a claim that comes after this gets false.
Status CloseWaitForReplyAppInst(const std::string& execution_uid, const std::string& node_id,
                                int64_t index, int64_t loop_index) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  return (*db)
      ->Exec("delete from wait_for_reply_app_inst where execution_uid=? and node_id=? and "
             "`index`=? and loop_index=?",
             {execution_uid, node_id, index, loop_index})
      .status();
}

Result<int64_t> AddSubExecution(const SubExecution& s) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  std::string now = detail::NowText();
  auto r = (*db)->Exec(
      "insert into sub_execution (p_workflow_id,p_uid,p_name,p_index,p_loop_index,p_node_id,"
      "c_workflow_id,c_uid,c_status,create_at,update_at) values(?,?,?,?,?,?,?,?,?,?,?)",
      {s.PWorkflowId, s.PUid, s.PName, s.PIndex, s.PLoopIndex, s.PNodeId, s.CWorkflowId, s.CUid,
       s.CStatus, now, now});
  if (!r.ok()) return r.status();
  return r->last_insert_id;
}

// The five conditions are exactly the columns of sub_execution_uniq, so at most one row can match.
Result<SubExecution> GetSubExecution(int64_t p_workflow_id, const std::string& p_uid,
                                     int64_t p_index, int64_t p_loop_index,
                                     const std::string& p_node_id) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto row = (*db)->QueryRow(
      "select * from sub_execution where p_workflow_id=? and p_uid=? and p_index=? and "
      "p_loop_index=? and p_node_id=? order by id desc limit 1",
      {p_workflow_id, p_uid, p_index, p_loop_index, p_node_id});
  if (!row.ok()) return row.status();
  return SubFromRow(*row);
}

// The way back from a child to its parent. c_uid is indexed but not unique, so several rows may
// carry it and the oldest one is returned.
Result<SubExecution> GetSubExecutionByCUid(const std::string& c_uid) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto row = (*db)->QueryRow("select * from sub_execution where c_uid=? order by id asc limit 1",
                             {c_uid});
  if (!row.ok()) return row.status();
  return SubFromRow(*row);
}

// Unlike closing a button, this does not look at the old status, so the last write wins. An id
// without a row is still success. The column is declared with 10 characters, so status texts must
// be short.
Status UpdateSubExecution(int64_t id, const std::string& status) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  return (*db)->Exec("update sub_execution set c_status=? where id=?", {status, id}).status();
}

// Registers five tables in turn and stops at the first error, leaving the later ones unregistered.
Status RegisterWaitModels() {
  using namespace storage;  // NOLINT: the column helpers
  // The keys here are plain, so the buttons of one node and index may share those values; that
  // shared position is what makes them a group.
  Status st = RegisterModel(Model(
      "inline_keyboard_app_inst",
      {BigInt("id").AutoIncrement(), BigInt("workflow_id").Default("-1"),
       Varchar("workflow_user", 100).Default(""), Varchar("execution_uid", 32).Default(""),
       Varchar("node_id", 32).Default(""), Int("index").Default("0"),
       Varchar("status", 10).Default("todo"), Varchar("btn_name", 200).Default(""),
       Varchar("btn_type", 100).Default(""), Varchar("btn_key", 100).Default(""),
       MediumText("btn_value").Null(), Varchar("bot_id", 100).Default(""), BigInt("chat_id").Default("0"),
       BigInt("message_id").Default("0"), Timestamp("create_at").AutoNowAdd(),
       Timestamp("update_at").AutoNowAdd().AutoNow()},
      {Key({"workflow_id"}), Key({"workflow_user"}), Key({"execution_uid"}), Key({"node_id"}),
       Key({"index"}), Key({"status"})}));
  if (!st.ok()) return st;
  // This unique key is the final guard behind the check in AddWaitForReplyAppInst. Because it
  // covers credential and receiver only, a wait in one execution also blocks a new one in another
  // until its row is deleted.
  st = RegisterModel(Model(
      "wait_for_reply_app_inst",
      {BigInt("id").AutoIncrement(), Varchar("workflow_user", 100).Default(""),
       Varchar("execution_uid", 32).Default(""), Varchar("node_id", 32).Default(""),
       Int("index").Default("0"), Int("loop_index").Default("0"), Char("cred_hash", 32).Default(""),
       Varchar("receiver", 100).Default(""),
       MediumText("reply").Null(), Timestamp("create_at").AutoNowAdd(),
       Timestamp("update_at").AutoNowAdd().AutoNow()},
      {Key({"execution_uid"}), Key({"node_id"}), Key({"index"}),
       UniqueKey("wait_for_reply_app_inst_uniq", {"cred_hash", "receiver"})}));
  if (!st.ok()) return st;
  // The loop index is part of the unique key, so one parent node can have a separate child row for
  // each pass of a loop.
  st = RegisterModel(Model(
      "sub_execution",
      {BigInt("id").AutoIncrement(), BigInt("p_workflow_id").Default("0"),
       Varchar("p_uid", 32).Default(""), Varchar("p_name", 200).Default(""),
       Int("p_index").Default("0"), Int("p_loop_index").Default("0"),
       Varchar("p_node_id", 32).Default(""), BigInt("c_workflow_id").Default("0"),
       Varchar("c_uid", 32).Default(""), Varchar("c_status", 10).Default("todo"),
       Timestamp("create_at").AutoNowAdd(), Timestamp("update_at").AutoNowAdd().AutoNow()},
      {Key({"c_uid"}), Key({"p_uid"}), UniqueKey("sub_execution_uniq", {"p_workflow_id", "p_uid", "p_index",
                                                        "p_loop_index", "p_node_id"})}));
  if (!st.ok()) return st;
  // Has neither secondary keys nor time columns.
  st = RegisterModel(Model("app_map",
                           {BigInt("id").AutoIncrement(), BigInt("app_inst_id").Default("0"),
                            BigInt("next_app_inst_id").Default("0"),
                            Varchar("node_id", 255).Default(""),
                            Varchar("next_node_id", 255).Default("")}));
  if (!st.ok()) return st;
  // Carries a creation time but no update time, unlike the three waiting tables above.
  return RegisterModel(Model(
      "loop_app_inst",
      {BigInt("id").AutoIncrement(), Int("app_inst_index").Default("0"),
       Varchar("app_inst_uid", 32).Default(""), Varchar("execution_uid", 32).Default(""),
       Varchar("node_id", 32).Default(""), Varchar("name", 200).Default(""),
       Timestamp("create_at").AutoNowAdd()},
      {Key({"execution_uid"})}));
}

}  // namespace vireon::models
