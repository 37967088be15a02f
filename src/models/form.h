#pragma once
// Forms: the designer's definition of one node of a workflow (table "form"), one instance per
// run of a form node or per submission that started a workflow ("form_inst") and one
// submission record per member and instance ("form_inst_operation"). A waiting instance is
// completed by one conditional update, so of racing submissions exactly one goes on.
//
// Thread-safety: every function may be called from any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "utils/json.h"
#include "utils/list.h"
#include "utils/status.h"

namespace vireon::models {

// ---- the form designer's document ------------------------------------------------------

struct FormOption {
  std::string label;
  int64_t value = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("label", &FormOption::label),
                           json::Field("value", &FormOption::value));
  }
};

struct FormSlot {
  List<FormOption> options;  // null when the field has none
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("options", &FormSlot::options));
  }
};

struct FormStyle {
  std::string width;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::OmitEmpty("width", &FormStyle::width));
  }
};

struct FormFieldConfig {
  std::string label, tag, tagIcon, layout, document;
  json::Json defaultValue, labelWidth, optionType, renderKey;
  bool showLabel = false, required = false, border = false, changeTag = false;
  int64_t span = 0, formId = 0;
  std::vector<json::Json> regList;
  static constexpr auto JsonFields() {
    using C = FormFieldConfig;
    return std::make_tuple(
        json::OmitEmpty("label", &C::label), json::OmitEmpty("tag", &C::tag),
        json::OmitEmpty("tagIcon", &C::tagIcon), json::OmitEmpty("layout", &C::layout),
        json::OmitEmpty("document", &C::document),
        json::OmitEmpty("defaultValue", &C::defaultValue),
        json::OmitEmpty("labelWidth", &C::labelWidth),
        json::OmitEmpty("optionType", &C::optionType),
        json::OmitEmpty("renderKey", &C::renderKey), json::OmitEmpty("showLabel", &C::showLabel),
        json::OmitEmpty("required", &C::required), json::OmitEmpty("border", &C::border),
        json::OmitEmpty("changeTag", &C::changeTag), json::OmitEmpty("span", &C::span),
        json::OmitEmpty("formId", &C::formId), json::OmitEmpty("regList", &C::regList));
  }
};

struct FormField {
  FormFieldConfig config;
  std::string placeholder, type, format, value_format;
  FormStyle style;
  bool disabled = false, clearable = false, show_word_limit = false, readonly = false;
  FormSlot slot;
  std::string vModel;
  static constexpr auto JsonFields() {
    using F = FormField;
    return std::make_tuple(
        json::Field("__config__", &F::config), json::OmitEmpty("placeholder", &F::placeholder),
        json::OmitEmpty("type", &F::type), json::OmitEmpty("format", &F::format),
        json::OmitEmpty("value-format", &F::value_format), json::Field("style", &F::style),
        json::OmitEmpty("disabled", &F::disabled), json::OmitEmpty("clearable", &F::clearable),
        json::OmitEmpty("show-word-limit", &F::show_word_limit),
        json::OmitEmpty("readonly", &F::readonly), json::Field("__slot__", &F::slot),
        json::Field("__vModel__", &F::vModel));
  }
};

struct FormData {
  std::vector<FormField> fields;
  std::string formRef, formModel, size, labelPosition, suffix_icon, prefix_icon, formRules;
  int64_t labelWidth = 0, maxlength = 0, gutter = 0, span = 0;
  bool disabled = false, formBtns = false;
  static constexpr auto JsonFields() {
    using D = FormData;
    return std::make_tuple(
        json::Field("fields", &D::fields), json::OmitEmpty("formRef", &D::formRef),
        json::OmitEmpty("formModel", &D::formModel), json::OmitEmpty("size", &D::size),
        json::OmitEmpty("labelPosition", &D::labelPosition),
        json::OmitEmpty("suffix-icon", &D::suffix_icon),
        json::OmitEmpty("prefix-icon", &D::prefix_icon),
        json::OmitEmpty("formRules", &D::formRules), json::OmitEmpty("labelWidth", &D::labelWidth),
        json::OmitEmpty("maxlength", &D::maxlength), json::OmitEmpty("gutter", &D::gutter),
        json::OmitEmpty("span", &D::span), json::OmitEmpty("disabled", &D::disabled),
        json::OmitEmpty("formBtns", &D::formBtns));
  }
};

