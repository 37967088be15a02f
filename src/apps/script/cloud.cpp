#include "apps/script/cloud.h"

#include <unordered_map>

#include "env/settings.h"

namespace vireon::apps::script {

const char* CloudRuntimeExtension(std::string_view runtime) {
  static const std::unordered_map<std::string_view, const char*> kRuntimes = {
      {"Python3.7", "py"},   {"Python3.9", "py"},   {"Nodejs14.18", "js"}, {"Nodejs16.13", "js"},
      {"Nodejs18.15", "js"}, {"Php7.4", "php"},     {"Php8.0", "php"},     {"Go1", ""},
      {"Java11(Kona JDK)", ""}};
  auto it = kRuntimes.find(runtime);
  return it == kRuntimes.end() ? nullptr : it->second;
}

base::RunResult RunCloudFunction(const CloudRun&, const base::BaseApp&) {
  const auto& f = env::RunTimeCmdFlag;
  if (f.QcloudSecretId.empty() || f.QcloudSecretKey.empty()) {
    return {true, base::Json(), Status::Error("SecretId or SecretKey is empty")};
  }
  return {true, base::Json(), Status::Error("cloud functions are not built into this server")};
}

}  // namespace vireon::apps::script
