/*
 * Stores e-mail approvals and the answers of their approvers, and makes the tokens their decision
 * links carry. An approval row and its answer rows are tied by approval_id, and status 0 means
 * still open in both tables. An answer is added with a token, found again by that token, and then
 * recorded by id. Recording relies on one conditional update that checks both rows at once, so
 * competing clicks are settled by the database and not by the reads around it.
 */
#include "models/email_approval.h"

#include "models/db_util.h"
#include "models/store_common.h"
#include "storage/model.h"
#include "utils/crypto.h"
#include "utils/timefmt.h"

namespace vireon::models {
namespace {

using storage::Row;

EmailApproval EmailApprovalFromRow(const Row& r) {
  EmailApproval a;
  a.Id = r.Int("id");
  a.WorkflowId = r.Int("workflow_id");
  a.ExecutionUid = r.Text("execution_uid");
  a.ApprovalId = r.Text("approval_id");
  a.Title = r.Text("title");
  a.Content = r.Text("content");
  a.Members = r.Text("members");
  a.Followers = r.Text("followers");
  a.Type = r.Text("type");
  a.TrueText = r.Text("true_text");
  a.FalseText = r.Text("false_text");
  a.Status = r.Int("status");
  a.StartAt = r.Text("start_at");
  a.EndAt = r.Text("end_at");
  return a;
}

EmailApprovalOperation EmailOpFromRow(const Row& r) {
  EmailApprovalOperation o;
  o.Id = r.Int("id");
  o.ApprovalId = r.Text("approval_id");
  o.User = r.Text("user");
  o.Comment = r.Text("comment");
  o.Status = r.Int("status");
  o.Token = r.Text("token");
  o.CreateAt = r.Text("create_at");
  o.UpdateAt = r.Text("update_at");
  return o;
}

// The where text is joined into the SQL as it stands, so it must be fixed text with one "?"; the
// value itself goes in as the bound argument.
Result<EmailApprovalOperation> OneOp(const std::string& where, const storage::Param& arg) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto row = (*db)->QueryRow("select * from email_approval_operation where " + where, {arg});
  if (!row.ok()) return row.status();
  return EmailOpFromRow(*row);
}

}  // namespace

// The unique key on approval_id and user allows one answer row per approver, so a second insert
// for the same pair fails. The token key serves the lookup from a link.
Status RegisterEmailApprovalModels() {
  using namespace storage;
  Status s = RegisterModel(Model(
      "email_approval",
      {BigInt("id").AutoIncrement(), BigInt("workflow_id").Default("-1"),
       Varchar("execution_uid", 32), Varchar("approval_id", 32).Default(""),
       MediumText("title").Null(), MediumText("content").Null(), MediumText("members").Null(),
       MediumText("followers").Null(), Varchar("type", 32).Default(""),
       Varchar("true_text", 100).Default(""), Varchar("false_text", 100).Default(""),
       BigInt("status").Default("0"), Text("start_at").Null(), Text("end_at").Null()},
      {Key({"approval_id"})}));
  if (!s.ok()) return s;
  return RegisterModel(Model(
      "email_approval_operation",
      {BigInt("id").AutoIncrement(), Varchar("approval_id", 32).Default(""),
       Varchar("user", 100).Default(""), MediumText("comment").Null(),
       BigInt("status").Default("0"), Varchar("token", 64).Default(""),
       Timestamp("create_at").AutoNowAdd(), Timestamp("update_at").AutoNow()},
      {Key({"token"}), UniqueKey("email_approval_operation_uniq", {"approval_id", "user"})}));
}

Result<int64_t> AddEmailApproval(const EmailApproval& a) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto r = (*db)->Exec(
      "insert into email_approval (workflow_id, execution_uid, approval_id, title, content, "
      "members, followers, `type`, true_text, false_text, status, start_at, end_at) values "
      "(?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {a.WorkflowId, a.ExecutionUid, a.ApprovalId, a.Title, a.Content, a.Members, a.Followers,
       a.Type, a.TrueText, a.FalseText, a.Status, a.StartAt, a.EndAt});
  if (!r.ok()) return r.status();
  return r->last_insert_id;
}

Result<EmailApproval> GetEmailApproval(const std::string& approval_id) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto row = (*db)->QueryRow("select * from email_approval where approval_id=?", {approval_id});
  if (!row.ok()) return row.status();
  return EmailApprovalFromRow(*row);
}

