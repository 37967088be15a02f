/*
 * Lets the caller switch one of their own daemon workflows on or off. Both handlers go through
 * OwnWorkflow first, which decodes the body, loads the workflow and compares its owner; only after
 * it returns true do they change the workflow's stored status and the daemon subsystem.
 */
#include "controllers/daemon_controller.h"

#include "controllers/controller_util.h"
#include "controllers/reply.h"
#include "models/workflow.h"

namespace vireon::controllers {
namespace {

struct DaemonBody {
  int64_t workflow_id = 0;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("workflowId", &DaemonBody::workflow_id)); }
};

// The caller's workflow of the body; false when an error was answered.
bool OwnWorkflow(BaseController& c, int64_t* id) {
  DaemonBody body;
  if (Status st = c.DecodeBody(&body); !st.ok()) {
    c.ResponseJsonError(kInvalidParams, st.message());
    return false;
  }
  auto w = models::GetWorkflow(body.workflow_id);
  if (!w.ok()) {
    c.ResponseJsonError(kInternalError, w.status().message());
    return false;
  }
  if (w->User != c.User) {
    c.ResponseJsonError(kPermissionDenied, "No Permission");
    return false;
  }
  *id = body.workflow_id;
  return true;
}

}  // namespace

void DaemonController::Stop(BaseController& c) {
  int64_t id = 0;
  // On false the error answer has already been written, so the handler must return without
  // answering again.
  if (!OwnWorkflow(c, &id)) return;
  const models::WorkflowSubsystems& daemons = SubsystemsOf(c);
  (void)daemons.StopDaemonByWorkflowId(id);
  (void)models::EnabledWorkflowWithStatus(id, false);
  // The same call as in Start with the flag reversed, so the two must keep matching arguments.
  daemons.EnableOrDisableDaemon(id, false);
  c.ResponseJsonOK();
}

void DaemonController::Start(BaseController& c) {
  int64_t id = 0;
  if (!OwnWorkflow(c, &id)) return;
  (void)models::EnabledWorkflowWithStatus(id, true);
  SubsystemsOf(c).EnableOrDisableDaemon(id, true);
  c.ResponseJsonOK();
}

}  // namespace vireon::controllers
