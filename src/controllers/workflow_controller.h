#pragma once
// The workflow endpoints under "/v1/workflow": create, modify, enable, delete, test, run,
// read and list workflows, and the editor's other workflow pages. Every handler acts only on
// the signed-in caller's own workflows, and the owner stored with a workflow or a test run is
// always the caller, never a value of the request body.

#include <cstdint>
#include <string>
#include <utility>

#include "base/workflow.h"
#include "controllers/base_controller.h"
#include "models/workflow.h"
#include "utils/status.h"

namespace vireon::controllers {

struct WorkflowController {
  // Saving (workflow_controller.cpp).
  static void Create(BaseController& c);
  static void ImportExamples(BaseController& c);
  static void Modify(BaseController& c);
  static void Enable(BaseController& c);
  static void Delete(BaseController& c);
  // Running by hand (workflow_run.cpp).
  static void Test(BaseController& c);
  static void Run(BaseController& c);
  // Reading (workflow_lists.cpp).
  static void Get(BaseController& c);
  static void List(BaseController& c);
  static void DaemonList(BaseController& c);
  static void APIModuleList(BaseController& c);
  static void APIList(BaseController& c);
  static void CronList(BaseController& c);
  static void VariableList(BaseController& c);
  static void SocketList(BaseController& c);
  static void Statistic(BaseController& c);
  static void Engines(BaseController& c);
  static void DebugGoPlugin(BaseController& c);
  static void Publish(BaseController& c);
};

// The trigger template: the last node whose template may start a workflow ("" for none).
std::string TriggerTemplate(const base::WorkflowData& graph);

// Indexes, loop indexes and run state are the executor's: a graph received from a client
// starts without them (every node index 0, loop index 0; of a runtime record only its
// parameters stay, and a record without parameters goes). Answers whether anything went.
bool ClearClientRunState(base::WorkflowData& graph);

// Sets "isInLoop" on every node that lies on a cycle; the others keep theirs.
void MarkLoops(base::WorkflowData& graph, const char* log_prefix = nullptr);

// The nine values of the API and crontab nodes that the derived rows keep, checked by the
// login verification; token: the endpoint key of "sync-api"/"async-api" triggers ("" else).
struct ApiSettings {
  models::TriggerSettings settings;
  std::string token;
};
// secrets_unset: a missing token or password is no refusal (TriggerSave::secrets_unset).
Result<ApiSettings> ReadApiSettings(const base::WorkflowData& graph, const std::string& trigger,
                                    const std::string& user, bool secrets_unset = false);

// Stores a new (disabled) workflow of the user and registers its trigger. The id is set also
// beside an error made after the commit (the workflow then exists). build_go_plugins: false
// for a copy made from a template, whose plug-ins are built when its owner enables it.
// from_template: such a copy, whose endpoint comes without its token and password. The
// plug-ins are registered and the trigger started in subsystems (ApiWiring).
std::pair<int64_t, Status> createWorkflow(const models::WorkflowSubsystems& subsystems, const std::string& user,
                                          base::WorkflowData& graph, bool build_go_plugins = true,
                                          bool from_template = false);

// The checks of a create for a definition that did not come from the editor's body: what
// the client may not decide emptied (the owner becomes user), then the definition and its
// trigger checked.
Status VerifyNewWorkflow(const std::string& user, base::WorkflowData& graph);

// The body of Create and of ImportExamples: decodes and checks the definition, then stores it
// for user. code: "" on success, else the error code of the answer.
struct CreateAnswer {
  int64_t id = 0;
  std::string_view code;
  std::string message;
};
CreateAnswer doCreateWorkflow(const models::WorkflowSubsystems& subsystems, const std::string& user,
                              std::string_view body);

// Whether the address is the loopback address (IPv4, IPv6 or IPv4-mapped).
bool IsLoopbackAddress(std::string_view ip);

}  // namespace vireon::controllers
