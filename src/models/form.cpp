#include "models/form.h"

#include "base/app.h"
#include "base/workflow.h"
#include "models/db_util.h"
#include "models/store_common.h"
#include "models/workflow.h"
#include "storage/model.h"
#include "utils/timefmt.h"

namespace vireon::models {
namespace {

using storage::Row;

// The column node_id lands in InstId, here and in the two mappers below. Flags are stored as
// integers, and any value but 0 reads as true.
Form FormFromRow(const Row& r) {
  Form f;
  f.Id = r.Int("id");
  f.WorkflowId = r.Int("workflow_id");
  f.InstId = r.Text("node_id");
  f.Name = r.Text("name");
  f.User = r.Text("user");
  f.Uid = r.Text("uid");
  f.Type = r.Text("type");
  f.JsonStr = r.Text("json_str");
  f.IsTrigger = r.Int("is_trigger") != 0;
  f.Enabled = r.Int("enabled") != 0;
  f.CreateAt = r.Text("create_at");
  f.UpdateAt = r.Text("update_at");
  return f;
}

FormInst FormInstFromRow(const Row& r) {
  FormInst i;
  i.Id = r.Int("id");
  i.WorkflowId = r.Int("workflow_id");
  i.ExecutionUid = r.Text("execution_uid");
  i.Index = r.Int("index");
  i.LoopIndex = r.Int("loop_index");
  i.InstId = r.Text("node_id");
  i.Status = r.Text("status");
  i.Name = r.Text("name");
  i.Members = r.Text("members");
  i.Uid = r.Text("uid");
  i.SubmitData = r.Text("submit_data");
  i.JsonStr = r.Text("json_str");
  i.CreateAt = r.Text("create_at");
  i.UpdateAt = r.Text("update_at");
  return i;
}

FormInstOperation FormOpFromRow(const Row& r) {
  FormInstOperation o;
  o.Id = r.Int("id");
  o.ExecutionUid = r.Text("execution_uid");
  o.InstId = r.Text("node_id");
  o.FormInstId = r.Int("form_inst_id");
  o.User = r.Text("user");
  o.Name = r.Text("name");
  o.SubmitData = r.Text("submit_data");
  o.Status = r.Int("status");
  o.CreateAt = r.Text("create_at");
  o.UpdateAt = r.Text("update_at");
  return o;
}

// Runs a query meant for one row and maps it with from_row. A failed connection or query comes
// back as its own Status, so callers need no error handling beyond passing it on. T must be named
// by the caller, since it cannot be deduced from the arguments.
template <class T, class F>
Result<T> One(F from_row, const std::string& sql, const std::vector<storage::Param>& args) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto row = (*db)->QueryRow(sql, args);
  if (!row.ok()) return row.status();
  return from_row(*row);
}

// The current time in the text form this database stores. Update statements set update_at with it,
// while the inserts name neither time column and leave both to the column definitions.
std::string Now(const storage::Database& db) { return StoredTime(db, utils::Now()); }

}  // namespace

