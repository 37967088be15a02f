/*
 * Serves the forms of workflow nodes: owners save drafts, users read a form or one of its
 * instances, and a submission starts a run or lets a waiting node go on. Submit makes that choice,
 * sending a positive workflowId to StartFormWorkflow and otherwise a non-empty executionUid to
 * CompleteWaitingForm. Both store the submitted data before the run is created or the node is
 * resumed. Three records work together: the form is the definition, the instance is that
 * definition within one run, and the operation is one user's submission to an instance. List links
 * to operations, and Inst opens what such a link names.
 */
#include "controllers/form_controller.h"

#include <chrono>
#include <vector>

#include "base/app.h"
#include "base/workflow.h"
#include "controllers/api_controller.h"
#include "controllers/controller_util.h"
#include "controllers/time_text.h"
#include "controllers/trigger_kind.h"
#include "global/execution_log.h"
#include "global/identity.h"
#include "models/app_inst.h"
#include "models/execution.h"
#include "models/run_factory.h"
#include "models/form.h"
#include "models/workflow.h"
#include "utils/crypto.h"
#include "utils/logger.h"
#include "utils/snowflake.h"
#include "utils/time_source.h"

namespace vireon::controllers {
namespace {

// Answered in three cases by CompleteWaitingForm: no unsubmitted instance is found, the caller's
// operation is already submitted, or another submission completed the instance first.
constexpr std::string_view kRepeated = "Do not submit repeatedly!";

// Shared by Add, Update and Get. Get reads only workflowId and instId, so name and jsonStr have no
// effect there.
struct FormRequest {
  int64_t workflowId = 0;
  std::string instId, name, jsonStr;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("workflowId", &FormRequest::workflowId),
                           json::Field("instId", &FormRequest::instId),
                           json::Field("name", &FormRequest::name),
                           json::Field("jsonStr", &FormRequest::jsonStr));
  }
};

// These are the values List writes into each record's link as execution_uid, inst_id and op_id;
// opId is the id of the operation, not of the form instance.
struct InstRequest {
  std::string executionUid, instId;
  int64_t opId = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("executionUid", &InstRequest::executionUid),
                           json::Field("instId", &InstRequest::instId),
                           json::Field("opId", &InstRequest::opId));
  }
};

// workflowId and executionUid select the case in Submit. If both are given, a positive workflowId
// wins and executionUid is ignored.
struct FormSubmitRequest {
  int64_t workflowId = 0;
  std::string executionUid, instId;
  json::Json submitData;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("workflowId", &FormSubmitRequest::workflowId),
                           json::Field("executionUid", &FormSubmitRequest::executionUid),
                           json::Field("instId", &FormSubmitRequest::instId),
                           json::ObjectField("submitData", &FormSubmitRequest::submitData));
  }
};

struct FormListRequest {
  int64_t limit = 0, offset = 0;
  std::string keyword, status;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("limit", &FormListRequest::limit),
                           json::Field("offset", &FormListRequest::offset),
                           json::Field("keyword", &FormListRequest::keyword),
                           json::Field("status", &FormListRequest::status));
  }
};

struct AddAnswer {
  int64_t id = 0;
  std::string uid;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &AddAnswer::id), json::Field("uid", &AddAnswer::uid));
  }
};

struct GetAnswer {
  std::string uid, user, name, jsonStr, createAt, updateAt;
  static constexpr auto JsonFields() {
    using G = GetAnswer;
    return std::make_tuple(json::Field("uid", &G::uid), json::Field("user", &G::user),
                           json::Field("name", &G::name), json::Field("jsonStr", &G::jsonStr),
                           json::Field("createAt", &G::createAt),
                           json::Field("updateAt", &G::updateAt));
  }
};

struct InstAnswer {
  std::string executionUid, instId, uid, submitter, name, status, jsonStr;
  // Defaults to an object, so the answer carries {} instead of null when the stored submission is
  // not a readable JSON object.
  json::Json submitData = json::Json::object();
  std::string createAt, updateAt;
  static constexpr auto JsonFields() {
    using I = InstAnswer;
    return std::make_tuple(
        json::Field("executionUid", &I::executionUid), json::Field("instId", &I::instId),
        json::Field("uid", &I::uid), json::Field("submitter", &I::submitter),
        json::Field("name", &I::name), json::Field("status", &I::status),
        json::Field("jsonStr", &I::jsonStr), json::Field("submitData", &I::submitData),
        json::Field("createAt", &I::createAt), json::Field("updateAt", &I::updateAt));
  }
};

