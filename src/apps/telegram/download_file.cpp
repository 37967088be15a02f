// "download-telegram-file-to-local": the files of an update (or a list of file ids) fetched
// from the Bot API into a folder of the owner's space. The output lists the files written,
// relative to the owner's folder; a file that cannot be written is an error, never listed.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>

#include "apps/telegram/telegram.h"
#include "apps/telegram/telegram_internal.h"
#include "base/app_params.h"
#include "models/http_exchange.h"
#include "models/user_space.h"
#include "pkg/telegram/client.h"
#include "utils/time_source.h"
#include "utils/values.h"

namespace vireon::apps::telegram {
namespace {

using base::AppData;
using base::BaseApp;
using base::Json;
using base::RunResult;

// The file ids of an update in JSON (its channel post, else its message: the attachments,
// then the photo size of the level), or of a text of ids separated by ",", untrimmed.
std::vector<std::string> FileIds(const std::string& text, const std::string& level) {
  auto parsed = json::Parse(text);
  if (!parsed.ok() || !(parsed->is_object() || parsed->is_null())) return utils::SplitAt(text, ',');
  std::vector<std::string> ids;
  auto update = vireon::telegram::ParseUpdate(parsed->is_null() ? "{}" : text);
  if (!update.ok()) return ids;
  const auto& u = *update;
  const vireon::telegram::Message* m = u.ChannelPost ? &*u.ChannelPost
                                       : u.Message   ? &*u.Message
                                                     : nullptr;
  if (!m) return ids;
  if (m->Animation) ids.push_back(m->Animation->FileID);
  if (m->Audio) ids.push_back(m->Audio->FileID);
  if (m->Document) ids.push_back(m->Document->FileID);
  if (m->Video) ids.push_back(m->Video->FileID);
  if (m->VideoNote) ids.push_back(m->VideoNote->FileID);
  if (m->Voice) ids.push_back(m->Voice->FileID);
  const size_t at = level == "high" ? 2 : level == "medium" ? 1 : level == "low" ? 0 : SIZE_MAX;
  if (at < m->Photo.size()) ids.push_back(m->Photo[at].FileID);
  return ids;
}

class DownloadFile : public TelegramNode {
 public:
  DownloadFile(BaseApp base, const Json& params, credentials::TelegramToken cred)
      : TelegramNode(std::move(base), std::move(cred)) {
    FileId = base::ParamText(params, "file_id");
    Level = base::ParamText(params, "level");
    StoragePath = OwnerRelativePath(base_.User, base::ParamText(params, "storage_path"));
    if (StoragePath.size() > 1 && StoragePath.ends_with('/')) StoragePath.pop_back();
  }

  Status Check() override {
    if (StoragePath.empty()) return Status::Error("invalid storage path");
    if (Cred.AccessToken.empty()) return Status::Error("access token should be set");
    return vireon::telegram::BotAPI::New(Cred.AccessToken).status();
  }

  RunResult Send() override {
    if (Status st = Check(); !st.ok()) return {true, Json::array(), st};
    auto api = vireon::telegram::BotAPI::New(Cred.AccessToken);
    if (!api.ok()) return {true, Json::array(), api.status()};
    auto folder = models::UserSpacePath(base_.User, StoragePath);
    if (!folder.ok()) return {true, Json::array(), folder.status()};
    const auto ids = FileIds(FileId, Level);
    if (ids.empty()) return {true, Json(), {}};
    Json out = Json::array();
    for (const auto& id : ids) {
      auto file = api->GetFile(id);
      if (!file.ok()) {
        base_.WorkflowError(id, " download error:", file.status().message());
        continue;
      }
      auto written = Fetch(*api, file->FilePath);
      if (!written.ok()) return {true, Json(), written.status()};
      out.push_back(*written);
    }
    return {true, out, {}};
  }

  std::string String() const override {
    return FieldsText({{"FileId", FileId}, {"Level", Level}, {"StoragePath", StoragePath}});
  }

  std::string FileId, Level, StoragePath;

 private:
  // One file fetched (2xx only, in time) and written under "<unix>-<name>" (a suffix on a
  // clash); its path relative to the owner's folder.
  Result<std::string> Fetch(const vireon::telegram::BotAPI& api, const std::string& file_path) {
    models::HttpCall call;
    call.url = api.FileURL(file_path);
    call.timeout_ms = DownloadTimeoutMs().count();
    auto answer = models::HttpExchange(call);  // its errors leave the path (and token) out
    if (!answer.ok()) return Status::Error("download file: " + answer.status().message());
    if (answer->status < 200 || answer->status > 299)
      return Status::Error("download file: http status " + std::to_string(answer->status));
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(utils::Now().time_since_epoch()).count();
    const std::string base_name = std::to_string(now) + "-" + LastElement(file_path);
    for (int n = 0; n < 100; ++n) {
      const std::string name = n == 0 ? base_name : base_name + "-" + std::to_string(n);
      const std::string relative = (StoragePath == "/" ? "" : StoragePath) + "/" + name;
      auto path = models::UserSpacePath(base_.User, relative);
      if (!path.ok()) return path.status();
      auto parent = models::OpenParentInUserSpace(*path, true);
      if (!parent.ok()) return parent.status();
      int fd = ::openat(parent->dir.get(), parent->name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) return Status::Error("open " + relative + " failed");
      utils::UniqueFd owned(fd);
      for (size_t at = 0; at < answer->body.size();) {
        ssize_t put = ::write(fd, answer->body.data() + at, answer->body.size() - at);
        if (put <= 0) return Status::Error("write " + relative + " failed");
        at += static_cast<size_t>(put);
      }
      return relative.starts_with('/') ? relative.substr(1) : relative;
    }
    return Status::Error("no free name for " + base_name);
  }
};

}  // namespace

std::chrono::milliseconds& DownloadTimeoutMs() {
  static std::chrono::milliseconds timeout{60'000};
  return timeout;
}

Result<std::unique_ptr<base::IApp>> NewDownloadFile(const AppData* data, BaseApp base) {
  return NewTelegramNode<DownloadFile>(
      data, std::move(base), 4,
      "invalid parameters, credential/file_id/level/storage_path is required");
}

}  // namespace vireon::apps::telegram