// ---- the tables ------------------------------------------------------------------------

inline constexpr std::string_view kFormDraft = "draft";

struct Form {
  int64_t Id = 0;
  int64_t WorkflowId = 0;
  std::string InstId;  // node id
  std::string Name;
  std::string User;
  std::string Uid;
  std::string Type{kFormDraft};
  std::string JsonStr;
  bool IsTrigger = false;
  bool Enabled = false;
  std::string CreateAt;  // stored texts
  std::string UpdateAt;
};

struct FormInst {
  int64_t Id = 0;
  int64_t WorkflowId = 0;
  std::string ExecutionUid;
  int64_t Index = 0;
  int64_t LoopIndex = 0;
  std::string InstId;
  std::string Status;  // "todo" or "done"
  std::string Name;
  std::string Members;
  std::string Uid;
  std::string SubmitData;
  std::string JsonStr;
  std::string CreateAt;
  std::string UpdateAt;
};

struct FormInstOperation {
  int64_t Id = 0;
  std::string ExecutionUid;
  std::string InstId;
  int64_t FormInstId = 0;
  std::string User;
  std::string Name;
  std::string SubmitData;
  int64_t Status = 1;
  std::string CreateAt;
  std::string UpdateAt;
};

struct FormInstOperationPage {
  std::vector<FormInstOperation> list;
  int64_t total = 0;
};

Status RegisterFormModels();

// Replaces the creator's draft of the node, then inserts.
Result<int64_t> AddForm(const Form& f);
Result<int64_t> UpdateForm(const Form& f);
Result<Form> GetForm(const std::string& user, int64_t workflow_id, const std::string& node_id);
Result<Form> GetFormById(int64_t workflow_id, const std::string& node_id);
// The empty record when the workflow has no form-trigger form.
Form GetFormTriggerByWorkflowId(int64_t workflow_id);
// Whether node_id is the workflow's start node and a "form-trigger".
bool IsFormTrigger(int64_t workflow_id, const std::string& node_id);

Result<int64_t> AddFormInst(const FormInst& inst);
Status UpdateFormInst(const FormInst& inst);
Result<FormInst> GetFormInst(const std::string& execution_uid, const std::string& node_id,
                             int64_t index, int64_t loop_index);
Result<FormInst> GetLatestUnSubmitFormInst(const std::string& execution_uid,
                                           const std::string& node_id);
// Completes a waiting instance: true only for the caller whose write turned it "done".
Result<bool> CompleteFormInst(int64_t id, const std::string& submit_data);
// The caller's submission op_id and the instance it belongs to, whose submit_data is the
// submission's in the answer.
Result<std::pair<FormInst, FormInstOperation>> GetSubmitFormInstDetail(
    const std::string& user, const std::string& execution_uid, const std::string& node_id,
    int64_t op_id);

Result<int64_t> AddFormInstOperation(const FormInstOperation& op);
Status UpdateFormInstOperation(const FormInstOperation& op);
// The user's submission row of one instance.
Result<FormInstOperation> GetUserFormInstOperation(const std::string& user, int64_t form_inst_id);
std::vector<FormInstOperation> GetAllFormInstOperationByFormInstId(int64_t form_inst_id);
Result<FormInstOperationPage> GetFormInstOperationList(const std::string& user,
                                                       const std::string& keyword,
                                                       const std::string& status, int64_t limit,
                                                       int64_t offset);

}  // namespace vireon::models
