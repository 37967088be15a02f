/*
 * Stores approvals and the answers their users give, and decides when a waiting node may go on. An
 * approval row is written together with one operation row per user. Each answer then passes
 * through SubmitApproval, which saves it, works out the combined result and closes the approval.
 * Answer, cancel and timeout all close it through UpdateApprovalStatus, whose conditional write
 * lets only one of them win. After an answer or a timeout, the winner alone puts the node back in
 * its queue. The database holds all the state, so the order claim first, resume second is what
 * prevents a node from being queued twice.
 */
#include "models/approval.h"

#include <cctype>
#include <chrono>
#include <ctime>

#include "global/execution_log.h"
#include "global/identity.h"
#include "models/app_inst.h"
#include "models/db_util.h"
#include "models/exec_sql.h"
#include "models/execution.h"
#include "models/store_common.h"
#include "storage/model.h"
#include "utils/logger.h"

namespace vireon::models {
namespace {

using storage::Row;

// Reads every column, so the row must come from a "select *"; the timeout scan selects fewer
// columns and fills its own struct instead. create_at and update_at are database timestamps and
// are turned into RFC 3339, while start_at and end_at are text columns and pass through as stored.
Approval ApprovalFromRow(const Row& r) {
  Approval a;
  a.Id = r.Int("id");
  a.CredId = r.Int("cred_id");
  a.WorkflowId = r.Int("workflow_id");
  a.WorkflowUser = r.Text("workflow_user");
  a.ExecutionUid = r.Text("execution_uid");
  a.AppInstId = r.Text("app_inst_id");
  a.Index = r.Int("index");
  a.Name = r.Text("name");
  a.Content = r.Text("content");
  a.Users = r.Text("users");
  a.Attr = r.Text("attr");
  a.Status = r.Int("status");
  a.Template = r.Text("template");
  a.StartAt = r.Text("start_at");
  a.EndAt = r.Text("end_at");
  a.ExecuteIp = r.Text("execute_ip");
  a.Timeout = r.Int("timeout");
  a.ExpireAt = r.Int("expire_at");
  a.IsTimeout = r.Int("is_timeout") != 0;
  a.CreateAt = detail::TimestampToRfc3339(r.Text("create_at"));
  a.UpdateAt = detail::TimestampToRfc3339(r.Text("update_at"));
  return a;
}

ApprovalOperation OperationFromRow(const Row& r) {
  ApprovalOperation o;
  o.Id = r.Int("id");
  o.ApprovalId = r.Int("approval_id");
  o.User = r.Text("user");
  o.Name = r.Text("name");
  o.Comment = r.Text("comment");
  o.Status = r.Int("status");
  o.CreateAt = detail::TimestampToRfc3339(r.Text("create_at"));
  o.UpdateAt = detail::TimestampToRfc3339(r.Text("update_at"));
  return o;
}

// The condition is pasted into the statement as it stands, so it must be fixed text with a ? for
// each value, and the values go in args. No order is requested, so callers must not rely on the
// order of the rows.
Result<std::vector<ApprovalOperation>> Operations(const std::string& where,
                                                  const std::vector<storage::Param>& args) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto rows = (*db)->Query("select * from approval_operation where " + where, args);
  if (!rows.ok()) return rows.status();
  std::vector<ApprovalOperation> out;
  for (const auto& r : *rows) out.push_back(OperationFromRow(r));
  return out;
}

// The cast to unsigned char is needed because toupper is undefined for negative values, which
// bytes of non-ASCII text can be where char is signed.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The same local wall time that many calendar months earlier, the day of the month cut to
// the length of the earlier month.
utils::TimePoint MonthsBefore(utils::TimePoint now, int months) {
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mon -= months;
  // tm_mon may be negative here, and subtracting 11 first makes the truncating division round
  // down. January 2024 less 3 months has tm_mon -3: (-3 - 11) / 12 is -1, so the year is 2023, and
  // the next line gives (-3 + 12) % 12 = 9, October.
  int year = tm.tm_year + 1900 + (tm.tm_mon < 0 ? (tm.tm_mon - 11) / 12 : tm.tm_mon / 12);
  int mon = ((tm.tm_mon % 12) + 12) % 12;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The leap-year test adds its bool as 0 or 1, for February only. 31 May less 3 months therefore
  // becomes 28 February in 2023 and 29 February in 2024; without the cut, mktime would roll the
  // extra days over into March.
  int last = kDays[mon] + (mon == 1 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)));
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  if (tm.tm_mday > last) tm.tm_mday = last;
  // The earlier date may be on the other side of a daylight-saving change, so mktime must find out
  // for itself; keeping the flag of the current date could shift the result by an hour.
  tm.tm_isdst = -1;
  return std::chrono::time_point_cast<utils::TimePoint::duration>(
      std::chrono::system_clock::from_time_t(std::mktime(&tm)));
}

