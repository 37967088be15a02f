/*
 * Lists workflow templates, shows one, and copies one into the caller's own workflows. Each
 * handler decodes and checks its body first, then does the lookup inside RunDeferred and answers
 * through the reply object given there. The deferred part works on captured copies of the body and
 * user instead of the controller. Where templates are read from is decided per call by
 * TemplatesFromService.
 */
#include "controllers/workflow_template_controller.h"

#include <cctype>
#include <string>
#include <vector>

#include "base/workflow.h"
#include "controllers/controller_util.h"
#include "controllers/workflow_controller.h"
#include "models/api.h"
#include "models/workflow_template.h"
#include "utils/time_source.h"
#include "utils/timefmt.h"

namespace vireon::controllers {
namespace {

struct TemplateListBody {
  int64_t limit = 0;
  int64_t offset = 0;
  std::string keyword;
  std::vector<std::string> triggerApps;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("limit", &TemplateListBody::limit),
                           json::Field("offset", &TemplateListBody::offset),
                           json::Field("keyword", &TemplateListBody::keyword),
                           json::Field("triggerApps", &TemplateListBody::triggerApps));
  }
};

struct TemplateListAnswer {
  int64_t total = 0;
  // Stays null because the List handler does not call clear() before adding rows.
  List<models::WorkflowTemplateDesc> list;  // null when there is none
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("total", &TemplateListAnswer::total),
                           json::Field("list", &TemplateListAnswer::list));
  }
};

struct TemplateIdBody {
  int64_t templateId = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("templateId", &TemplateIdBody::templateId));
  }
};

struct CloneAnswer {
  int64_t workflowId = 0;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("workflowId", &CloneAnswer::workflowId)); }
};

// The local time as 14 digits, "YYYYMMDDhhmmss".
std::string Digits14() {
  // Dropping everything but digits removes the separators, so "2024-03-05 07:08:09" becomes
  // "20240305070809".
  std::string out;
  for (char ch : utils::FormatLocalTime(utils::Now())) {
    if (std::isdigit(static_cast<unsigned char>(ch))) out.push_back(ch);
  }
  return out;
}

}  // namespace

void WorkflowTemplateController::List(BaseController& c) {
  TemplateListBody body;
  if (!Decode(c, &body)) return;
  // The bounds are applied before the lambda copies body; changes made after that point would not
  // reach the query.
  if (body.limit <= 0) body.limit = 20;
  if (body.offset < 0) body.offset = 0;
  c.RunDeferred([body](DeferredReply& reply) {
    // The page carries no status that is checked here, so this handler has no error answer beyond
    // a body that fails to decode.
    auto page = models::GetWorkflowTemplateList(body.keyword, body.limit, body.offset, body.triggerApps,
                                                models::TemplatesFromService());
    TemplateListAnswer answer;
    answer.total = page.total;
    for (const auto& t : page.list) answer.list.push_back(models::DescOf(t));
    reply.ResponseJsonOK(answer);
  });
}

void WorkflowTemplateController::Detail(BaseController& c) {
  TemplateIdBody body;
  if (!Decode(c, &body)) return;
  c.RunDeferred([body](DeferredReply& reply) {
    auto t = models::GetWorkflowTemplate(body.templateId, models::TemplatesFromService());
    if (!t.ok()) return reply.ResponseJsonError(kInternalError, t.status().message());
    reply.ResponseJsonOK(*t);
  });
}

// The steps depend on their order: the graph is adapted and its secrets blanked first, then
// checked in its final form, then saved. The clone counter is raised only after a successful save,
// and its result is ignored because the copy already exists by then.
void WorkflowTemplateController::Clone(BaseController& c) {
  TemplateIdBody body;
  if (!Decode(c, &body)) return;
  // The body and user are copied into the task, but subsystems is held by reference and so must
  // outlive it.
  c.RunDeferred([body, user = c.User, &subsystems = SubsystemsOf(c)](DeferredReply& reply) {
    auto t = models::GetWorkflowTemplate(body.templateId, models::TemplatesFromService());
    if (!t.ok()) return reply.ResponseJsonError(kInternalError, t.status().message());
    base::WorkflowData graph;
    if (Status s = json::Unmarshal(t->Apps, &graph); !s.ok())
      return reply.ResponseJsonError(kInvalidParams, s.message());
    if (t->TriggerApp == "sync-api" || t->TriggerApp == "async-api") {
      // The copy gets an API path of its own.
      const std::string function = Digits14();
      for (auto& app : graph.apps) {
        // A trigger node without a parameters object or without a "function" entry is left as it
        // is; no entry is added. All matching nodes of one graph receive the same value.
        if ((app.template_ == "sync-api" || app.template_ == "async-api") && app.parameters.is_object() &&
            app.parameters.contains("function")) {
          app.parameters["function"] = function;
        }
      }
    }
    // A template published before templates went without them may still carry the author's
    // endpoint secrets: the copy never gets them.
    (void)models::BlankEndpointSecrets(graph);
    // Engine, description and name are taken from the template record and replace whatever the
    // stored graph says.
    graph.engine = t->Engine;
    graph.desc = t->Desc;
    graph.name = "[Template] " + t->Name;
    // Cleared so that the copy does not carry the id of the workflow the template was made from.
    graph.workflow_id = 0;
    // The definition came from the network: checked as a create checks one (node ids become
    // folder and file names).
    if (Status s = VerifyNewWorkflow(user, graph); !s.ok()) return reply.ResponseJsonError(kInvalidParams, s.message());
    // No Go plug-in is built or loaded for a copy: the owner's enabling builds them.
    auto [id, saved] = createWorkflow(subsystems, user, graph, /*build_go_plugins=*/false, /*from_template=*/true);
    // The id is meaningful only when saved is ok, so it goes into the answer after this test.
    if (!saved.ok()) return reply.ResponseJsonError(kInternalError, saved.message());
    (void)models::IncrTemplateClone(body.templateId);
    reply.ResponseJsonOK(CloneAnswer{id});
  });
}

}  // namespace vireon::controllers