struct ExecutionUidAnswer {
  std::string executionUid;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("executionUid", &ExecutionUidAnswer::executionUid));
  }
};

// id is the operation's id and formInstId the instance it belongs to. The "UpdateAt" key has a
// capital U, unlike "createAt", and clients see that exact name.
struct FormListItem {
  int64_t id = 0, formInstId = 0;
  std::string name, url, createAt, UpdateAt;
  static constexpr auto JsonFields() {
    using L = FormListItem;
    return std::make_tuple(json::Field("id", &L::id), json::Field("formInstId", &L::formInstId),
                           json::Field("name", &L::name), json::Field("url", &L::url),
                           json::Field("createAt", &L::createAt),
                           json::Field("UpdateAt", &L::UpdateAt));
  }
};

struct FormListAnswer {
  std::vector<FormListItem> list;
  int64_t total = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("list", &FormListAnswer::list),
                           json::Field("total", &FormListAnswer::total));
  }
};

// A draft belongs to the owner of its workflow: nobody saves a form on another's node.
Status CheckOwner(int64_t workflow_id, const std::string& user) {
  auto w = models::GetWorkflow(workflow_id);
  if (!w.ok()) return w.status();
  if (w->User != user) return Status::Error("Not Owner");
  return {};
}

// Hashes the definition together with the current time in nanoseconds, so saving the same
// definition again later gives another uid. For "{}" at 5 ns the hashed text is "{}-5". Only the
// same text at the same clock reading would repeat a uid.
std::string NewFormUid(const std::string& json_str) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      utils::Now().time_since_epoch())
                      .count();
  return utils::MD5(json_str + "-" + std::to_string(ns));
}

// Case A: a submission that starts a form-trigger workflow. Its instance and submission are
// stored under the run's uid before the run exists, so its trigger node finds them.
void StartFormWorkflow(BaseController& c, int64_t workflow_id, const std::string& data) {
  // No owner check here, unlike Add and Update: the submitter may be any signed-in user, and the
  // form-trigger test below limits which workflows can be started this way.
  auto w = models::GetWorkflow(workflow_id);
  if (!w.ok()) return c.ResponseJsonError(kInvalidParams, w.status().message());
  if (!w->Enabled) return c.ResponseJsonError(kInvalidParams, "Not Enable");
  base::WorkflowData graph;
  if (Status s = json::Unmarshal(w->Apps, &graph); !s.ok()) {
    return c.ResponseJsonError(kInvalidParams, s.message());
  }
  // Checked before GetStartApp so that a workflow without nodes gets its own message.
  if (graph.apps.empty()) return c.ResponseJsonError(kInvalidParams, "can not find start app");
  auto start = base::GetStartApp(graph.apps, "");
  if (!start.ok()) return c.ResponseJsonError(kInvalidParams, start.status().message());
  if (!models::IsFormTrigger(w->Id, start->inst_id)) {
    return c.ResponseJsonError(kInvalidParams, "Not a form-trigger workflow");
  }
  // Looked up by workflow and node, not by c.User, since the submitter is often not the one who
  // saved the form.
  auto form = models::GetFormById(w->Id, start->inst_id);
  if (!form.ok()) return c.ResponseJsonError(kInvalidParams, form.status().message());

  // Made here instead of being taken from the new run, because the instance and the operation need
  // it first. The same value is put into e.Uid below; if they differed, the trigger node would not
  // find its submission.
  const std::string uid = utils::GenerateUid();
  models::FormInst inst;
  inst.WorkflowId = w->Id;
  inst.ExecutionUid = uid;
  inst.InstId = start->inst_id;
  inst.Name = start->name;
  // Stored as finished from the start: the data is already there, so nothing waits for this
  // instance, and Inst shows it with its fields disabled.
  inst.Status = "done";
  // Joined without separators: workflow 7, run uid "ab" and node "n1" hash the text "7abn10".
  inst.Uid = utils::MD5(std::to_string(w->Id) + uid + start->inst_id + "0");
  inst.SubmitData = data;
  // The instance keeps its own copy of the definition. A later Update of the form does not change
  // what Inst shows for this submission.
  inst.JsonStr = form->JsonStr;
  auto inst_id = models::AddFormInst(inst);
  if (!inst_id.ok()) return c.ResponseJsonError(kInvalidParams, inst_id.status().message());
  models::FormInstOperation op;
  op.ExecutionUid = uid;
  op.InstId = start->inst_id;
  // The operation refers to the instance by its stored id, so the instance has to be added first.
  op.FormInstId = *inst_id;
  op.User = c.User;
  op.Name = form->Name;
  op.SubmitData = data;
  // 1 marks the operation as submitted; CompleteWaitingForm refuses a caller whose operation
  // already has it.
  op.Status = 1;
  if (auto id = models::AddFormInstOperation(op); !id.ok()) {
    return c.ResponseJsonError(kInvalidParams, id.status().message());
  }

  // The run takes the submission as its data, and its uid is then replaced by the one the two
  // records above were stored under.
  models::Execution e = models::NewRun(models::RunStart::kTrigger, models::RunWorkflow::Of(*w), data);
  e.Uid = uid;
  auto [made, st] = models::CreateExecution(std::move(e));
  if (!st.ok()) {
    log::Error("add execution with workflow id:", w->Id, ", name:", w->Name,
               ", error:", st.message());
    return c.ResponseJsonError(kInvalidParams, st.message());
  }
  log::Info("add execution(uid:", made, ") with workflow id:", w->Id, ", name:", w->Name,
            " success");
  c.ResponseJsonOK(ExecutionUidAnswer{made});
}

