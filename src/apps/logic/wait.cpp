/*
 * Implements three workflow nodes whose work may finish outside the run that starts it: an inbound
 * callback, a form filled in by members, and a child workflow. None of them blocks. A first Run
 * stores a record keyed by the execution and node, then returns false in the first RunResult field
 * to leave the node waiting. A later Run finds that record and returns true with the output. The
 * stored record, not the object, carries state between the two passes, so the lookup must come
 * before any creation. WaitNodes exposes the three as table rows.
 */
#include "apps/logic/wait.h"

#include <ctime>

#include "apps/logic/forms.h"
#include "base/app_params.h"
#include "env/settings.h"
#include "global/execution_log.h"
#include "models/app_inst.h"
#include "models/execution.h"
#include "models/run_factory.h"
#include "models/wait.h"
#include "models/workflow.h"
#include "utils/crypto.h"
#include "utils/values.h"

namespace vireon::apps::logic {
namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;

class Callback : public IApp {
 public:
  Callback(const AppData& /*data*/, BaseApp base) : IApp(std::move(base)) {}

  // The stored token tells the passes apart: with none, or an empty one, a token is issued and the
  // node waits; otherwise the trigger data is read and the node finishes.
  RunResult Run() override {
    const BaseApp& b = base_;
    auto token = models::GetAppInstTriggerToken(b.User, b.ExecutionUid, b.AppInstId, b.Index);
    // Not-found means a first pass and goes on. Other errors return here, so a failed read cannot
    // replace a token already handed out.
    if (!token.ok() && !token.status().IsNotFound()) return {false, Json(), token.status()};
    if (!token.ok() || token->empty()) {
      std::string fresh = NewCallbackToken(utils::Now());
      Status st =
          models::SetAppInstTriggerToken(b.User, b.ExecutionUid, b.AppInstId, b.Index, fresh);
      // The output is filled in even while waiting, because the URL must be known before anyone
      // can call it.
      return {false, Output(fresh, Json()), st};
    }
    auto data =
        models::GetAppInstTriggerData(b.User, b.ExecutionUid, b.AppInstId, b.Index, b.LoopIndex);
    return {true, Output(*token, utils::StrToJsonObj(data.ok() ? *data : "")), {}};
  }

 private:
  // PublicHost is joined directly to a path that begins with a slash, so it should not end with
  // one.
  static Json Output(const std::string& token, Json data) {
    return {{"CallbackId", token},
            {"CallbackUrl", env::RunTimeCmdFlag.PublicHost + "/v1/webhook/callback/" + token},
            {"TriggerData", std::move(data)}};
  }
};

class Form : public IApp {
 public:
  Form(const AppData& data, BaseApp base) : IApp(std::move(base)) {
    Members = base::FormattedList(base::ParamValue(base::ResolvedParams(data), "members"));
  }

  // An existing instance ends the node with the form and its operations; otherwise one is created
  // and the node waits.
  RunResult Run() override {
    const BaseApp& b = base_;
    FormServices& forms = Forms();
    auto inst = forms.GetFormInst(b.ExecutionUid, b.AppInstId, b.Index, b.LoopIndex);
    if (inst.ok()) {
      return {true, FormOutput(*inst, forms.GetAllFormInstOperationByFormInstId(inst->Id)), {}};
    }
    if (!inst.status().IsNotFound()) return {false, Json(), inst.status()};
    auto def = forms.GetFormById(b.WorkflowId, b.AppInstId);
    if (!def.ok()) return {false, Json(), def.status()};
    // Members are stored twice: joined here, so alice and bob become "alice,bob", and below as one
    // operation each. An empty list still creates the instance, with no operations.
    std::string members;
    for (const std::string& m : Members) {
      if (!members.empty()) members.push_back(',');
      members += m;
    }
    FormInst record;
    record.WorkflowId = b.WorkflowId;
    record.ExecutionUid = b.ExecutionUid;
    record.Index = b.Index;
    record.LoopIndex = b.LoopIndex;
    record.NodeId = b.AppInstId;
    record.Name = b.Name;
    record.Members = members;
    record.Status = "todo";
    record.Uid = utils::MD5(std::to_string(b.WorkflowId) + b.ExecutionUid + b.AppInstId +
                            std::to_string(b.Index));
    record.Form = def->Form;
    record.CreateAt = utils::Now();
    auto id = forms.AddFormInst(record);
    // Operations refer to the new instance's id, so they can be added only after the insert
    // succeeds.
    if (id.ok()) {
      for (const std::string& m : Members) {
        FormInstOperation op;
        op.ExecutionUid = b.ExecutionUid;
        op.NodeId = b.AppInstId;
        op.FormInstId = *id;
        op.User = m;
        op.Name = b.Name;
        op.CreateAt = op.UpdateAt = record.CreateAt;
        (void)forms.AddFormInstOperation(op);
      }
    }
    return {false, Json(), id.status()};
  }

  std::vector<std::string> Members;
};

class WorkflowExecute : public IApp {
 public:
  WorkflowExecute(const AppData& data, BaseApp base) : IApp(std::move(base)) {
    const Json& p = base::ResolvedParams(data);
    ChildId = base::ParamInt(p, "child_workflow_id");
    Operation = base::ParamText(p, "operation");
    Data = base::ParamText(p, "data");
  }

