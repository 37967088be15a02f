#pragma once
// Workflow templates (table "workflow_template"): the local catalogue, a mirror of the template
// service's and, on the service's own server (the hub), the workflows its users published.
// The service is another server of this kind, reached at the setting TemplateServiceEndpoint
// by POSTs of JSON to its template endpoints, 5 s each.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "utils/json.h"
#include "utils/status.h"

namespace vireon::models {

struct WorkflowTemplate {
  int64_t Id = 0;
  int64_t TemplateId = -1;
  int64_t Clone = 0;
  std::string Lang;
  std::string Name;
  std::string User;
  std::string Md5;
  bool Enabled = false;
  std::string Desc;
  std::string TriggerApp;
  std::string TriggerToken;
  std::string ExecuteIp;
  std::string StartAppInstId;
  std::string EndAppInstId;
  std::string Engine = "fast";
  std::string Apps;          // the definition as WorkflowData JSON
  std::string AppTemplates;  // the distinct node templates, joined by ","
  std::string CreateAt;
  std::string UpdateAt;

  static constexpr auto JsonFields() {
    using T = WorkflowTemplate;
    return std::make_tuple(
        json::Field("id", &T::Id), json::Field("templateId", &T::TemplateId), json::Field("clone", &T::Clone),
        json::Field("lang", &T::Lang), json::Field("name", &T::Name), json::Field("user", &T::User),
        json::Field("md5", &T::Md5), json::Field("enabled", &T::Enabled), json::Field("desc", &T::Desc),
        json::Field("triggerApp", &T::TriggerApp), json::Field("triggerToken", &T::TriggerToken),
        json::Field("executeIp", &T::ExecuteIp), json::Field("startAppInstId", &T::StartAppInstId),
        json::Field("endAppInstId", &T::EndAppInstId), json::Field("engine", &T::Engine),
        json::Field("apps", &T::Apps), json::Field("appTemplates", &T::AppTemplates),
        json::Field("createAt", &T::CreateAt), json::Field("updateAt", &T::UpdateAt));
  }
};

// A list entry as the service sends it and the list endpoint answers it.
struct WorkflowTemplateDesc {
  int64_t Id = 0;
  int64_t TemplateId = 0;
  int64_t Clone = 0;
  std::string Name;
  std::string Lang;
  std::string User;
  std::string Md5;
  std::string Desc;
  std::string TriggerApp;
  std::vector<std::string> AppTemplates;
  std::string Engine;
  std::string CreateAt;
  std::string UpdateAt;

  static constexpr auto JsonFields() {
    using T = WorkflowTemplateDesc;
    return std::make_tuple(
        json::Field("id", &T::Id), json::Field("templateId", &T::TemplateId), json::Field("clone", &T::Clone),
        json::Field("name", &T::Name), json::Field("lang", &T::Lang), json::Field("user", &T::User),
        json::Field("md5", &T::Md5), json::Field("desc", &T::Desc), json::Field("triggerApp", &T::TriggerApp),
        json::Field("appTemplates", &T::AppTemplates), json::Field("engine", &T::Engine),
        json::Field("createAt", &T::CreateAt), json::Field("updateAt", &T::UpdateAt));
  }
};

struct TemplatePage {
  std::vector<WorkflowTemplate> list;
  int64_t total = 0;
};

Status RegisterWorkflowTemplateModels();

// Whether this server is the template service: PublicHost is TemplateServiceEndpoint without
// its scheme, with "http://" or "https://" in front. False without a service address.
bool IsTemplateHub();
// Whether listings and details are asked of the service (an address is set, and this is not it).
bool TemplatesFromService();

// from_service: ask the service, mirroring each entry, and fall back to the local table when it
// fails; else the local table. Never an error: a failed local read is an empty page.
TemplatePage GetWorkflowTemplateList(const std::string& keyword, int64_t limit, int64_t offset,
                                     const std::vector<std::string>& trigger_apps, bool from_service);
Result<WorkflowTemplate> GetWorkflowTemplate(int64_t template_id, bool from_service);
Status IncrTemplateClone(int64_t template_id);
// Publishes the user's workflow as the template of that template id: the new row id, or 0 when
// the existing row was updated (its clone count and author stay).
Result<int64_t> PublishWorkflow(const std::string& user, int64_t workflow_id, const std::string& lang);

Result<TemplatePage> GetWorkflowTemplatesFromRemote(const std::string& keyword, int64_t limit, int64_t offset,
                                                   const std::vector<std::string>& trigger_apps);
Result<WorkflowTemplate> GetWorkflowTemplateDetailFromRemote(int64_t template_id);
// Keeps the mirror of one listed entry: a new or changed md5 fetches the detail; the row is
// found and written by its template id.
Status AddOrUpdateWorkflowTemplate(const WorkflowTemplate& entry);

// The list entry of a template ("appTemplates" split at each ",").
WorkflowTemplateDesc DescOf(const WorkflowTemplate& t);

}  // namespace vireon::models