// Case B: completes a waiting form node; only the submission whose write turned the instance
// "done" queues the node.
void CompleteWaitingForm(BaseController& c, const FormSubmitRequest& r, const std::string& data) {
  // Not found is answered as a repeat, since an instance that was already completed no longer
  // counts as unsubmitted. Other errors keep their own message.
  auto inst = models::GetLatestUnSubmitFormInst(r.executionUid, r.instId);
  if (!inst.ok()) {
    if (inst.status().IsNotFound()) return c.ResponseJsonError(kInvalidParams, kRepeated);
    return c.ResponseJsonError(kInvalidParams, inst.status().message());
  }
  // "*" opens the form to any signed-in user, who then needs no operation beforehand. Otherwise
  // the caller must already have one for this instance, or is answered "Invalid submitter".
  const bool anybody = inst->Members == "*";
  models::FormInstOperation mine;
  if (!anybody) {
    auto op = models::GetUserFormInstOperation(c.User, inst->Id);
    if (!op.ok()) {
      if (op.status().IsNotFound()) return c.ResponseJsonError(kInvalidParams, "Invalid submitter");
      return c.ResponseJsonError(kInvalidParams, op.status().message());
    }
    if (op->Status == 1) return c.ResponseJsonError(kInvalidParams, kRepeated);
    // Copied whole, so the update further down keeps the record's id and other fields and changes
    // only SubmitData and Status.
    mine = *op;
  }
  // The checks above can be passed by two members at the same moment; this write decides between
  // them. One gets true and goes on, the other gets false and returns without touching its
  // operation or resuming the node. Nothing that must happen once may move above this line.
  auto won = models::CompleteFormInst(inst->Id, data);
  if (!won.ok()) return c.ResponseJsonError(kInvalidParams, won.status().message());
  if (!*won) return c.ResponseJsonError(kInvalidParams, kRepeated);
  // The operation is written only after the instance was won, so a losing submission leaves no
  // record marked as submitted.
  if (anybody) {
    models::FormInstOperation op;
    op.ExecutionUid = inst->ExecutionUid;
    op.InstId = inst->InstId;
    op.FormInstId = inst->Id;
    op.User = c.User;
    op.Name = inst->Name;
    op.SubmitData = data;
    op.Status = 1;
    (void)models::AddFormInstOperation(op);
  } else {
    mine.SubmitData = data;
    mine.Status = 1;
    (void)models::UpdateFormInstOperation(mine);
  }
  // The node is resumed under the workflow owner's name, not the submitter's, hence this lookup.
  auto w = models::GetWorkflow(inst->WorkflowId);
  const std::string owner = w.ok() ? w->User : std::string();
  // Index and LoopIndex come from the stored instance, so the request cannot choose which turn of
  // the node is resumed.
  auto q = models::ResumeWaitingNode(owner, r.executionUid, r.instId, inst->Index,
                                     inst->LoopIndex);
  // "<nil>" stands for no error, here and in the run's own log below.
  log::Info("submit form=>INCR inqueue appinst, after:", q.count.ok() ? *q.count : 0, ", ",
            q.count.ok() ? std::string("<nil>") : q.count.status().message());
  global::WorkflowInfo(r.executionUid, "submit form=>push form appinst(" + inst->Name + ":" +
                                           r.instId + ") back to " +
                                           std::string(models::kAppInstQueue) +
                                           " queue, result:" +
                                           (q.pushed.ok() ? "<nil>" : q.pushed.message()));
  c.ResponseJsonOK();
}

}  // namespace