  // The child must exist, be enabled and belong to the user running the parent, tested in that
  // order so the first failure gives the message.
  Status Check() override {
    auto child = models::GetWorkflow(ChildId);
    if (!child.ok()) {
      if (child.status().IsNotFound())
        return Status::Error(std::to_string(ChildId) + " not exist!");
      return child.status();
    }
    if (!child->Enabled) return Status::Error(std::to_string(ChildId) + " is not enabled!");
    if (child->User != base_.User)
      return Status::Error(std::to_string(ChildId) + " is not permitted!");
    return {};
  }

  // Ignores the value and reports neither completion nor error; the child's output is collected by
  // Run.
  RunResult Resume(const Json& /*value*/) override { return {false, Json(), {}}; }

  // The link between parent node and child run marks the pass: if present, the child's output is
  // returned, and if absent, the child is created and linked.
  RunResult Run() override {
    if (Status st = Check(); !st.ok()) return {true, Json(), st};
    auto child = models::GetWorkflow(ChildId);
    if (!child.ok()) return {true, Json(), child.status()};
    const BaseApp& b = base_;
    auto link =
        models::GetSubExecution(b.WorkflowId, b.ExecutionUid, b.Index, b.LoopIndex, b.AppInstId);
    if (link.ok()) {
      global::WorkflowInfo(b.ExecutionUid,
                           "sub execution " + link->CUid + " is finished, get output and continue");
      auto out = models::GetExecutionOutput(b.User, link->CUid, child->Engine);
      return {true, utils::StrToJsonObj(out.ok() ? *out : ""), {}};
    }
    // Only a missing link may lead to a new child; going on after another error could start a
    // second one.
    if (!link.status().IsNotFound()) return {true, Json(), link.status()};
    models::Execution e =
        models::NewRun(models::RunStart::kSubWorkflow, models::RunWorkflow::Of(*child), Data);
    e.WorkflowId = ChildId;
    e.PUid = b.ExecutionUid;
    auto [uid, st] = models::CreateExecution(e);
    if (!st.ok()) {
      base_.WorkflowInfo("[subworkflow] add execution with workflow id:" + std::to_string(ChildId) +
                         ", name:" + child->Name + ", error:" + st.message());
      return {true, Json(), st};
    }
    base_.WorkflowInfo("[subworkflow] add execution(id:" + uid + ") with workflow id:" +
                       std::to_string(ChildId) + ", name:" + child->Name + " success");
    // Written after the child exists because it needs its uid. The parent fields match the
    // arguments of the GetSubExecution lookup above, so a later Run finds this row.
    models::SubExecution s;
    s.PWorkflowId = b.WorkflowId;
    s.PUid = b.ExecutionUid;
    s.PName = b.Name;
    s.PIndex = b.Index;
    s.PLoopIndex = b.LoopIndex;
    s.PNodeId = b.AppInstId;
    s.CWorkflowId = ChildId;
    s.CUid = uid;
    s.CStatus = e.Status;
    Status added = models::AddSubExecution(s).status();
    // "sync" yields false and waits; any other text yields true at once.
    return {Operation != "sync", Json(), added};
  }

  int64_t ChildId = 0;
  std::string Operation;
  std::string Data;
};

}  // namespace

// Builds the token from the local ISO year and week plus 13 random bytes in hex. %G must go with
// %V: 30 December 2024 falls in week 1 of 2025 and gives "20251" and 26 hex digits, where the
// calendar year would give week 1 of 2024. std::stoi drops the week's leading zero, so the length
// varies by one.
std::string NewCallbackToken(utils::TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char year[8] = {0}, week[4] = {0};
  std::strftime(year, sizeof year, "%G", &tm);
  std::strftime(week, sizeof week, "%V", &tm);
  unsigned char random[13];
  utils::RandomBytes(random, sizeof random);
  return std::to_string(std::stoi(year)) + std::to_string(std::stoi(week)) +
         utils::HexEncode(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
}

std::span<const base::NodeType> WaitNodes() {
  using base::Awaits;
  // Static storage keeps the rows alive after return, since the span does not own them.
  static constexpr base::NodeType kRows[] = {
      {.template_ = "callback",
       .construct = &base::New<Callback>,
       .awaits = Awaits::kCallback,
       .expires_instance_keys = true,
       .standard_only = true},
      {.template_ = "form-task",
       .construct = &base::New<Form>,
       .awaits = Awaits::kForm,
       .expires_instance_keys = true,
       .standard_only = true,
       .sample = {R"({"members":["alice"]})"}},
      // Only operation "sync" waits; "async" finishes once the child run is started.
      {.template_ = "workflow-execute",
       .construct = &base::NewChecked<WorkflowExecute>,
       .awaits = Awaits::kChildRun,
       .expires_instance_keys = true,
       .standard_only = true,
       .sample = {R"({"child_workflow_id":1,"operation":"sync","data":""})"}},
  };
  return kRows;
}

}  // namespace vireon::apps::logic
