/*
 * These nodes read or set a local variable, record the workflow's output, mark an execution as
 * stopped, end with a chosen error, or tell whether an item was recorded before. Constructors copy
 * parameters into fields, and Run then works on the models stores with the ids held in base_.
 * Every Run reports itself finished, so a failure travels in the returned status. ExitNodes ties
 * each template name to its constructor, two of which first check the parameter count.
 */
#include "apps/logic/exit.h"

#include "base/app_params.h"
#include "models/delay.h"
#include "models/execution.h"
#include "models/variable.h"
#include "utils/values.h"

namespace vireon::apps::logic {
namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;

class LocalVariable : public IApp {
 public:
  LocalVariable(const AppData& data, BaseApp base) : IApp(std::move(base)) {
    const Json& p = base::ResolvedParams(data);
    Operation = base::ParamFormatted(p, "operation");
    Key = base::ParamFormatted(p, "key");
    Value = base::ParamFormatted(p, "value");
  }

  RunResult Run() override {
    // The declaration is looked up before either operation, so an undeclared key can neither be
    // read nor written. Whatever the lookup's failure was, the caller gets the same "is not exist"
    // text.
    auto decl = models::GetLocalVariableByUser(base_.WorkflowId, Key, base_.User);
    if (!decl.ok()) return {true, Json(), Status::Error(Key + " is not exist")};
    // Only the exact text "set" writes. Anything else, an empty operation included, falls through
    // to the read below.
    if (Operation == "set") {
      // The parse is only a test: the value is stored as the text it came in. For a "number"
      // variable, "abc" ends here with "abc is not number format" and nothing is written.
      if (decl->VariableType == "number" && !utils::InterfaceNumberToFloat64(Json(Value)).ok()) {
        return {true, Json(), Status::Error(Value + " is not " + decl->VariableType + " format")};
      }
      return {true, Json(),
              models::CreateOrUpdateLocalVariableInst(*decl, base_.ExecutionUid, Value)};
    }
    // A value set during this execution wins over the declared one.
    auto inst = models::GetLocalVariableInst(base_.ExecutionUid, Key);
    if (inst.ok()) return {true, Json(inst->RuntimeValue), {}};
    // Only NotFound falls back to the declared value. Other errors are returned, so a store
    // failure is not mistaken for a variable that was never set.
    if (inst.status().IsNotFound()) return {true, Json(decl->VariableValue), {}};
    return {true, Json(), inst.status()};
  }

  std::string Operation, Key, Value;
};

class WorkflowOutput : public IApp {
 public:
  WorkflowOutput(const AppData& data, BaseApp base) : IApp(std::move(base)) {
    // The count is taken on the saved map; the text comes resolved, so expressions in it work.
    const Json& resolved = base::ResolvedParams(data);
    // The resolved map is used only when it holds the key; otherwise the text comes from the
    // node's own parameters.
    const Json& p = resolved.contains("workflow_output") ? resolved : base::OwnParams(data);
    Output = base::ParamText(p, "workflow_output");
  }

  RunResult Run() override {
    Status st = models::SetExecutionOutput(base_.User, base_.ExecutionUid, Output, base_.Engine);
    base_.WorkflowInfo("set workflow output", Output);
    return {true, Json(), st};
  }

  std::string Output;
};

class Stop : public IApp {
 public:
  Stop(const AppData& /*data*/, BaseApp base) : IApp(std::move(base)) {}
  RunResult Run() override {
    (void)models::SetExecutionStatusCache(base_.ExecutionUid, base_.Engine, "stop");
    return {true, Json(), {}};
  }
};

// The field names are also the JSON keys, so renaming one changes the error text that
// ThrowException produces.
struct ThrownError {
  std::string Name;
  std::string Content;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Name", &ThrownError::Name),
                           json::Field("Content", &ThrownError::Content));
  }
};

class ThrowException : public IApp {
 public:
  ThrowException(const AppData& data, BaseApp base) : IApp(std::move(base)) {
    const Json& p = base::ResolvedParams(data);
    error_.Name = base::ParamFormatted(p, "name");
    error_.Content = base::ParamFormatted(p, "content");
  }
  RunResult Run() override {
    // The error message is itself JSON: name "E1" with content "thrown" gives an object with Name
    // "E1" and Content "thrown".
    return {true, Json(), Status::Error(json::Dump(error_, json::Escape::kHtml))};
  }

 private:
  ThrownError error_;
};

class DeDuplicate : public IApp {
 public:
  DeDuplicate(const AppData& data, BaseApp base) : IApp(std::move(base)) {
    Data = base::ParamText(base::ResolvedParams(data), "data");
  }
  RunResult Run() override {
    // A known item outputs true and is not added again. A new one is recorded and outputs false,
    // so a second run with the same data in this workflow finds it.
    if (models::IsDuplicated(base_.WorkflowId, Data)) return {true, Json(true), {}};
    Status st = models::Add(base_.WorkflowId, Data);
    if (!st.ok()) base_.WorkflowError("add duplicate data error:" + st.message());
    // When the add fails, the output is still false but the status carries the error.
    return {true, Json(false), st};
  }

  std::string Data;
};

Result<std::unique_ptr<IApp>> NewWorkflowOutput(const AppData* data, BaseApp base) {
  if (!data) return base::NilAppData();
  // Exactly one parameter is accepted: none and two give the same error.
  if (base::ParamCount(base::OwnParams(*data)) != 1) {
    return Status::Error("workflow_output is required");
  }
  return base::New<WorkflowOutput>(data, std::move(base));
}

Result<std::unique_ptr<IApp>> NewDeDuplicate(const AppData* data, BaseApp base) {
  if (!data) return base::NilAppData();
  // Unlike NewWorkflowOutput, this counts the resolved parameters.
  if (base::ParamCount(base::ResolvedParams(*data)) != 1) {
    return Status::Error("invalid parameters, data is required");
  }
  return base::New<DeDuplicate>(data, std::move(base));
}

}  // namespace

std::span<const base::NodeType> ExitNodes() {
  // Static storage keeps the returned span valid after the call.
  static constexpr base::NodeType kRows[] = {
      {.template_ = "local-variable",
       .construct = &base::New<LocalVariable>,
       .standard_only = true,
       .sample = {R"({"operation":"get","key":"sample"})"}},
      {.template_ = "workflow-output",
       .construct = &NewWorkflowOutput,
       .quick = true,
       .sample = {R"({"workflow_output":"out"})"}},
      {.template_ = "stop", .construct = &base::New<Stop>, .successors = base::Successors::kNone},
      {.template_ = "throw-exception",
       .construct = &base::New<ThrowException>,
       .sample = {R"({"name":"E1","content":"thrown"})", true}},
      {.template_ = "de-duplicate",
       .construct = &NewDeDuplicate,
       .ends_branch_on_true = true,
       .sample = {R"({"data":"item"})"}},
  };
  return kRows;
}

}  // namespace vireon::apps::logic
