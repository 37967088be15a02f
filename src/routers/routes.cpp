#include "routers/routes.h"

#include "controllers/workflow_controller.h"

namespace vireon::routers {

const std::vector<controllers::Route>& RouteTable() {
  using controllers::WorkflowController;
  static const std::vector<controllers::Route> routes = {
      // /v1/workflow
      {"/workflow", "/api_list", "post", WorkflowController::APIList},
      {"/workflow", "/api_module_list", "post", WorkflowController::APIModuleList},
      {"/workflow", "/create", "post", WorkflowController::Create},
      {"/workflow", "/cron_list", "post", WorkflowController::CronList},
      {"/workflow", "/daemon_list", "post", WorkflowController::DaemonList},
      {"/workflow", "/debug_go_plugin", "post", WorkflowController::DebugGoPlugin},
      {"/workflow", "/delete", "post", WorkflowController::Delete},
      {"/workflow", "/enabled", "post", WorkflowController::Enable},
      {"/workflow", "/engines", "get", WorkflowController::Engines},
      {"/workflow", "/get", "post", WorkflowController::Get},
      {"/workflow", "/import_examples", "post", WorkflowController::ImportExamples},
      {"/workflow", "/list", "post", WorkflowController::List},
      {"/workflow", "/modify", "post", WorkflowController::Modify},
      {"/workflow", "/publish", "post", WorkflowController::Publish},
      {"/workflow", "/run", "post", WorkflowController::Run},
      {"/workflow", "/socket_list", "post", WorkflowController::SocketList},
      {"/workflow", "/statistic/:id", "get", WorkflowController::Statistic},
      {"/workflow", "/test", "post", WorkflowController::Test},
      {"/workflow", "/variable_list", "post", WorkflowController::VariableList},
  };
  return routes;
}

}  // namespace vireon::routers
