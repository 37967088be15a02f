#pragma once
// Published API endpoints (table "api") and the two per-process maps that keep a published
// request in memory: workflow id to its api row, endpoint key (trigger token) to the
// workflow.
//
// Thread-safety: an EndpointCache may be used from any thread; each map has one mutex that
// is never held across a database call. The process uses Endpoints(); a test may make more
// instances to stand for more processes sharing one database.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "models/workflow.h"
#include "storage/database.h"
#include "utils/status.h"

namespace vireon::models {

struct API {
  int64_t Id = 0;
  int64_t WorkflowId = -1;
  std::string Name;
  std::string User;
  std::string LoginVerification;  // "None", "Token" or "Password"
  std::string HeaderToken;
  std::string HeaderUser;
  std::string HeaderPassword;
  std::string Module;
  std::string Function;
  std::string Method;
  std::string WhitelistIps;  // ";"-separated; empty admits any caller
  bool Enabled = false;
  std::string CreateAt;
  std::string UpdateAt;
};

// Declares "api" and the start-up step that seals the secrets of rows stored before.
Status RegisterApiModels();
// The secrets come out opened (see OpenEndpointSecret).
API ApiFromRow(const storage::Row& r);

// An endpoint's token and password at rest, in its api row ("header_token_sealed",
// "header_password_sealed"; the clear columns stay empty) and in its trigger node's
// parameters: under the credential cipher (utils::SealSecret, CredentialKey), so a copy of the
// database does not give them away. Sealing leaves "" and a value already sealed as they are;
// opening answers a value stored before in the clear as it is.
Result<std::string> SealEndpointSecret(const std::string& plain);
std::string OpenEndpointSecret(const std::string& stored);
// "header_token" and "header_password" of every "sync-api" and "async-api" node of a
// definition: sealed before it is stored, opened for its owner's eyes.
Status SealEndpointSecrets(base::WorkflowData& graph);
void OpenEndpointSecrets(base::WorkflowData& graph);
// Empties them (sealed or clear), for a copy that leaves its owner, such as a template:
// whether there was one to empty.
bool BlankEndpointSecrets(base::WorkflowData& graph);

// "<METHOD> /v1/api/<owner>/<module>/<function>" with the method in upper case.
std::string EndpointKey(const std::string& method, const std::string& owner,
                        const std::string& module, const std::string& function);

class EndpointCache {
 public:
  EndpointCache() = default;
  EndpointCache(const EndpointCache&) = delete;
  EndpointCache& operator=(const EndpointCache&) = delete;

  void CacheWorkflowIdToAPI(int64_t workflow_id);
  Result<std::shared_ptr<const API>> GetAPIByWorkflowId(int64_t workflow_id);

  // Refreshes the workflow's entry under its current trigger token. Every other token that
  // still maps to this workflow is dropped first, so a renamed or deleted endpoint stops
  // resolving; a workflow that is gone also loses the entry of the given token.
  void CacheTokenToWorkflow(int64_t workflow_id, const std::string& token);
  void CacheAllTokenToWorkflow();
  void DeleteTokenCache(const std::string& token);
  // The shared record behind a token; readers never change it.
  Result<std::shared_ptr<const Workflow>> GetWebHookByToken(const std::string& token);

  // Rebuilds both maps from the tables (after the change listener lost announcements).
  void ReloadAll();

  // Test views.
  bool HasToken(const std::string& token) const;
  bool HasApi(int64_t workflow_id) const;

 private:
  // Read by every call of a published endpoint, written when a workflow changes.
  mutable std::shared_mutex api_mu_;
  std::map<int64_t, std::shared_ptr<const API>> workflow_id_to_api_;  // shared: every call reads one
  mutable std::shared_mutex token_mu_;
  std::map<std::string, std::shared_ptr<const Workflow>> token_to_workflow_;
};

// The process's maps.
EndpointCache& Endpoints();

Result<std::vector<std::string>> GetAPIModuleList(const std::string& user);
struct ApiPage {
  std::vector<API> rows;
  int64_t total = 0;
};
// enabled: "true" or "false" filter, any other text does not.
Result<ApiPage> GetAPIList(const std::string& user, const std::string& name, const std::string& module,
                           const std::string& function, int64_t limit, const std::string& enabled,
                           int64_t offset);
Status IsWebHookTokenValid(const std::string& token);
Result<int64_t> GetIdByTriggerToken(const std::string& token);

struct TriggerDataAndMode {
  std::string trigger_data;
  std::string mode;  // "trigger" or "test"
};
Result<TriggerDataAndMode> GetWebHookDataAndType(const std::string& user, const std::string& uid,
                                                 const std::string& engine);
// A fast run's, from its record in the process ("invalid *Execution data type" when it has none).
Result<TriggerDataAndMode> FastExecutionTriggerData(const std::string& uid);

// The periodic reload: with Redis only the node that takes the "CacheTokenToWorkflowMng"
// lock runs it. lock: one attempt at that lock (the distributed locks are wired with the
// queue workers; empty means "not taken"). Returns only when stop() answers true, checked
// between reloads; sleep waits between them.
void CacheTokenToWorkflowMng(const std::function<bool()>& try_lock, const std::function<bool()>& stop,
                             const std::function<void()>& sleep);

}  // namespace vireon::models
