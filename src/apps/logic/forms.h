#pragma once
// What the form nodes ("form-task" and "form-trigger") need of the form store, which lives
// with the inbox and approvals: the operations are installed at start-up; until then each
// answers an error, so a form node fails visibly instead of waiting for ever.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/workflow.h"
#include "utils/status.h"
#include "utils/timefmt.h"

namespace vireon::apps::logic {

// The "draft" form definition of a workflow's node.
struct FormDefinition {
  int64_t Id = 0;
  int64_t WorkflowId = 0;
  std::string NodeId;
  std::string Form;  // the definition's JSON text
};

struct FormInst {
  int64_t Id = 0;
  int64_t WorkflowId = 0;
  std::string ExecutionUid;
  int64_t Index = 0;
  int64_t LoopIndex = 0;
  std::string NodeId;
  std::string Status = "todo";
  std::string Name;
  std::string Members;  // joined with ","; "*" is anybody
  std::string Uid;
  std::string SubmitData;
  std::string Form;
  utils::TimePoint CreateAt;
};

// One member's submission of a form instance.
struct FormInstOperation {
  int64_t Id = 0;
  std::string ExecutionUid;
  std::string NodeId;
  int64_t FormInstId = 0;
  std::string User;
  std::string Name;
  std::string SubmitData;
  int64_t Status = 0;  // 0 not submitted, 1 submitted
  utils::TimePoint CreateAt;
  utils::TimePoint UpdateAt;
};

struct FormServices {
  // The "draft" definition; Status::NotFound when there is none.
  std::function<Result<FormDefinition>(int64_t workflow_id, const std::string& node_id)>
      GetFormById;
  std::function<Result<int64_t>(const FormInst&)> AddFormInst;
  // Status::NotFound when the node instance has no form instance.
  std::function<Result<FormInst>(const std::string& execution_uid, const std::string& node_id,
                                 int64_t index, int64_t loop_index)>
      GetFormInst;
  std::function<Result<int64_t>(const FormInstOperation&)> AddFormInstOperation;
  // In the store's order; a store error gives an empty list.
  std::function<std::vector<FormInstOperation>(int64_t form_inst_id)>
      GetAllFormInstOperationByFormInstId;
};

// The process's form services; set at start-up (and by tests) before nodes run.
FormServices& Forms();
void ResetForms();
// Installs the operations of the form store (models/form.h).
void UseFormStore();

// The output of a form node: "Name", "Members", "CreateAt" and "SubmitList" (one
// {"OpId","User","SubmitData","Status","SubmitAt"} per submission; [] when none).
base::Json FormOutput(const FormInst& inst, const std::vector<FormInstOperation>& ops);

}  // namespace vireon::apps::logic
