#include "controllers/examples.h"

#include <mutex>
#include <string>

#include "controllers/workflow_controller.h"
#include "models/config.h"
#include "models/credential.h"
#include "models/user.h"
#include "utils/embedded.h"
#include "utils/logger.h"

namespace vireon::controllers {

namespace {

constexpr const char* kDemoTelegramMarker = "import_demo_telegram_credential";
// Every example offered: the import route refuses from then on.
constexpr const char* kExamplesMarker = "import_examples";

// The start's import and the route's never run at once, so no example is created twice.
std::mutex import_mu;

void Mark(const std::string& key) {
  if (Status s = models::AddDoneMarker(key); !s.ok()) log::Error("mark ", key, " error:", s);
}

}  // namespace

void ImportDemoTelegramCredential() {
  if (models::HasImportDemoTelegramCredential()) return;
  models::Credential cred;
  cred.Name = "default telegram";
  cred.Desc = "please change to your own token";
  // The built-in account: a name of its own that nobody else can take.
  cred.User = std::string(models::kAdministratorName);
  cred.Template = "telegram";
  cred.Default = true;
  cred.Parameters = R"({"access_token":"your-bot-token","webhook_url":""})";
  auto added = models::AddCred(cred);
  log::Debug("ImportDemoTelegramCredential=>", added.error);
  Mark(kDemoTelegramMarker);
}

void ImportExamples() {
  std::lock_guard lock(import_mu);
  if (models::HasExamplesImported()) return;
  ImportDemoTelegramCredential();
  const std::string folder = "examples";
  for (const std::string& path : utils::ListEmbedded(folder)) {
    const std::string name = path.substr(folder.size() + 1);
    if (models::HasConfigKey(name)) continue;
    const std::string_view* content = utils::FindEmbedded(path);
    if (content == nullptr) continue;
    CreateAnswer a = doCreateWorkflow(std::string(models::kAdministratorName), *content);
    log::Debug("ImportExamples=>", name, " id:", a.id, " error:", a.code.empty() ? "<nil>" : a.message);
    Mark(name);
  }
  Mark(kExamplesMarker);
}

}  // namespace vireon::controllers