// Puts the waiting node back in its queue. An approval that names no run or node, or has a
// negative index, is passed over silently. Failures are only logged, so the caller cannot learn of
// them; call it only after winning UpdateApprovalStatus, or the node may be queued twice.
void Resume(const Approval& a, const char* who) {
  if (a.ExecutionUid.empty() || a.AppInstId.empty() || a.Index < 0) return;
  auto r = ResumeWaitingNode(a.WorkflowUser, a.ExecutionUid, a.AppInstId, a.Index, 0);
  log::Info(who, "=>INCR inqueue appinst, after:", r.count.ok() ? *r.count : 0, ", ",
            ErrText(r.count.status()));
  global::WorkflowInfo(a.ExecutionUid, std::string(who) + "=>push approval appinst(" + a.Name + ":" +
                                           a.AppInstId + ") back to " + std::string(kAppInstQueue) +
                                           " queue, result:" + ErrText(r.pushed));
}

}  // namespace

// The unique keys carry rules that other functions lean on: one approval per run, node and index,
// which lets GetApproval expect a single row, and one operation per user and approval. The
// operation table is registered only when the approval table was.
Status RegisterApprovalModels() {
  using namespace storage;
  // index is a reserved word: the statements below quote it.
  Status s = RegisterModel(Model(
      "approval",
      {BigInt("id").AutoIncrement(), BigInt("cred_id").Default("0"),
       BigInt("workflow_id").Default("-1"), Varchar("workflow_user", 100).Default(""),
       Varchar("execution_uid", 32), Varchar("app_inst_id", 32).Default(""),
       Int("index").Default("0"), Varchar("name", 500).Default(""), Text("content").Null(),
       Varchar("users", 300).Default(""), Varchar("attr", 64).Default(""),
       BigInt("status").Default("1"), Varchar("template", 100).Default(""),
       Varchar("start_at", 64).Default(""), Varchar("end_at", 64).Default(""),
       // 45 characters hold an IPv6 address.
       Varchar("execute_ip", 45).Default(""), BigInt("timeout").Default("0"),
       BigInt("expire_at").Default("0"), Bool("is_timeout").Default("0"),
       Timestamp("create_at").AutoNowAdd(), Timestamp("update_at").AutoNow()},
      {Key({"cred_id"}), Key({"workflow_id"}), Key({"workflow_user"}), Key({"execution_uid"}),
       Key({"app_inst_id"}), Key({"index"}), Key({"name"}), Key({"attr"}), Key({"status"}),
       Key({"template"}), Key({"start_at"}), Key({"end_at"}), Key({"execute_ip"}),
       UniqueKey("approval_uniq", {"execution_uid", "app_inst_id", "index"})}));
  if (!s.ok()) return s;
  return RegisterModel(Model(
      "approval_operation",
      {BigInt("id").AutoIncrement(), BigInt("approval_id").Default("0"),
       Varchar("user", 50).Default(""), Varchar("name", 500).Default(""), Text("comment").Null(),
       BigInt("status").Default("1"), Timestamp("create_at").AutoNowAdd(),
       Timestamp("update_at").AutoNow()},
      {UniqueKey("approval_operation_uniq", {"approval_id", "user"})}));
}

namespace {

// The columns, the placeholders and the values of ApprovalRow must keep the same order and number,
// 18 each. Id, create_at and update_at are left to the database. Every other column is given a
// value, so the defaults of the model, such as status 1, do not apply to rows inserted here.
constexpr const char* kInsertApproval =
    "insert into approval (cred_id, workflow_id, workflow_user, execution_uid, app_inst_id, "
    "`index`, name, content, users, attr, status, template, start_at, end_at, execute_ip, "
    "timeout, expire_at, is_timeout) values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

std::vector<storage::Param> ApprovalRow(const Approval& a) {
  return {a.CredId, a.WorkflowId, a.WorkflowUser, a.ExecutionUid, a.AppInstId, a.Index, a.Name,
          a.Content, a.Users, a.Attr, a.Status, a.Template, a.StartAt, a.EndAt, a.ExecuteIp,
          a.Timeout, a.ExpireAt, a.IsTimeout};
}

}  // namespace

Result<int64_t> AddApproval(const Approval& a) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto r = (*db)->Exec(kInsertApproval, ApprovalRow(a));
  if (!r.ok()) return r.status();
  return r->last_insert_id;
}

