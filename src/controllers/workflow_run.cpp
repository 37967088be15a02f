#include <array>

#include "base/app.h"
#include "controllers/controller_util.h"
#include "controllers/workflow_controller.h"
#include "engine/executor.h"
#include "global/identity.h"
#include "models/api.h"
#include "models/execution.h"
#include "models/run_factory.h"
#include "models/workflow.h"
#include "utils/logger.h"

namespace vireon::controllers {

namespace {

struct RunBody {
  int64_t id = 0;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("id", &RunBody::id)); }
};

// A workflow stored before a client's run state was cleared on receipt may still hold some: the
// run starts without it. A graph without any is run as it is stored.
std::string DecodedGraphForRun(const std::string& apps) {
  base::WorkflowData graph;
  if (!json::Unmarshal(apps, &graph).ok()) return apps;  // the execution job reports it
  if (!ClearClientRunState(graph)) return apps;
  auto text = json::Marshal(graph);
  return text.ok() ? std::move(*text) : apps;
}

// A stored graph is run far more often than it changes: each I/O thread keeps its last few
// answers, keyed by the stored text itself, which spares a decode per run.
std::string StoredGraphForRun(const std::string& apps) {
  constexpr size_t kKept = 4;
  constexpr size_t kLargest = 16 * 1024;  // larger graphs are decoded every time
  struct Answer {
    std::string apps, run;
  };
  thread_local std::array<Answer, kKept> kept;
  thread_local size_t next = 0;
  if (apps.size() > kLargest) return DecodedGraphForRun(apps);
  for (const Answer& a : kept)
    if (!a.run.empty() && a.apps == apps) return a.run;
  std::string run = DecodedGraphForRun(apps);
  kept[next++ % kKept] = Answer{apps, run};
  return run;
}

}  // namespace

void WorkflowController::Test(BaseController& c) {
  base::WorkflowData graph;
  const std::string& body = c.ctx.request.body;
  if (Status s = json::Unmarshal(body, &graph); !s.ok()) return c.ResponseJsonError(kInvalidParams, s.message());
  if (Status s = engine::VerifyWorkflow(body, graph); !s.ok())
    return c.ResponseJsonError(kInvalidParams, s.message());
  // A saved workflow's id ties the run to that workflow's counters and run log: only its owner's.
  if (graph.workflow_id > 0 && !models::GetWorkflowByUser(graph.workflow_id, c.User).ok())
    return c.ResponseJsonError(kInvalidParams, "Not Owner");
  // The check guarantees a trigger node; the first one starts the run.
  auto start = base::GetStartApp(graph.apps, "");
  if (!start.ok()) return c.ResponseJsonError(kInvalidParams, start.status().message());
  ClearClientRunState(graph);
  MarkLoops(graph, "Test=>IsInLoop=>:");
  graph.user = c.User;
  // The run keeps a copy of the definition: the endpoint's secrets as the store keeps them.
  if (Status s = models::SealEndpointSecrets(graph); !s.ok())
    return c.ResponseJsonError(kInternalError, s.message());
  auto apps = json::Marshal(graph);
  if (!apps.ok()) return c.ResponseJsonError(kInternalError, apps.status().message());
  if (Status s = models::CompileAndUpdateGoPlugin(SubsystemsOf(c), 0, &graph); !s.ok())
    return c.ResponseJsonError(kInternalError, s.message());

  auto [uid, st] = models::CreateExecution(models::NewRun(
      models::RunStart::kTest,
      models::RunWorkflow{graph.workflow_id, graph.name, c.User, graph.engine, start->template_,
                          graph.start_app_inst_id, graph.end_app_inst_id, std::move(*apps)}));
  if (!st.ok()) return c.ResponseJsonError(RunRefusalCode(st), st.message());
  c.ResponseJsonOK(UidAnswer{uid});
}

void WorkflowController::Run(BaseController& c) {
  RunBody body;
  if (Status s = c.DecodeBody(&body); !s.ok()) return c.ResponseJsonError(kInvalidParams, s.message());
  auto w = models::GetWorkflow(body.id);
  if (!w.ok()) return c.ResponseJsonError(kInternalError, w.status().message());
  if (w->User != c.User) return c.ResponseJsonError(kInvalidParams, "Not Owner");

  w->Apps = StoredGraphForRun(w->Apps);
  auto [uid, st] = models::CreateExecution(models::NewRun(models::RunStart::kRun, models::RunWorkflow::Of(*w)));
  if (!st.ok()) {
    log::Error("run workflow ", w->Id, " ", w->Name, " error:", st);
    return c.ResponseJsonError(RunRefusalCode(st), st.message());
  }
  log::Info("run workflow, uid:", uid, " workflow id:", w->Id, " name:", w->Name);
  c.ResponseJsonOK();
}

}  // namespace vireon::controllers
