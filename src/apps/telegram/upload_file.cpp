// "upload-local-file-to-telegram": one file of the owner's space, or one fetched from a web
// address for this run, sent by the method its extension names; the file is consumed. Paths
// outside the owner's "space/<user>" are refused before anything is read, written or deleted.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>

#include "apps/telegram/telegram.h"
#include "apps/telegram/telegram_internal.h"
#include "base/app_params.h"
#include "models/http_exchange.h"
#include "models/user_space.h"
#include "pkg/telegram/client.h"
#include "utils/queue.h"
#include "utils/redis_pool.h"
#include "utils/url_query.h"

namespace vireon::apps::telegram {
namespace {

using base::AppData;
using base::BaseApp;
using base::Json;
using base::RunResult;

// A text of blanks alone is emptied by the first erase. In the second, base() of the reverse
// search is the position just past the last non-blank, so the erase starts at the trailing blanks.
std::string Trim(std::string s) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), blank));
  s.erase(std::find_if_not(s.rbegin(), s.rend(), blank).base(), s.end());
  return s;
}

// The method's kind of a file name, by its extension in lower case.
std::string KindOf(const std::string& name) {
  // A name without a dot is taken whole as its extension, so a file called "mp4" goes as a video.
  // "Clip.MOV" gives "mov" and a video; an extension not listed below goes as a document.
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? name : name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (ext == "mp4" || ext == "mov" || ext == "avi" || ext == "mkv") return "video";
  if (ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "bmp") return "photo";
  if (ext == "gif") return "animation";
  if (ext == "mp3") return "audio";
  return "document";
}

}  // namespace

std::string FetchedFileName(const std::string& url) {
  std::string last = LastElement(url);
  auto decoded = utils::QueryUnescape(last);
  return LastElement(decoded ? *decoded : last);
}

// For user "7", "space/7/a/b.txt" becomes "a/b.txt". A path under another prefix comes back
// unchanged, so it is still up to the caller to resolve it inside the space.
std::string OwnerRelativePath(const std::string& user, std::string path) {
  const std::string prefix = "space/" + user + "/";
  if (path.starts_with(prefix)) path = path.substr(prefix.size());
  return path;
}

namespace {

// Send settles where the bytes come from, reads them through Read and sends them in one call. The
// path to delete is handed from step to step in `consumed`, which stays empty until there is
// something to remove.
class UploadLocalFile : public TelegramNode {
 public:
  UploadLocalFile(BaseApp base, const Json& params, credentials::TelegramToken cred)
      : TelegramNode(std::move(base), std::move(cred)) {
    ChatId = base::ParamInt(params, "chat_id");
    FilePath = Trim(base::ParamText(params, "filepath"));
  }

  Status Check() override {
    if (Cred.AccessToken.empty()) return Status::Error("access token should be set");
    return {};
  }

  RunResult Send() override {
    std::string consumed;  // the file removed when the run ends
    bool in_space = false;
    // The destructor does the deleting, so it happens at every return of Send and also when an
    // exception unwinds it. It holds references and therefore sees values set later; both
    // variables are declared before it and so outlive it.
    struct Consume {
      std::string& path;
      bool& in_space;
      ~Consume() {
        if (path.empty()) return;
        if (in_space) {
          (void)models::RemoveInUserSpace(path);
        } else {
          std::error_code ec;
          // A fetched file sits in a folder made for this run, so the parent folder goes with it.
          // The error_code form keeps a filesystem error from being thrown out of a destructor.
          std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ec);
        }
      }
    } consume{consumed, in_space};
    if (Status st = Check(); !st.ok()) return {true, Json(), st};
    // Nothing to send counts as a finished run with an output, not as an error.
    if (FilePath.empty() || FilePath == "/") return {true, Json("empty filepath, ignore"), {}};
    std::string local, name;
    if (FilePath.starts_with("http")) {
      auto fetched = FetchForRun(base_, FilePath);
      if (!fetched.ok()) return {true, Json(), fetched.status()};
      // Set right after the fetch, so the folder is removed even when the token is refused or the
      // read fails further down.
      local = consumed = *fetched;
      name = LastElement(local);
    } else {
      const std::string relative = OwnerRelativePath(base_.User, FilePath);
      auto path = models::UserSpacePath(base_.User, relative);
      auto folder = models::UserFolder(base_.User);
      if (!path.ok()) return {true, Json(), path.status()};
      // The space's own folder is no file to send, and it must not reach the step that deletes.
      if (folder.ok() && *path == *folder)
        return {true, Json(), Status::Error("path:" + FilePath + " is outside the user's space")};
      local = *path;
      // From here on the flag makes both the open in Read and the final removal go through the
      // user-space functions.
      in_space = true;
      name = LastElement(relative);
      if (utils::RdsPool()) {
        // A copy stored for this execution, under the path exactly as the node was given it,
        // replaces the file on disk before it is read. Without such a copy the file on disk is
        // used.
        auto stored = utils::GetFileFromRedis(base_.ExecutionUid, FilePath);
        if (stored.ok()) {
          auto fd = models::OpenInUserSpace(local, O_WRONLY | O_CREAT | O_TRUNC, 0644);
          if (fd.ok()) {
            (void)!::write(*fd, stored->data(), stored->size());
            ::close(*fd);
          }
          base_.WorkflowWarn("get file from redis=>", base_.ExecutionUid, " ", FilePath);
        }
      }
    }
    auto api = vireon::telegram::BotAPI::New(Cred.AccessToken);
    if (!api.ok()) return {true, Json(), api.status()};
    // Reading comes after the client is made: with a refused token, `consumed` is still empty for
    // a file of the space, and that file stays.
    auto bytes = Read(local, in_space, consumed);
    if (!bytes.ok()) return {true, Json(), bytes.status()};
    const std::string kind = KindOf(name);
    base_.WorkflowInfo(FilePath, " suffix:", kind);
    vireon::telegram::MediaConfig m;
    m.ChatID = ChatId;
    m.Kind = kind;
    m.Upload = true;
    m.FileName = name;
    m.Content = std::move(*bytes);
    m.Caption = name;
    auto sent = api->SendMedia(m);
    if (!sent.ok()) return {true, Json(), sent.status()};
    base_.WorkflowInfo(kind, " ", ChatId, " ", FilePath);
    return {true, Json("ok"), {}};
  }

