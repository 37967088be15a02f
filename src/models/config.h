#pragma once
// Settings rows changed while the server runs (table "config") and the code each script
// node deployed as a cloud function (table "app_serverless"); both in the default database.

#include <cstdint>
#include <string>
#include <vector>

#include "utils/status.h"

namespace vireon::models {

struct Config {
  int64_t Id = 0;
  std::string User;  // "system" for process-wide rows
  std::string Key;
  std::string Value;
  bool Enabled = false;
  std::string CreateAt;
  std::string UpdateAt;
};

struct AppServerless {
  int64_t Id = 0;
  std::string User;
  int64_t WorkflowId = 0;
  std::string NodeId;
  std::string Name;
  std::string FuncName;  // "<user>_<code digest>"
  std::string Code;
  std::string Md5;
  std::string CreateAt;
  std::string UpdateAt;
};

// The voice assistant's one configuration row (table "voice_assistant_config"): api_key and
// secret_key are stored under the credential store's cipher (setting CredentialKey) and
// reach no log line.
struct VoiceAssistantConfig {
  int64_t Id = 0;
  std::string User;  // who saved it last
  std::string ApiKey;
  std::string SecretId;
  std::string SecretKey;
  bool Enabled = false;
  std::string CreateAt;
  std::string UpdateAt;
};

Status RegisterConfigModels();

Result<std::vector<Config>> GetAllEnabledLogConfig();
// An empty row when the user has none (or the read fails).
Config GetLogConfig(const std::string& user);
Status AddOrUpdateLogConfig(const std::string& user, bool enabled, const std::string& value);
Config GetKeyboardRPAConfig();
Status AddOrUpdateKeyboardRPAConfig(bool enabled);
// The keyboard listener; there is nothing to listen to yet.
void ListenKeyboardEvent();
// The row with its secrets decrypted; an empty record when there is none or it cannot be read.
VoiceAssistantConfig GetVoiceAssistantConfig();
// Replaces the row in one transaction: a failure keeps the old one.
Status AddOrUpdateVoiceAssistantConfig(const std::string& user, bool enabled, const std::string& api_key,
                                       const std::string& secret_id, const std::string& secret_key);
// Whether a settings row with that key exists.
bool HasConfigKey(const std::string& key);
// The row of user "system", value "ok", enabled, that marks a one-time step as done.
Status AddDoneMarker(const std::string& key);
bool HasExamplesImported();
bool HasImportDemoTelegramCredential();
// Answers the row id (0 when the insert fails); errors are not reported.
int64_t AddOrUpdateAppServerless(const AppServerless& record);

}  // namespace vireon::models