// Registers the three tables in turn and stops at the first failure, so later tables are then not
// registered.
Status RegisterFormModels() {
  using namespace storage;
  // The unique key covers workflow and node but not user or type, so a node has at most one form
  // row. GetFormById relies on that when it looks a form up without a user.
  Status s = RegisterModel(Model(
      "form",
      {BigInt("id").AutoIncrement(), BigInt("workflow_id").Default("0"),
       Varchar("node_id", 32).Default(""), Varchar("name", 200).Default(""),
       Varchar("user", 100).Default(""), Varchar("uid", 32).Default(""),
       Varchar("type", 32).Default("draft"), MediumText("json_str").Null(),
       Bool("is_trigger").Default("0"), Bool("enabled").Default("0"),
       Timestamp("create_at").AutoNowAdd(), Timestamp("update_at").AutoNow()},
      {Key({"workflow_id"}), Key({"node_id"}), Key({"name"}), Key({"user"}), Key({"uid"}),
       Key({"type"}), Key({"is_trigger"}), Key({"enabled"}),
       UniqueKey("form_uniq", {"workflow_id", "node_id"})}));
  if (!s.ok()) return s;
  // One instance per run, index, loop turn and node: turns 0 and 1 of a node in the same run are
  // two rows, while a second insert for turn 0 is refused. These are the four values GetFormInst
  // searches by.
  s = RegisterModel(Model(
      "form_inst",
      {BigInt("id").AutoIncrement(), BigInt("workflow_id").Default("0"),
       Varchar("execution_uid", 32).Default(""), Int("index").Default("0"),
       Int("loop_index").Default("0"), Varchar("node_id", 32).Default(""),
       Varchar("status", 32).Default(""), Varchar("name", 200).Default(""),
       Varchar("members", 2048).Default(""), Varchar("uid", 32).Default(""),
       Text("submit_data").Null(), Text("json_str").Null(), Timestamp("create_at").AutoNowAdd(),
       Timestamp("update_at").AutoNow()},
      {Key({"workflow_id"}), Key({"execution_uid"}), Key({"index"}), Key({"loop_index"}),
       Key({"node_id"}), Key({"status"}), Key({"uid"}),
       UniqueKey("form_inst_uniq", {"execution_uid", "index", "loop_index", "node_id"})}));
  if (!s.ok()) return s;
  // No unique key here, so the table itself does not stop a user from having several records for
  // one instance.
  return RegisterModel(Model(
      "form_inst_operation",
      {BigInt("id").AutoIncrement(), Varchar("execution_uid", 32).Default(""),
       Varchar("node_id", 32).Default(""), BigInt("form_inst_id").Default("0"),
       Varchar("user", 50).Default(""), Varchar("name", 500).Default(""),
       MediumText("submit_data").Null(), BigInt("status").Default("1"),
       Timestamp("create_at").AutoNowAdd(), Timestamp("update_at").AutoNow()},
      {Key({"execution_uid"}), Key({"node_id"}), Key({"form_inst_id"})}));
}

// The delete touches only a draft of the same user, workflow and node. Its result is dropped on
// purpose of the flow: if the old row is still there, the unique key makes the insert fail, and
// that error is what the caller gets. On success the answer is the new row's id.
Result<int64_t> AddForm(const Form& f) {
  auto db = Db();
  if (!db.ok()) return db.status();
  (void)(*db)->Exec("delete from form where user=? and workflow_id=? and node_id=? and `type`=?",
                    {f.User, f.WorkflowId, f.InstId, std::string(kFormDraft)});
  auto r = (*db)->Exec(
      "insert into form (workflow_id, node_id, name, user, uid, `type`, json_str, is_trigger, "
      "enabled) values (?,?,?,?,?,?,?,?,?)",
      {f.WorkflowId, f.InstId, f.Name, f.User, f.Uid, f.Type, f.JsonStr, f.IsTrigger, f.Enabled});
  if (!r.ok()) return r.status();
  return r->last_insert_id;
}

// Overwrites every column except id and create_at, so f has to be a complete record; a field left
// empty is stored empty. An unknown Id is no error but gives 0 affected rows.
Result<int64_t> UpdateForm(const Form& f) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto r = (*db)->Exec(
      "update form set workflow_id=?, node_id=?, name=?, user=?, uid=?, `type`=?, json_str=?, "
      "is_trigger=?, enabled=?, update_at=? where id=?",
      {f.WorkflowId, f.InstId, f.Name, f.User, f.Uid, f.Type, f.JsonStr, f.IsTrigger, f.Enabled,
       Now(**db), f.Id});
  if (!r.ok()) return r.status();
  return r->affected_rows;
}

Result<Form> GetForm(const std::string& user, int64_t workflow_id, const std::string& node_id) {
  return One<Form>(FormFromRow,
                   "select * from form where user=? and workflow_id=? and node_id=? and `type`=?",
                   {user, workflow_id, node_id, std::string(kFormDraft)});
}

