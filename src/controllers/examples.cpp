#include "controllers/examples.h"

#include <mutex>
#include <set>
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

bool Mark(const std::string& key) {
  Status s = models::AddDoneMarker(key);
  if (!s.ok()) log::Error("mark ", key, " error:", s);
  return s.ok();
}

// The examples stored by this process whose marker is not written yet: a later import only
// marks them, and never stores one twice. Guarded by import_mu.
std::set<std::string>& StoredUnmarked() {
  static std::set<std::string> names;
  return names;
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
  cred.Parameters = R"({"access_token":")" + std::string(models::kPlaceholderTelegramToken) + R"(","webhook_url":""})";
  auto added = models::AddCred(cred);
  log::Debug("ImportDemoTelegramCredential=>", added.error);
  Mark(kDemoTelegramMarker);
}

bool ImportExamples(const models::WorkflowSubsystems& subsystems) {
  std::lock_guard lock(import_mu);
  if (models::HasExamplesImported()) return true;
  ImportDemoTelegramCredential();
  const std::string folder = "examples";
  bool all_in = true;
  for (const std::string& path : utils::ListEmbedded(folder)) {
    const std::string name = path.substr(folder.size() + 1);
    if (models::HasConfigKey(name)) continue;
    const std::string_view* content = utils::FindEmbedded(path);
    if (content == nullptr) continue;
    if (!StoredUnmarked().contains(name)) {
      CreateAnswer a = doCreateWorkflow(subsystems, std::string(models::kAdministratorName), *content);
      log::Debug("ImportExamples=>", name, " id:", a.id, " error:", a.code.empty() ? "<nil>" : a.message);
      // Not stored (a busy database, say): left unmarked for the next import to try again.
      if (a.id == 0) {
        all_in = false;
        continue;
      }
      StoredUnmarked().insert(name);
    }
    if (Mark(name)) {
      StoredUnmarked().erase(name);
    } else {
      all_in = false;
    }
  }
  return all_in && Mark(kExamplesMarker);
}

}  // namespace vireon::controllers