Result<int64_t> AddApprovalOperation(const ApprovalOperation& op) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto r = (*db)->Exec(
      "insert into approval_operation (approval_id, user, name, comment, status) values "
      "(?,?,?,?,?)",
      {op.ApprovalId, op.User, op.Name, op.Comment, op.Status});
  if (!r.ok()) return r.status();
  return r->last_insert_id;
}

// Writes the approval and one pending operation per user as a unit, and answers the operation ids
// in the order of users. A user listed twice breaks the unique key of the operations, so the call
// fails before the commit.
Result<std::vector<int64_t>> AddApprovalWithOperations(Approval& a,
                                                       const std::vector<std::string>& users) {
  auto db = Db();
  if (!db.ok()) return db.status();
  // The transaction belongs to this one borrowed session, so the inserts below must go through it;
  // a statement sent through the database object could run on another connection, outside the
  // transaction.
  auto s = (*db)->Borrow();
  if (!s.ok()) return s.status();
  auto tx = storage::Transaction::Begin(*s);
  if (!tx.ok()) return tx.status();
  auto r = s->Exec(kInsertApproval, ApprovalRow(a));
  if (!r.ok()) return r.status();
  const int64_t id = r->last_insert_id;
  std::vector<int64_t> ids;
  for (const std::string& user : users) {
    auto op = s->Exec(
        "insert into approval_operation (approval_id, user, name, comment, status) values "
        "(?,?,?,?,?)",
        {id, user, a.Name, std::string(), kApprovalPending});
    if (!op.ok()) return op.status();
    ids.push_back(op->last_insert_id);
  }
  if (Status st = tx->Commit(); !st.ok()) return st;
  // Set only after the commit, so on an error the caller's approval never carries the id of a row
  // that was not kept.
  a.Id = id;
  return ids;
}

// A missing row and a failed read both give the blank approval with Status 0, so the caller cannot
// tell them apart. GetApproval and GetApprovalDetail report the error instead.
Approval GetApprovalById(int64_t id) {
  auto db = Db();
  Approval empty;
  empty.Status = 0;
  if (!db.ok()) return empty;
  auto row = (*db)->QueryRow("select * from approval where id=?", {id});
  return row.ok() ? ApprovalFromRow(*row) : empty;
}

Result<Approval> GetApproval(const std::string& execution_uid, const std::string& node_id,
                             int64_t index) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto row = (*db)->QueryRow(
      "select * from approval where execution_uid=? and app_inst_id=? and `index`=?",
      {execution_uid, node_id, index});
  if (!row.ok()) return row.status();
  return ApprovalFromRow(*row);
}

Result<Approval> GetApprovalDetail(const std::string& user, int64_t id) {
  auto db = Db();
  if (!db.ok()) return db.status();
  // The operation is looked up first as the access check: only a user who has one on this approval
  // gets to read it. SubmitApproval deletes the unanswered operations once a decision falls, so
  // those users get an error here afterwards.
  auto op =
      (*db)->QueryRow("select * from approval_operation where approval_id=? and user=?", {id, user});
  if (!op.ok()) return op.status();
  auto row = (*db)->QueryRow("select * from approval where id=?", {id});
  if (!row.ok()) return row.status();
  return ApprovalFromRow(*row);
}

// Closes a pending approval. True means this call closed it; false means it was no longer pending
// or does not exist, and the caller must then leave the node alone. is_timeout becomes 1 whatever
// the new status, so it marks a closed approval rather than only an expired one, and the timeout
// scan skips such rows.
Result<bool> UpdateApprovalStatus(int64_t id, int64_t status) {
  auto db = Db();
  if (!db.ok()) return db.status();
  // Only the pending row changes, so of racing deciders exactly one sees its write take.
  auto r = (*db)->Exec("update approval set status=?,end_at=?,is_timeout=1 where id=? and status=?",
                       {status, NowText(), id, kApprovalPending});
  if (!r.ok()) return r.status();
  if (r->affected_rows != 1) return false;
  // A timeout or cancel also closes the operations still open, while given answers keep their
  // status. For a decision by answer the open ones stay pending here, because SubmitApproval finds
  // them by that status and deletes them.
  if (status == kApprovalTimeout || status == kApprovalCancel) {
    auto ops = (*db)->Exec(
        "update approval_operation set status=? where approval_id=? and status=?",
        {status, id, kApprovalPending});
    if (!ops.ok()) return ops.status();
  }
  return true;
}