// The form is identified by workflow and node, not by the id column, and whoever created it. Only
// a row of type draft matches.
Result<Form> GetFormById(int64_t workflow_id, const std::string& node_id) {
  return One<Form>(FormFromRow, "select * from form where workflow_id=? and node_id=? and `type`=?",
                   {workflow_id, node_id, std::string(kFormDraft)});
}

// Type and enabled are not looked at, so a disabled trigger form is returned too. A failed query
// gives the same empty record as a missing form; Id 0 tells the caller there is nothing to use.
Form GetFormTriggerByWorkflowId(int64_t workflow_id) {
  auto f = One<Form>(FormFromRow, "select * from form where workflow_id=? and is_trigger=? limit 1",
                     {workflow_id, true});
  return f.ok() ? *f : Form{};
}

// Decided from the workflow's stored graph, not from the is_trigger column of the form table. A
// missing workflow, unreadable graph text, an empty graph or one without a start node all answer
// false.
bool IsFormTrigger(int64_t workflow_id, const std::string& node_id) {
  auto w = GetWorkflow(workflow_id);
  if (!w.ok()) return false;
  base::WorkflowData data;
  if (!json::Unmarshal(w->Apps, &data).ok()) return false;
  if (data.apps.empty()) return false;
  auto start = base::GetStartApp(data.apps, "");
  if (!start.ok()) return false;
  // Both tests are needed: a form-trigger node that is not the start node answers false, and so
  // does a start node of another template.
  return start->inst_id == node_id && start->template_ == "form-trigger";
}

// Returns the new row's id, the value that CompleteFormInst takes and that submission records
// carry as FormInstId.
Result<int64_t> AddFormInst(const FormInst& i) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto r = (*db)->Exec(
      "insert into form_inst (workflow_id, execution_uid, `index`, loop_index, node_id, status, "
      "name, members, uid, submit_data, json_str) values (?,?,?,?,?,?,?,?,?,?,?)",
      {i.WorkflowId, i.ExecutionUid, i.Index, i.LoopIndex, i.InstId, i.Status, i.Name, i.Members,
       i.Uid, i.SubmitData, i.JsonStr});
  if (!r.ok()) return r.status();
  return r->last_insert_id;
}

Status UpdateFormInst(const FormInst& i) {
  auto db = Db();
  if (!db.ok()) return db.status();
  return (*db)
      ->Exec(
          "update form_inst set workflow_id=?, execution_uid=?, `index`=?, loop_index=?, "
          "node_id=?, status=?, name=?, members=?, uid=?, submit_data=?, json_str=?, update_at=? "
          "where id=?",
          {i.WorkflowId, i.ExecutionUid, i.Index, i.LoopIndex, i.InstId, i.Status, i.Name,
           i.Members, i.Uid, i.SubmitData, i.JsonStr, Now(**db), i.Id})
      .status();
}

Result<FormInst> GetFormInst(const std::string& execution_uid, const std::string& node_id,
                             int64_t index, int64_t loop_index) {
  return One<FormInst>(FormInstFromRow,
                       "select * from form_inst where execution_uid=? and node_id=? and `index`=? "
                       "and loop_index=? limit 1",
                       {execution_uid, node_id, index, loop_index});
}

Result<FormInst> GetLatestUnSubmitFormInst(const std::string& execution_uid,
                                           const std::string& node_id) {
  return One<FormInst>(FormInstFromRow,
                       "select * from form_inst where execution_uid=? and node_id=? and status=? "
                       "order by id desc limit 1",
                       {execution_uid, node_id, std::string("todo")});
}

Result<bool> CompleteFormInst(int64_t id, const std::string& submit_data) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto r = (*db)->Exec(
      "update form_inst set status=?, submit_data=?, update_at=? where id=? and status=?",
      {std::string("done"), submit_data, Now(**db), id, std::string("todo")});
  if (!r.ok()) return r.status();
  return r->affected_rows == 1;
}