  std::string String() const override {
    return FieldsText({{"ChatId", ChatId}, {"FilePath", FilePath}});
  }

  int64_t ChatId = 0;
  std::string FilePath;

 private:
  // The file's bytes: "<path> is not exist" when missing, an error past 5 MiB. A regular file
  // found is consumed (its path set in `consumed`), whatever happens next.
  Result<std::string> Read(const std::string& local, bool in_space, std::string& consumed) {
    // For a fetched file O_NOFOLLOW makes the open fail if the last path element is a symbolic
    // link.
    Result<int> fd = in_space
                         ? models::OpenInUserSpace(local, O_RDONLY, 0)
                         : Result<int>(::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.ok() || *fd < 0) {
      base_.WorkflowWarn(FilePath, " is not exist");
      return Status::Error(FilePath + " is not exist");
    }
    struct stat st {};
    // The open descriptor is examined, not the path, so type and size belong to the very file that
    // is read. A directory can be opened for reading too; it is turned away here, before
    // `consumed` is set, and so is not deleted.
    if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(*fd);
      return Status::Error(FilePath + " is not exist");
    }
    consumed = local;
    // Exactly 5,242,880 bytes still pass. One more is refused before memory is taken for the
    // content.
    if (st.st_size > kMaxUploadBytes) {
      ::close(*fd);
      return Status::Error("file larger than 5 MiB");
    }
    std::string out(static_cast<size_t>(st.st_size), '\0');
    ssize_t got = 0;
    // read may return less than asked, so it is repeated until the measured size is reached. A
    // file that ends earlier is an error, and an empty one skips the loop and gives an empty text.
    for (size_t at = 0; at < out.size(); at += static_cast<size_t>(got)) {
      got = ::read(*fd, out.data() + at, out.size() - at);
      if (got <= 0) {
        ::close(*fd);
        return Status::Error("read " + FilePath + " failed");
      }
    }
    ::close(*fd);
    return out;
  }
};

}  // namespace

Result<std::string> FetchForRun(const BaseApp& base, const std::string& url) {
  const std::string name = FetchedFileName(url);
  // An address ending in a slash has no name, and "." or ".." would point at a folder instead of a
  // file in it.
  if (name.empty() || name == "." || name == "..") return Status::Error("no file name in " + url);
  std::error_code ec;
  // Execution, instance, index and loop index together keep runs apart, so removing one folder
  // cannot take another run's file.
  const std::string folder = std::filesystem::current_path(ec).string() + "/files/" +
                             base.ExecutionUid + "-" + base.AppInstId + "-" +
                             std::to_string(base.Index) + "-" + std::to_string(base.LoopIndex);
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    base.WorkflowError("create_file", "Run", "create " + folder + " error:" + ec.message());
    return Status::Error("create " + folder + " error:" + ec.message());
  }
  models::HttpCall call;
  call.url = url;
  call.to_file = folder + "/" + name;
  call.timeout_ms = FetchTimeoutMs().count();
  auto answer = models::HttpExchange(call);
  if (!answer.ok()) {
    // The caller learns no path on failure, so the folder has to be removed here.
    std::filesystem::remove_all(folder, ec);
    return answer.status();
  }
  // Without this test the body of an error page would be sent as if it were the file.
  if (answer->status < 200 || answer->status > 299) {
    std::filesystem::remove_all(folder, ec);
    return Status::Error("fetch " + name + ": http status " + std::to_string(answer->status));
  }
  // The folder now belongs to the caller, who removes it after use.
  return call.to_file;
}

std::chrono::milliseconds& FetchTimeoutMs() {
  static std::chrono::milliseconds timeout{60'000};
  return timeout;
}

Result<std::unique_ptr<base::IApp>> NewUploadLocalFile(const AppData* data, BaseApp base) {
  return NewTelegramNode<UploadLocalFile>(
      data, std::move(base), 3, "invalid parameters, credential/chat_id/filepath is required");
}

}  // namespace vireon::apps::telegram