// Works out the combined result from the stored answers without writing anything. The mode is
// matched in any letter case, or by its Chinese name, which is compared with the unchanged text
// because Upper works byte by byte.
Result<int64_t> GetApprovalResult(int64_t id) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto row = (*db)->QueryRow("select * from approval where id=?", {id});
  if (!row.ok()) return row.status();
  Approval a = ApprovalFromRow(*row);
  auto ops = Operations("approval_id=?", {id});
  if (!ops.ok()) return ops.status();
  const std::string mode = Upper(a.Attr);
  // One answer is enough: the first operation found that is not pending decides, whether it agrees
  // or rejects.
  if (mode == "ANY" || a.Attr == "或签") {
    for (const auto& op : *ops) {
      if (op.Status != kApprovalPending) return op.Status;
    }
    return kApprovalPending;
  }
  // Everyone must answer, so a rejection does not end the approval early: agree, reject, pending
  // is still pending, and agree, reject, agree is a rejection. With no operations at all the loop
  // finds nothing open and the result is agreed.
  if (mode == "ALL" || a.Attr == "会签") {
    bool rejected = false;
    for (const auto& op : *ops) {
      if (op.Status == kApprovalPending) return kApprovalPending;
      if (op.Status == kApprovalReject) rejected = true;
    }
    return rejected ? kApprovalReject : kApprovalAgree;
  }
  // An unknown mode never reaches a decision through answers; such an approval stays open until it
  // is cancelled or times out.
  return kApprovalPending;
}

// Lists pending approvals whose deadline has passed, the longest overdue first. expire_at is in
// Unix seconds and the bound is inclusive, so a deadline of 1000 is due at 1000. Rows with timeout
// 0 have no deadline, and those created more than three months ago are no longer looked at.
Result<std::vector<ApprovalWithDeadline>> GetApprovalWithTimeoutConfig(utils::TimePoint now) {
  auto db = Db();
  if (!db.ok()) return db.status();
  // Three calendar months back, in local time.
  const std::string since = StoredTime(**db, MonthsBefore(now, 3));
  const int64_t unix_now =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto rows = (*db)->Query(
      "select id,name,app_inst_id,`index`,workflow_user, execution_uid, expire_at from approval "
      "where create_at>=? and timeout>0 and expire_at<=? and is_timeout=0 and status=? order by "
      "expire_at asc",
      {since, unix_now, kApprovalPending});
  if (!rows.ok()) return rows.status();
  std::vector<ApprovalWithDeadline> out;
  for (const auto& r : *rows) {
    out.push_back({.id = r.Int("id"),
                   .execution_uid = r.Text("execution_uid"),
                   .app_inst_id = r.Text("app_inst_id"),
                   .index = r.Int("index"),
                   .deadline = r.Int("expire_at"),
                   .name = r.Text("name"),
                   .workflow_user = r.Text("workflow_user")});
  }
  return out;
}

Result<std::vector<ApprovalOperation>> GetApprovalOperationListByApprovalId(int64_t id) {
  return Operations("approval_id=?", {id});
}

Result<ApprovalOperation> GetApprovalOperationById(int64_t id) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto row = (*db)->QueryRow("select * from approval_operation where id=?", {id});
  if (!row.ok()) return row.status();
  return OperationFromRow(*row);
}

// A failed read gives an empty list, the same as no match.
std::vector<ApprovalOperation> GetApprovalOperationsByStatus(int64_t approval_id, int64_t status) {
  auto ops = Operations("approval_id=? and status=?", {approval_id, status});
  return ops.ok() ? std::move(*ops) : std::vector<ApprovalOperation>{};
}

Result<ApprovalOperationPage> GetApprovalOperationList(const std::string& user,
                                                       const std::string& keyword,
                                                       const std::string& status, int64_t limit,
                                                       int64_t offset) {
  // The same condition serves the count and the page, so the total always fits the filter. Values
  // must be added to args in the order of their placeholders.
  std::string where = "from approval_operation where user=?";
  std::vector<storage::Param> args{user};
  if (!keyword.empty()) {
    where += " and lower(name) like ? escape '!'";
    args.emplace_back(LikeContains(keyword));
  }
  if (status == "todo") where += " and status=0";
  if (status == "done") where += " and status in (1,-1)";
  auto page = CountAndPage("*", where, " order by id desc", std::move(args), limit, offset);
  if (!page.ok()) return page.status();
  ApprovalOperationPage out;
  out.total = page->total;
  for (const auto& r : page->rows) out.list.push_back(OperationFromRow(r));
  return out;
}