void FormController::Add(BaseController& c) {
  FormRequest r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kInvalidParameters);
  if (Status s = CheckOwner(r.workflowId, c.User); !s.ok()) {
    return c.ResponseJsonError(kInvalidParams, s.message());
  }
  models::Form f;
  f.Uid = NewFormUid(r.jsonStr);
  // Worked out from the workflow as stored, not taken from the request, so a client cannot declare
  // its draft a trigger form.
  f.IsTrigger = models::IsFormTrigger(r.workflowId, r.instId);
  f.Name = r.name;
  f.User = c.User;
  f.WorkflowId = r.workflowId;
  f.InstId = r.instId;
  f.JsonStr = r.jsonStr;
  f.Enabled = true;
  auto id = models::AddForm(f);
  if (!id.ok()) return c.ResponseJsonError(kInvalidParams, id.status().message());
  c.ResponseJsonOK(AddAnswer{*id, f.Uid});
}

void FormController::Update(BaseController& c) {
  FormRequest r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kInvalidParameters);
  if (Status s = CheckOwner(r.workflowId, c.User); !s.ok()) {
    return c.ResponseJsonError(kInvalidParams, s.message());
  }
  // Loads the caller's existing draft and changes three fields, leaving its uid and the rest as
  // they were. Without a draft this is an error: Update does not create one.
  auto f = models::GetForm(c.User, r.workflowId, r.instId);
  if (!f.ok()) return c.ResponseJsonError(kInvalidParams, f.status().message());
  f->Name = r.name;
  f->JsonStr = r.jsonStr;
  // Set again on each save, because the node may have become a trigger, or stopped being one,
  // since the draft was added.
  f->IsTrigger = models::IsFormTrigger(r.workflowId, r.instId);
  if (auto n = models::UpdateForm(*f); !n.ok()) {
    return c.ResponseJsonError(kInvalidParams, n.status().message());
  }
  c.ResponseJsonOK();
}

void FormController::Get(BaseController& c) {
  FormRequest r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kInvalidParameters);
  // The caller's own draft comes first; the wider lookup below is tried only when that one is not
  // found, so other errors are reported as they are.
  auto f = models::GetForm(c.User, r.workflowId, r.instId);
  // A form-trigger workflow's form is filled in by whoever its owner hands the link to: every
  // signed-in user may submit it, so everyone reads its definition.
  if (!f.ok() && f.status().IsNotFound() && models::IsFormTrigger(r.workflowId, r.instId)) {
    f = models::GetFormById(r.workflowId, r.instId);
  }
  if (!f.ok()) return c.ResponseJsonError(kInvalidParams, f.status().message());
  c.ResponseJsonOK(GetAnswer{f->Uid, f->User, f->Name, f->JsonStr,
                             StoredTimeToRfc3339(f->CreateAt), StoredTimeToRfc3339(f->UpdateAt)});
}

