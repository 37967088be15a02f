#pragma once
// Environment variables (per user, read by every workflow through a cache) and workflow
// variables (declared per workflow, one value per execution). All tables live in the
// default database.
//
// Environment-variable values are secrets (API keys): log lines name the key only.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "utils/json.h"
#include "utils/status.h"

namespace vireon::models {

struct EnvVariable {
  int64_t Id = 0;
  std::string User;
  std::string Key;
  std::string Type;  // "boolean", "string" or "number"
  std::string Value;
  std::string CreateAt;
  std::string UpdateAt;
};

struct LocalVariable {
  int64_t Id = 0;
  int64_t WorkflowId = 0;
  std::string User;
  std::string VariableKey;
  std::string VariableType;
  std::string VariableValue;  // the default value
  std::string RuntimeValue;   // stored empty; filled by the editor's list of one execution
  std::string CreateAt;
  std::string UpdateAt;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &LocalVariable::Id),
                           json::Field("workflowId", &LocalVariable::WorkflowId),
                           json::Field("user", &LocalVariable::User),
                           json::Field("variableKey", &LocalVariable::VariableKey),
                           json::Field("variableType", &LocalVariable::VariableType),
                           json::Field("variableValue", &LocalVariable::VariableValue),
                           json::Field("runtimeValue", &LocalVariable::RuntimeValue),
                           json::Field("createAt", &LocalVariable::CreateAt),
                           json::Field("updateAt", &LocalVariable::UpdateAt));
  }
};

struct LocalVariableInst {
  int64_t Id = 0;
  std::string ExecutionUid;
  int64_t WorkflowId = 0;
  std::string User;
  std::string VariableKey;
  std::string VariableType;
  std::string VariableValue;  // the declaration's default when the row was created
  std::string RuntimeValue;   // the value set in the execution
  std::string CreateAt;
  std::string UpdateAt;
};

struct WorkflowToLocalVariable {
  int64_t Id = 0;
  int64_t WorkflowId = 0;
  std::string VariableName;
  std::string VariableType;
  std::string CreateAt;
  std::string UpdateAt;
};

Status RegisterVariableModels();

// The cache key of an environment variable: "env_var_<user>_<name>".
std::string EnvVarCacheKey(const std::string& user, const std::string& name);

Result<int64_t> AddEnvVariable(const EnvVariable& v);
std::pair<std::vector<EnvVariable>, int64_t> GetAllEnvVariableList(const std::string& user,
                                                                   const std::string& keyword,
                                                                   int64_t limit, int64_t offset);
Result<int64_t> DeleteEnvVariables(const std::string& user, const std::vector<std::string>& names);
Result<EnvVariable> GetEnvVariableByUser(const std::string& name, const std::string& user);
std::string GetEnvVarFromCache(const std::string& user, const std::string& name);
Status UpdateEnvVariable(const EnvVariable& v);

// Create and update time are the process clock's now, in local time like every other row.
Result<int64_t> AddLocalVariable(const LocalVariable& v);
std::pair<std::vector<LocalVariable>, int64_t> GetAllLocalVariableList(const std::string& user,
                                                                       int64_t workflow_id);
Result<int64_t> DeleteLocalVariables(const std::string& user, int64_t workflow_id,
                                     const std::vector<std::string>& names);
Result<LocalVariable> GetLocalVariableByUser(int64_t workflow_id, const std::string& name,
                                             const std::string& user);
// One atomic upsert on (workflow id, execution uid, variable key): no lock is held, so a
// crashed writer cannot block later ones. A new row copies type and default value from
// the declaration; an existing row only changes its runtime value.
Status CreateOrUpdateLocalVariableInst(const LocalVariable& decl, const std::string& execution_uid,
                                       const std::string& value);
Result<LocalVariableInst> GetLocalVariableInst(const std::string& execution_uid,
                                               const std::string& name);
// The newest value row; an empty record when there is none. The value set in the run is
// its RuntimeValue; VariableValue is only the default the row was created with.
LocalVariableInst GetLocalVariable(const std::string& execution_uid, const std::string& name);
// What "var.local.<name>" stands for in an execution: the value set in the run, "" when
// the run has set none.
std::string GetLocalVariableRunValue(const std::string& execution_uid, const std::string& name);
std::pair<std::vector<LocalVariableInst>, int64_t> GetAllLocalVariableInstList(
    const std::string& user, const std::string& execution_uid);
Result<int64_t> GetWorkflowIdByExecutionUid(const std::string& user,
                                            const std::string& execution_uid);
Result<std::vector<WorkflowToLocalVariable>> GetLocalVariableList(int64_t workflow_id);

}  // namespace vireon::models