Result<std::pair<FormInst, FormInstOperation>> GetSubmitFormInstDetail(
    const std::string& user, const std::string& execution_uid, const std::string& node_id,
    int64_t op_id) {
  // The instance of that submission, so each turn of a loop shows its own.
  auto op = One<FormInstOperation>(
      FormOpFromRow,
      "select * from form_inst_operation where id=? and user=? and execution_uid=? and node_id=?",
      {op_id, user, execution_uid, node_id});
  // The lookup matches user, run and node besides the id, so another user's op_id ends here as an
  // error.
  if (!op.ok()) return op.status();
  auto inst =
      One<FormInst>(FormInstFromRow, "select * from form_inst where id=?", {op->FormInstId});
  if (!inst.ok()) return inst.status();
  // One instance can have records from several members, while its own column holds a single text.
  // The answer shows what this submission contained; the stored row is not changed.
  inst->SubmitData = op->SubmitData;
  return std::make_pair(std::move(*inst), std::move(*op));
}

Result<int64_t> AddFormInstOperation(const FormInstOperation& o) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto r = (*db)->Exec(
      "insert into form_inst_operation (execution_uid, node_id, form_inst_id, user, name, "
      "submit_data, status) values (?,?,?,?,?,?,?)",
      {o.ExecutionUid, o.InstId, o.FormInstId, o.User, o.Name, o.SubmitData, o.Status});
  if (!r.ok()) return r.status();
  return r->last_insert_id;
}

// Replaces every column but id and create_at, so o must be complete. As with UpdateFormInst, an
// unknown Id is not reported.
Status UpdateFormInstOperation(const FormInstOperation& o) {
  auto db = Db();
  if (!db.ok()) return db.status();
  return (*db)
      ->Exec(
          "update form_inst_operation set execution_uid=?, node_id=?, form_inst_id=?, user=?, "
          "name=?, submit_data=?, status=?, update_at=? where id=?",
          {o.ExecutionUid, o.InstId, o.FormInstId, o.User, o.Name, o.SubmitData, o.Status,
           Now(**db), o.Id})
      .status();
}

// There is no ordering, so if the user has several records for the instance, which one comes back
// is not fixed.
Result<FormInstOperation> GetUserFormInstOperation(const std::string& user, int64_t form_inst_id) {
  return One<FormInstOperation>(
      FormOpFromRow, "select * from form_inst_operation where user=? and form_inst_id=? limit 1",
      {user, form_inst_id});
}

// A database failure gives an empty list, the same as an instance without submissions.
std::vector<FormInstOperation> GetAllFormInstOperationByFormInstId(int64_t form_inst_id) {
  std::vector<FormInstOperation> out;
  auto db = Db();
  if (!db.ok()) return out;
  auto rows =
      (*db)->Query("select * from form_inst_operation where form_inst_id=?", {form_inst_id});
  if (!rows.ok()) return out;
  for (const auto& r : *rows) out.push_back(FormOpFromRow(r));
  return out;
}

Result<FormInstOperationPage> GetFormInstOperationList(const std::string& user,
                                                       const std::string& keyword,
                                                       const std::string& status, int64_t limit,
                                                       int64_t offset) {
  // Starts at "from" so that one text serves both the count and the page. The values in args must
  // stay in the order of the question marks: user first, then keyword.
  std::string where = "from form_inst_operation where user=?";
  std::vector<storage::Param> args{user};
  if (!keyword.empty()) {
    where += " and lower(name) like ? escape '!'";
    // The pattern is compared with the lowered name, so it has to be lower case itself, with "!"
    // in front of a literal % or _.
    args.emplace_back(LikeContains(keyword));
  }
  // Translates the status words into the stored numbers. Any other text, the empty one included,
  // adds no condition and lists both kinds.
  if (status == "todo") where += " and status=0";
  if (status == "done") where += " and status=1";
  auto page = CountAndPage("*", where, " order by id desc", std::move(args), limit, offset);
  if (!page.ok()) return page.status();
  FormInstOperationPage out;
  out.total = page->total;
  for (const auto& r : page->rows) out.list.push_back(FormOpFromRow(r));
  return out;
}

}  // namespace vireon::models
