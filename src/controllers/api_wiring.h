#pragma once
// What the API's handlers reach beyond the store and the engine: the subsystems a workflow's
// save, switch and deletion start and stop (models/workflow_subsystems.h) and the published
// API's synchronous callers (sync_api_calls.h). cmd builds the one of the process
// (cmd/bootstrap.cpp) and hands it by reference to the route table (RegisterRoutes), which
// gives each request's BaseController a pointer to it; a test builds its own. Both parts must
// outlive the server.

namespace vireon::models {
class WorkflowSubsystems;
}  // namespace vireon::models

namespace vireon::controllers {

class SyncApiCalls;

struct ApiWiring {
  const models::WorkflowSubsystems& subsystems;
  SyncApiCalls& sync_calls;
};

}  // namespace vireon::controllers
