// The files of script runs live in a folder of their own, so that those of runs cut short by
// the process's end can be removed at the next start without touching anything else.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "apps/script/frame.h"
#include "env/settings.h"
#include "models/linux_account.h"
#include "models/snippet.h"
#include "models/user_space.h"
#include "models/workflow.h"
#include "utils/logger.h"

namespace vireon::apps::script {

// Under EnableScriptUser a user's folder here is the server's, readable by the user's
// account alone (its group): the files hold the runs' resolved values.
Result<std::string> RunFilesFolder(const std::string& user) {
  std::string folder = ScriptRunsFolder();
  std::optional<uint32_t> account;
  if (env::RunTimeCmdFlag.EnableScriptUser) {
    auto id = models::GetLinuxUserId(user, ScriptRoot());
    if (!id.ok()) return id.status();
    account = *id;
    folder.append("/").append(std::to_string(*id));
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Status::Error("create " + folder + ": " + ec.message());
  if (account) {
    if (Status st = GrantToAccount(ScriptRunsFolder(), 0711, std::nullopt); !st.ok()) return st;
    if (Status st = GrantToAccount(folder, 0750, account); !st.ok()) return st;
  }
  return folder;
}

std::string PluginsFolder() {
  const std::string root = models::PluginRoot();
  return root == "." ? std::string("plugins") : root + "/plugins";
}

void CloseScriptFoldersToOthers() {
  namespace fs = std::filesystem;
  const std::string space = ScriptRoot() + "/space";
  const std::string snippets = models::SnippetRoot();
  const std::string plugins = PluginsFolder();
  for (const std::string& dir : {space, ScriptRunsFolder(), snippets, plugins}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || ::chmod(dir.c_str(), 0711) != 0) log::Warn("chmod ", dir, " failed");
  }
  // Made before (or without) EnableScriptUser, they were open to every account: the server's
  // own folders among them keep their group (an account it was granted to) and lose the rest.
  const uid_t server = ::geteuid();
  for (const std::string& dir : {space, models::UserSpaceRoot(), snippets, plugins}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      struct stat st {};
      const std::string path = entry.path().string();
      if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != server) continue;
      if ((st.st_mode & 0007) != 0 && ::chmod(path.c_str(), st.st_mode & 0770) != 0)
        log::Warn("chmod ", path, " failed");
    }
  }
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
