// "write-file": writes, appends to or deletes one file of the workflow owner's file space.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "apps/file/file.h"
#include "base/app_params.h"
#include "models/user_space.h"
#include "pkg/lock/lock.h"
#include "utils/crypto.h"

namespace vireon::apps::file {
namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;

// Without Redis every write-file run of the process passes here one at a time.
std::shared_mutex mux;

// Holds the file name's cluster lock, or the process lock, until it goes out of scope.
class WriteLock {
 public:
  explicit WriteLock(const std::string& name) {
    if (lock::DefaultLockKind() == lock::kLockKindRedis) {
      lock_ = lock::NewDistributedLock(lock::kLockKindRedis, "write-file/" + name, lock::NewLockToken(), 60, false);
      // A try that fails with an error counts as not held.
      while (!lock_->TryLock().held) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else {
      local_ = std::unique_lock(mux);
    }
  }
  ~WriteLock() {
    if (lock_) (void)lock_->UnLock();
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  std::unique_ptr<lock::IDistributedLock> lock_;
  std::unique_lock<std::shared_mutex> local_;
};


// The bytes written and the write's error.
std::pair<int64_t, Status> WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {static_cast<int64_t>(done), Status::Error(std::string("write: ") + std::strerror(errno))};
    }
    done += static_cast<size_t>(n);
  }
  return {static_cast<int64_t>(done), {}};
}

class WriteFile : public IApp {
 public:
  WriteFile(const AppData& data, BaseApp base) : IApp(std::move(base)) {
    const Json& p = base::ResolvedParams(data);
    FileName = base::ParamText(p, "filename");
    Encoding = base::ParamText(p, "encoding");
    Operation = base::ParamText(p, "operation");
    Content = base::ParamText(p, "content");
    AddNewline = base::ParamBool(p, "add_newline");
  }

  Status Check() override {
    if (FileName.empty()) return Status::Error("filename is required");
    return {};
  }

  RunResult Run() override {
    if (FileName.empty()) return {true, Json(), Status::Error("filename is required")};
    // Refused before any lock or write: names outside the space, absolute ones, and the
    // user's folder itself (a delete of "." would remove the whole space).
    auto folder = models::UserFolder(base_.User);
    if (!folder.ok()) return {true, Json(), folder.status()};
    auto path = models::UserSpacePath(base_.User, FileName);
    if (FileName.starts_with('/') || (path.ok() && *path == *folder))
      path = Status::Error("path:" + FileName + " is outside the user's space");
    if (!path.ok()) return {true, Json(), path.status()};

    WriteLock held(FileName);
    // The links on the way are checked again under the lock: another run may have made one.
    path = models::UserSpacePath(base_.User, FileName);
    if (!path.ok()) return {true, Json(), path.status()};
    if (Status made = models::MakeFoldersInUserSpace(*folder); !made.ok()) return {true, Json(), made};

    int flags = 0;
    unsigned mode = 0;
    if (Operation == "overwrite") {
      flags = O_RDWR | O_CREAT | O_TRUNC;
      mode = 0666;
    } else if (Operation == "append") {
      flags = O_WRONLY | O_CREAT | O_APPEND;
      mode = 0600;
    } else if (Operation == "delete") {
      (void)models::RemoveInUserSpace(*path);  // a removal error is not reported
      return {true, Json(), {}};
    } else {
      return {true, Json(), Status::Error("invalid operation")};
    }
    auto fd = models::OpenInUserSpace(*path, flags, mode);
    if (!fd.ok()) return {true, Json(), fd.status()};
    utils::UniqueFd file(*fd);

    std::string content = AddNewline ? Content + "\n" : Content;
    std::string bytes;
    if (Encoding == "utf8") {
      bytes = ValidUtf8(content);
    } else if (Encoding == "base64") {
      bytes = utils::Base64Encode(content);
      while (!bytes.empty() && bytes.back() == '=') bytes.pop_back();
    } else {
      return {true, Json(), {}};
    }
    auto [written, error] = WriteAll(file.get(), bytes);
    return {true, Json(written), error};
  }

  std::string FileName, Encoding, Operation, Content;
  bool AddNewline = false;
};

}  // namespace

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >= 0xc2 && c <= 0xdf) ? 2 : (c >= 0xe0 && c <= 0xef) ? 3 : (c >= 0xf0 && c <= 0xf4) ? 4 : 0;
    bool good = len > 0 && i + len <= text.size();
    for (size_t k = 1; good && k < len; ++k) good = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    if (good && len >= 3) {
      auto c1 = static_cast<unsigned char>(text[i + 1]);
      // Overlong forms, surrogates and code points above U+10FFFF are ill-formed.
      if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 > 0x9f) || (c == 0xf0 && c1 < 0x90) || (c == 0xf4 && c1 > 0x8f))
        good = false;
    }
    if (good) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // One replacement per maximal ill-formed prefix: skip the lead and its continuation bytes.
      ++i;
      if (len > 1) {
        size_t end = std::min(text.size(), i - 1 + len);
        while (i < end && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) ++i;
      }
    }
  }
  return out;
}

std::span<const base::NodeType> FileApps() {
  static constexpr base::NodeType kRows[] = {
      {.template_ = "write-file",
       .construct = &base::NewChecked<WriteFile>,
       .sample = {R"({"filename":"sample.txt","encoding":"utf8","operation":"overwrite","content":"x","add_newline":false})"}},
  };
  return kRows;
}

}  // namespace vireon::apps::file
