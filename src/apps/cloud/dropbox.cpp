// "upload-file-to-dropbox": each named file into a Dropbox folder with the token of a
// "dropbox-access-token" credential. Paths are the owner's file space ("space/<user>"), so
// no other file of the server can be sent; a file an earlier node stored for the run is sent
// from its stored bytes, and nothing is written to disk for it.
#include <optional>
#include <vector>

#include "apps/cloud/cloud.h"
#include "apps/cloud/cloud_internal.h"
#include "base/app_params.h"
#include "env/settings.h"
#include "models/credential.h"
#include "models/http_exchange.h"
#include "models/user_space.h"
#include "utils/queue.h"
#include "utils/redis_pool.h"
#include "utils/values.h"

namespace vireon::apps::cloud {
namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;

// The whole upload has no bound of its own; one that stays under 1 kB/s for a minute is cut.
constexpr int64_t kUploadMs = int64_t{24} * 3600 * 1000;
constexpr int64_t kLowSpeedBytes = 1024;
constexpr int64_t kLowSpeedSeconds = 60;

// Line feeds first, then commas; else the whole text is the one path.
std::vector<std::string> LocalPaths(const std::string& text) {
  // A line feed takes precedence over commas: "a,b\nc" is cut at the line feed only, and the comma
  // stays inside the first path.
  if (auto lines = utils::SplitAt(text, '\n'); lines.size() >= 2) return lines;
  if (auto items = utils::SplitAt(text, ','); items.size() >= 2) return items;
  // An empty text still gives one (empty) path, so the list never has zero entries; the all-failed
  // test in Run relies on that.
  return {text};
}

// Keeps what follows the last slash: "docs/a.txt" gives "a.txt", and a path without a slash is
// returned whole.
std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Run takes the paths one by one and goes on after a failure; the output has one line per path, in
// the order given.
class UploadFile : public IApp {
 public:
  UploadFile(BaseApp base, std::optional<credentials::Dropbox> cred, const Json& params)
      : IApp(std::move(base)), Cred(std::move(cred)) {
    DropboxFolderPath = base::ParamText(params, "dropbox_folder_path");
    while (!DropboxFolderPath.empty() && DropboxFolderPath.front() == '/') DropboxFolderPath.erase(0, 1);
    while (!DropboxFolderPath.empty() && DropboxFolderPath.back() == '/') DropboxFolderPath.pop_back();
    // With the outer slashes stripped and one put in front, "f", "/f" and "//f/" all become "/f".
    DropboxFolderPath = "/" + DropboxFolderPath;
    LocalFilepath = LocalPaths(base::ParamText(params, "local_filepath"));
  }

  Status Check() override {
    if (!Cred) return Status::Error("upload credential should be set");
    if (Cred->AccessToken.empty()) return Status::Error("access_token should be set");
    return {};
  }

  RunResult Run() override {
    // Upload reads the token through Cred without a test, so this check must come before the loop.
    if (Status st = Check(); !st.ok()) return {true, Json(), st};
    Json output = Json::array();
    Json errors = Json::array();
    size_t failed = 0;
    for (const std::string& path : LocalFilepath) {
      std::optional<std::string> bytes;
      // Stored files are looked up first, under the run's own id, so one of them wins over a file
      // of the same name in the owner's space. Without a Redis pool, or when the lookup fails, the
      // path falls through to the space.
      if (utils::RdsPool()) {
        if (auto stored = utils::GetFileFromRedis(base_.ExecutionUid, path); stored.ok()) {
          base_.WorkflowWarn("get file from redis=>", base_.ExecutionUid, path);
          bytes = std::move(*stored);
        }
      }
      // The reason for a failed read goes to the log only; the output and the error say just "not
      // exist".
      std::string why;
      if (!bytes) {
        auto local = models::ReadUserSpaceFile(base_.User, path);
        if (local.ok()) {
          bytes = std::move(*local);
        } else {
          why = local.status().message();
        }
      }
      if (!bytes) {
        base_.WorkflowError(path + " is not exist", why);
        output.push_back(path + " not exist");
        errors.push_back(path + " not exist");
        ++failed;
        continue;
      }
      const std::string name = BaseName(path);
      // Only the file's own name is carried over, not its local folders: folder "/f" and path
      // "docs/a.txt" give the target "/f/a.txt".
      if (Status st = Upload(DropboxFolderPath + "/" + name, *bytes); !st.ok()) {
        base_.WorkflowError("dropbox upload file error", name, st.message());
        // The output names the path, while the error list takes the service's message, which
        // becomes the node's error if no path succeeds.
        output.push_back(path + " fail");
        errors.push_back(st.message());
        ++failed;
        continue;
      }
      base_.WorkflowInfo("dropbox upload file success", name);
      output.push_back(path + " success");
    }
    Status error;
    // The node fails only when every path failed. With two paths and one missing, failed is 1
    // against a size of 2, so the status stays ok and the output alone tells of the missing file.
    if (failed == LocalFilepath.size()) error = Status::Error(errors.dump());
    return {true, std::move(output), error};
  }