void FormController::Inst(BaseController& c) {
  InstRequest r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kInvalidParameters);
  auto found = models::GetSubmitFormInstDetail(c.User, r.executionUid, r.instId, r.opId);
  if (!found.ok()) return c.ResponseJsonError(kInvalidParams, found.status().message());
  const auto& [inst, op] = *found;
  InstAnswer a;
  // Text that does not parse, or parses to something other than an object, leaves submitData as
  // {}. The find() below then simply matches nothing.
  if (auto data = json::Parse(op.SubmitData); data.ok() && data->is_object()) {
    a.submitData = std::move(*data);
  }
  models::FormData doc;
  if (Status s = json::Unmarshal(inst.JsonStr, &doc); !s.ok()) {
    return c.ResponseJsonError(kInvalidParams, s.message());
  }
  const bool open = inst.Status == "todo";
  // An open form keeps its designed defaults and stays editable. A closed one shows what was sent:
  // with {"age": 30}, the field whose vModel is "age" gets default 30, a field missing from the
  // data gets null, and both are disabled.
  for (auto& field : doc.fields) {
    if (!open) {
      auto it = a.submitData.find(field.vModel);
      field.config.defaultValue = it == a.submitData.end() ? json::Json() : *it;
    }
    field.disabled = !open;
  }
  // The answer carries this rewritten definition, not the stored text, so the changes to defaults
  // and disabled reach the client. The stored instance is left unchanged.
  auto text = json::Marshal(doc);
  if (!text.ok()) return c.ResponseJsonError(kInvalidParams, text.status().message());
  a.executionUid = inst.ExecutionUid;
  a.instId = inst.InstId;
  a.uid = inst.Uid;
  // Submitter and both times come from the operation, while name and status come from the
  // instance. On a form with several members the status can therefore be "done" though this member
  // did not send it.
  a.submitter = op.User;
  a.name = inst.Name;
  a.status = inst.Status;
  a.jsonStr = std::move(*text);
  a.createAt = StoredTimeToRfc3339(op.CreateAt);
  a.updateAt = StoredTimeToRfc3339(op.UpdateAt);
  c.ResponseJsonOK(a);
}

void FormController::Submit(BaseController& c) {
  FormSubmitRequest r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kInvalidParameters);
  // Turned into text once, since both cases store the submission as a string.
  auto data = json::Marshal(r.submitData);
  if (!data.ok()) return c.ResponseJsonError(kInvalidParams, kInvalidParameters);
  // Tested before executionUid, so the order decides when a request carries both. With neither,
  // the request falls through to the error below.
  if (r.workflowId > 0) return StartFormWorkflow(c, r.workflowId, *data);
  if (!r.executionUid.empty()) return CompleteWaitingForm(c, r, *data);
  c.ResponseJsonError(kInvalidParams, kInvalidParameters);
}

void FormController::List(BaseController& c) {
  FormListRequest r;
  if (!c.DecodeBody(&r).ok()) {
    return c.ResponseJsonError(kInvalidParams, "REQUEST_PARAMS_INVALID");
  }
  // Out-of-range sizes fall back to 20 instead of being cut to the maximum: 100 stays 100, but 101
  // becomes 20, as does a missing limit.
  if (r.limit == 0 || r.limit > 100) r.limit = 20;
  auto page = models::GetFormInstOperationList(c.User, r.keyword, r.status, r.limit, r.offset);
  FormListAnswer a;
  if (page.ok()) {
    a.total = page->total;
    const std::string host = PublicHostText();
    for (const auto& op : page->list) {
      // Filled by position in FormListItem's order. The link for operation 9 of run "ab" at node
      // "n1" ends in "/#/form_inst?execution_uid=ab&inst_id=n1&op_id=9", which gives the page the
      // values Inst asks for.
      a.list.push_back({op.Id, op.FormInstId, op.Name,
                        host + "/#/form_inst?execution_uid=" + op.ExecutionUid +
                            "&inst_id=" + op.InstId + "&op_id=" + std::to_string(op.Id),
                        StoredTimeToRfc3339(op.CreateAt), StoredTimeToRfc3339(op.UpdateAt)});
    }
  }
  c.ResponseJsonOK(a);
}

std::string FormTriggerAddress(const models::Workflow& w) {
  const models::Form f = models::GetFormTriggerByWorkflowId(w.Id);
  // The lookup returns a plain Form with no status, so Id 0 is the sign that the workflow has no
  // trigger form.
  if (f.Id == 0) return "";
  return PublicHostText() + "/#/form?workflow_id=" + std::to_string(w.Id) + "&inst_id=" + f.InstId;
}

}  // namespace vireon::controllers
