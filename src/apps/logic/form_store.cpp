/*
 * UseFormStore fills the shared FormServices with functions that call the models layer and convert
 * between its records and those of the form nodes. The two sides name some fields differently:
 * NodeId here is InstId there, and Form is JsonStr. Store errors pass through as statuses, except
 * for the list of submissions, which has no status to carry one.
 */
#include "apps/logic/forms.h"

#include "models/form.h"
#include "utils/timefmt.h"

namespace vireon::apps::logic {
namespace {

// The first 19 characters hold the date and time down to the second. Any fraction or zone after
// them is dropped, a "T" at index 10 becomes a space, and the rest is read as local time. Text
// that does not parse gives the default time point, not an error.
utils::TimePoint StoredTimePoint(const std::string& text) {
  std::string normal = text.substr(0, 19);
  if (normal.size() > 10 && normal[10] == 'T') normal[10] = ' ';
  auto t = utils::ParseLocalTime(normal);
  return t.ok() ? *t : utils::TimePoint{};
}

FormInst ToNode(const models::FormInst& i) {
  FormInst n;
  n.Id = i.Id;
  n.WorkflowId = i.WorkflowId;
  n.ExecutionUid = i.ExecutionUid;
  n.Index = i.Index;
  n.LoopIndex = i.LoopIndex;
  n.NodeId = i.InstId;
  n.Status = i.Status;
  n.Name = i.Name;
  n.Members = i.Members;
  n.Uid = i.Uid;
  n.SubmitData = i.SubmitData;
  n.Form = i.JsonStr;
  n.CreateAt = StoredTimePoint(i.CreateAt);
  return n;
}

}  // namespace

void UseFormStore() {
  FormServices& f = Forms();
  f.GetFormById = [](int64_t workflow_id,
                     const std::string& node_id) -> Result<FormDefinition> {
    auto form = models::GetFormById(workflow_id, node_id);
    if (!form.ok()) return form.status();
    return FormDefinition{form->Id, form->WorkflowId, form->InstId, form->JsonStr};
  };
  // Id and CreateAt of the given instance are not passed on to the store.
  f.AddFormInst = [](const FormInst& n) {
    models::FormInst i;
    i.WorkflowId = n.WorkflowId;
    i.ExecutionUid = n.ExecutionUid;
    i.Index = n.Index;
    i.LoopIndex = n.LoopIndex;
    i.InstId = n.NodeId;
    i.Status = n.Status;
    i.Name = n.Name;
    i.Members = n.Members;
    i.Uid = n.Uid;
    i.SubmitData = n.SubmitData;
    i.JsonStr = n.Form;
    return models::AddFormInst(i);
  };
  f.GetFormInst = [](const std::string& uid, const std::string& node_id, int64_t index,
                     int64_t loop_index) -> Result<FormInst> {
    auto i = models::GetFormInst(uid, node_id, index, loop_index);
    if (!i.ok()) return i.status();
    return ToNode(*i);
  };
  f.AddFormInstOperation = [](const FormInstOperation& n) {
    models::FormInstOperation o;
    o.ExecutionUid = n.ExecutionUid;
    o.InstId = n.NodeId;
    o.FormInstId = n.FormInstId;
    o.User = n.User;
    o.Name = n.Name;
    o.SubmitData = n.SubmitData;
    o.Status = n.Status;
    return models::AddFormInstOperation(o);
  };
  f.GetAllFormInstOperationByFormInstId = [](int64_t id) {
    std::vector<FormInstOperation> out;
    for (const auto& o : models::GetAllFormInstOperationByFormInstId(id)) {
      // The values are matched to FormInstOperation by position, so their order must follow the
      // field order in forms.h. Swapping two strings would still compile.
      out.push_back({o.Id, o.ExecutionUid, o.InstId, o.FormInstId, o.User, o.Name, o.SubmitData,
                     o.Status, StoredTimePoint(o.CreateAt), StoredTimePoint(o.UpdateAt)});
    }
    return out;
  };
}

}  // namespace vireon::apps::logic
