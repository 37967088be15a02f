// The files of script runs live in a folder of their own, so that those of runs cut short by
// the process's end can be removed at the next start without touching anything else.

#include <filesystem>
#include <string>

#include "apps/script/frame.h"
#include "env/settings.h"
#include "models/linux_account.h"
#include "utils/logger.h"

namespace vireon::apps::script {

Result<std::string> RunFilesFolder(const std::string& user) {
  std::string folder = ScriptRunsFolder();
  if (env::RunTimeCmdFlag.EnableScriptUser) {
    auto id = models::GetLinuxUserId(user, ScriptRoot());
    if (!id.ok()) return id.status();
    folder.append("/").append(std::to_string(*id));
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Status::Error("create " + folder + ": " + ec.message());
  return folder;
}

void RemoveLeftoverRunFiles() {
  const std::filesystem::path folder = ScriptRunsFolder();
  std::error_code ec;
  size_t removed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::error_code one;
    const auto n = std::filesystem::remove_all(entry.path(), one);
    if (one) {
      log::Warn("leftover script file ", entry.path().string(), " not removed: ", one.message());
    } else {
      removed += static_cast<size_t>(n);
    }
  }
  if (removed > 0) log::Warn("removed ", removed, " files left by script runs in ", folder.string());
}

}  // namespace vireon::apps::script