// Saves one user's answer and, when it settles the approval, closes it and resumes the node. The
// operation must belong to the user. An answer already given can be replaced as long as the
// approval is pending, since only the approval's status is checked.
Status SubmitApproval(int64_t op_id, const std::string& user, int64_t status,
                      const std::string& comment) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto op_row =
      (*db)->QueryRow("select * from approval_operation where id=? and user=?", {op_id, user});
  if (!op_row.ok()) return op_row.status();
  ApprovalOperation op = OperationFromRow(*op_row);
  auto a_row = (*db)->QueryRow("select * from approval where id=?", {op.ApprovalId});
  if (!a_row.ok()) return a_row.status();
  Approval a = ApprovalFromRow(*a_row);
  auto finished = [&] {
    std::string msg = "[";
    msg.append(std::to_string(a.Id)).append("] ").append(a.Name).append(" is finished");
    return Status::Error(std::move(msg));
  };
  // This check only spares a needless write. The approval may still close between the read and the
  // update, which is why the update tests the status again and its affected row count is what
  // matters.
  if (a.Status != kApprovalPending) return finished();
  // The answer is stored only while its approval is still pending.
  auto saved = (*db)->Exec(
      "update approval_operation set status=?, comment=?, update_at=? where id=? and exists "
      "(select 1 from approval where id=? and status=?)",
      {status, comment, StoredTime(**db, utils::Now()), op.Id, a.Id, kApprovalPending});
  if (!saved.ok()) return saved.status();
  if (saved->affected_rows != 1) return finished();
  // Read after the own answer is stored, so that the last of several users to answer counts the
  // others too; computing it first would miss this answer.
  auto result = GetApprovalResult(a.Id);
  const int64_t decided = result.ok() ? *result : kApprovalPending;
  if (decided == kApprovalPending) return {};
  // Two answers may both see the approval as decided. Only the call whose write takes goes on to
  // clean up and resume; the other reports the approval as finished.
  auto won = UpdateApprovalStatus(a.Id, decided);
  if (!won.ok()) {
    log::Error("SubmitApproval=>updateId approval id:", a.Id, ", name:", a.Name,
               " status:", decided, " error:", won.status().message());
    return won.status();
  }
  if (!*won) return finished();
  Status last;
  // With three users and mode "ANY", the first answer decides and the two open operations are
  // removed here; with "ALL" there are normally none left. A failed delete does not hold back the
  // node, and only the status of the last delete is returned.
  for (const auto& open : GetApprovalOperationsByStatus(a.Id, kApprovalPending)) {
    auto del = (*db)->Exec("delete from approval_operation where id=?", {open.Id});
    last = del.status();
    log::Info("[", a.Id, "] ", a.Name, " is over, remove other undo approval operation id:",
              open.Id, ", user:", open.User, ", ", ErrText(last));
  }
  Resume(a, "SubmitApproval");
  return last;
}

// Closes the approval of a node, if it has one, without resuming the node. A missing approval is
// ignored, and so is one already closed, since the conditional write then changes nothing.
void CancelApproval(const std::string& execution_uid, const std::string& node_id, int64_t index) {
  auto a = GetApproval(execution_uid, node_id, index);
  if (!a.ok()) return;
  auto won = UpdateApprovalStatus(a->Id, kApprovalCancel);
  if (!won.ok()) log::Error("CancelApproval=>", a->Id, " ", won.status().message());
}

// One pass over the overdue approvals; it answers how many it closed and handed to Resume. With
// three due and one decided in the meantime, the answer is 2. A failure on one approval does not
// stop the others.
int64_t TimeOutApprovals(utils::TimePoint now) {
  auto due = GetApprovalWithTimeoutConfig(now);
  if (!due.ok()) {
    log::Error("monitorApprovalTimeout panic:", due.status().message());
    return 0;
  }
  int64_t queued = 0;
  for (const auto& d : *due) {
    // The same test as in Resume, made before the claim: an approval with no node to resume is
    // left pending instead of being closed.
    if (d.execution_uid.empty() || d.app_inst_id.empty() || d.index < 0) continue;
    auto won = UpdateApprovalStatus(d.id, kApprovalTimeout);
    log::Warn("monitorApprovalTimeout=>UpdateApprovalStatus", d.id, d.name, "is timeout",
              d.deadline, won.ok() ? std::string("<nil>") : won.status().message());
    // A decision or a cancel that got there first keeps the node; it was queued by them.
    if (!won.ok() || !*won) continue;
    // Only the fields that Resume reads are filled in, so a new field used there must also be
    // selected by the scan and copied here.
    Approval a;
    a.ExecutionUid = d.execution_uid;
    a.AppInstId = d.app_inst_id;
    a.Index = d.index;
    a.Name = d.name;
    a.WorkflowUser = d.workflow_user;
    Resume(a, "monitorApprovalTimeout");
    ++queued;
  }
  return queued;
}

}  // namespace vireon::models