// Rewrites every column but the id, so pass a record loaded in full: a field left at its default
// overwrites the stored value. Answers 0 when no row has the id.
Result<int64_t> UpdateEmailApproval(const EmailApproval& a) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto r = (*db)->Exec(
      "update email_approval set workflow_id=?, execution_uid=?, approval_id=?, title=?, "
      "content=?, members=?, followers=?, `type`=?, true_text=?, false_text=?, status=?, "
      "start_at=?, end_at=? where id=?",
      {a.WorkflowId, a.ExecutionUid, a.ApprovalId, a.Title, a.Content, a.Members, a.Followers,
       a.Type, a.TrueText, a.FalseText, a.Status, a.StartAt, a.EndAt, a.Id});
  if (!r.ok()) return r.status();
  return r->affected_rows;
}

// A generated token isn't handed back; the caller gets the row id and can read the token with
// GetEmailApprovalOperationById. The two timestamps are left to the column defaults.
Result<int64_t> AddEmailApprovalOperation(const EmailApprovalOperation& op) {
  auto db = Db();
  if (!db.ok()) return db.status();
  const std::string token = op.Token.empty() ? NewEmailApprovalToken() : op.Token;
  auto r = (*db)->Exec(
      "insert into email_approval_operation (approval_id, user, comment, status, token) values "
      "(?,?,?,?,?)",
      {op.ApprovalId, op.User, op.Comment, op.Status, token});
  if (!r.ok()) return r.status();
  return r->last_insert_id;
}

Result<EmailApprovalOperation> GetEmailApprovalOperationById(int64_t id) {
  return OneOp("id=?", id);
}

Result<EmailApprovalOperation> GetEmailApprovalOperationByToken(const std::string& token) {
  // Rows made before tokens hold an empty one, so an empty token would otherwise match such a row.
  if (token.empty()) return Status::NotFound();
  return OneOp("token=?", token);
}

Result<std::vector<EmailApprovalOperation>> GetEmailApprovalOperationsByApprovalId(
    const std::string& approval_id) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto rows = (*db)->Query(
      "select * from email_approval_operation where approval_id=? order by update_at asc, id asc",
      {approval_id});
  if (!rows.ok()) return rows.status();
  std::vector<EmailApprovalOperation> out;
  // No rows gives an empty list, not an error.
  for (const auto& r : *rows) out.push_back(EmailOpFromRow(r));
  return out;
}

// Works in three steps: a first read rejects a missing or answered row, the conditional update
// decides, and a second read finds the reason when nothing was updated. Two clicks may both read
// status 0; the first update sets 1, the second then matches no row and its caller gets "repeat
// operation".
Status UpdateEmailApprovalOperationById(int64_t id, int64_t status, const std::string& comment) {
  auto db = Db();
  if (!db.ok()) return db.status();
  // Also supplies the approval_id that the update's exists clause needs.
  auto op = GetEmailApprovalOperationById(id);
  if (!op.ok()) return op.status();
  if (op->Status != 0) return Status::Error("repeat operation");
  // Recorded only while the answer is open and its approval runs: a second click or a
  // click after the end changes nothing.
  auto r = (*db)->Exec(
      "update email_approval_operation set status=?, comment=?, update_at=? where id=? and "
      "status=0 and exists (select 1 from email_approval where approval_id=? and status=0)",
      {status, comment, StoredTime(**db, utils::Now()), id, op->ApprovalId});
  if (!r.ok()) return r.status();
  // One affected row proves that the answer was open and its approval running at the moment of the
  // write.
  if (r->affected_rows == 1) return {};
  auto again = GetEmailApprovalOperationById(id);
  // An answer that is still open, or can't be read again, is reported as a finished approval.
  if (again.ok() && again->Status != 0) return Status::Error("repeat operation");
  return Status::Error("approval is finished");
}

// Two hexadecimal characters per byte give 64, which just fills the token column's width of 64.
std::string NewEmailApprovalToken() {
  unsigned char bytes[32];
  utils::RandomBytes(bytes, sizeof bytes);
  return utils::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Hexadecimal text holds no dot, so the dot marks where a generated token ends.
std::string EmailApprovalLinkData(const std::string& token, bool approve) {
  return token + (approve ? ".true" : ".false");
}

}  // namespace vireon::models