  // The credential is left out entirely, so the record does not show whether one was set.
  std::string String() const {
    Json j = {{"BaseApp", base::BaseAppJson(base_)},
              {"DropboxFolderPath", DropboxFolderPath},
              {"LocalFilepath", LocalFilepath}};
    return j.dump();
  }

  std::optional<credentials::Dropbox> Cred;
  std::string DropboxFolderPath;
  std::vector<std::string> LocalFilepath;

 private:
  // Sends one file's bytes in a single request. Cred must be set, which Run's check ensures.
  Status Upload(const std::string& target, std::string bytes) const {
    models::HttpCall call;
    call.url = env::RunTimeCmdFlag.DropboxApiEndpoint + "/2/files/upload";
    call.method = "POST";
    call.headers = {{"Authorization", "Bearer " + Cred->AccessToken},
                    {"Content-Type", "application/octet-stream"},
                    {"Dropbox-API-Arg",
                     AsciiJson(Json{{"path", target}, {"mode", "overwrite"}, {"autorename", false}, {"mute", true}})}};
    call.body = std::move(bytes);
    call.has_body = true;
    // No redirect is followed, so the token goes to the configured endpoint alone.
    call.max_redirects = 0;
    call.timeout_ms = kUploadMs;
    call.connect_timeout_ms = kConnectMs;
    call.low_speed_bytes = kLowSpeedBytes;
    call.low_speed_seconds = kLowSpeedSeconds;
    // Bounds the answer, not the file that is sent.
    call.max_body_bytes = 1 << 20;
    auto answer = models::HttpExchange(call);
    if (!answer.ok()) return answer.status();
    // Any status other than 200 counts as a failure, whatever the body holds.
    if (answer->status == 200) return {};
    // Dropbox names the failure in "error_summary" ("path/conflict/file/..",
    // "invalid_access_token/...").
    std::string text = "dropbox answered status " + std::to_string(answer->status);
    // The body is read only to add detail; if it is not JSON or lacks a text summary, the status
    // number alone is reported. A full message looks like "dropbox answered status 409:
    // path/conflict/file/..".
    if (auto body = json::Parse(answer->body); body.ok() && body->is_object() && body->contains("error_summary") &&
                                               (*body)["error_summary"].is_string()) {
      text += ": " + (*body)["error_summary"].get<std::string>();
    }
    return Status::Error(text);
  }
};

// The credential is resolved while the node is built, so a bad id fails here, before any file is
// read.
Result<std::unique_ptr<IApp>> NewUploadFile(const AppData* data, BaseApp base) {
  if (!data) return base::NilAppData();
  const Json& params = base::ResolvedParams(*data);
  const int64_t id = base::ParamInt(params, "cred");
  auto cred = models::NodeCredential<credentials::Dropbox>(base.User, id, "dropbox-access-token",
                                                           models::MissingCredentialById(id, data->name));
  if (!cred.ok()) return cred.status();
  return base::Checked(*data, std::make_unique<UploadFile>(std::move(base), std::move(*cred), params));
}

}  // namespace

std::string DropboxString(const IApp& app) {
  const auto* d = dynamic_cast<const UploadFile*>(&app);
  return d ? d->String() : std::string();
}

std::span<const base::NodeType> DropboxNodes() {
  // The sample's owner has no credential 0: the node fails on it.
  static constexpr base::NodeType kRows[] = {
      {.template_ = "upload-file-to-dropbox",
       .construct = &NewUploadFile,
       .sample = {R"({"cred":0,"dropbox_folder_path":"/f","local_filepath":"a.txt"})", true}},
  };
  return kRows;
}

}  // namespace vireon::apps::cloud
