#include "models/file_space.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "models/user_space.h"
#include "utils/logger.h"

namespace vireon::models {
namespace {

std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Every missing folder of the path, from the start, made 0755.
Status MakeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return Status::Error(Errno("mkdir", part));
    if (slash == std::string::npos) return {};
  }
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

std::string FileTimeText(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::optional<std::vector<FileListItem>> GetFileList(const std::string& user, std::string_view dir) {
  auto path = UserSpacePath(user, dir);
  if (!path.ok()) return std::nullopt;
  auto fd = OpenInUserSpace(*path, O_RDONLY | O_DIRECTORY, 0);
  if (!fd.ok()) return std::nullopt;
  DIR* d = ::fdopendir(*fd);
  if (d == nullptr) {
    ::close(*fd);
    return std::nullopt;
  }
  std::vector<FileListItem> items;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FileListItem item;
    item.Title = name;
    item.Key = dir.empty() ? name : std::string(dir) + "/" + name;
    item.Size = st.st_size;
    item.ModTime = FileTimeText(st.st_mtime);
    item.Folder = S_ISDIR(st.st_mode);
    items.push_back(std::move(item));
  }
  ::closedir(d);
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.Title < b.Title; });
  return items;
}

Result<FileContent> GetFileContent(const std::string& user, std::string_view file) {
  auto path = UserSpacePath(user, file);
  if (!path.ok()) return path.status();
  auto opened = OpenInUserSpace(*path, O_RDONLY, 0);
  if (!opened.ok()) return opened.status();
  Fd fd(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Status::Error(Errno("stat", *path));
  if (!S_ISREG(st.st_mode)) return Status::Error("read " + *path + ": not a regular file");
  if (st.st_size > kMaxFileSpaceRead) return Status::Error("file too large");
  FileContent out;
  out.Content.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out.Content.size()) {
    ssize_t n = ::read(fd.get(), out.Content.data() + done, out.Content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Error(Errno("read", *path));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.Content.resize(done);
  out.ModTime = FileTimeText(st.st_mtime);
  out.Size = static_cast<int64_t>(done);
  return out;
}

Result<FileWritten> UpdateFileContent(const std::string& user, std::string_view file, std::string_view content) {
  auto path = UserSpacePath(user, file);
  if (!path.ok()) return path.status();
  auto folder = UserFolder(user);
  if (!folder.ok()) return folder.status();
  if (*path == *folder) return Status::Error("write " + *path + ": is the user's folder");
  std::string parent = path->substr(0, path->rfind('/'));
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0) {
    Status made = MakeFolders(parent);
    log::Info("mkdir new dir path:", parent, ", err:", made.ok() ? std::string("<nil>") : made.message());
    if (!made.ok()) return made;
    // The new folders were made by us; resolve again so nothing swapped in meanwhile is used.
    path = UserSpacePath(user, file);
    if (!path.ok()) return path.status();
  }
  auto opened = OpenInUserSpace(*path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!opened.ok()) return opened.status();
  Fd fd(*opened);
  Status written;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      written = Status::Error(Errno("write", *path));
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::fstat(fd.get(), &st) != 0) return Status::Error(Errno("stat", *path));
  if (!written.ok()) return written;
  return FileWritten{FileTimeText(st.st_mtime), static_cast<int64_t>(st.st_size)};
}

Status MakeUserFolder(const std::string& user, std::string_view dir) {
  auto path = UserSpacePath(user, dir);
  if (!path.ok()) return path.status();
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0) return {};
  return MakeFolders(*path);
}

int64_t DeleteFiles(const std::string& user, const std::vector<std::string>& paths) {
  int64_t removed = 0;
  auto folder = UserFolder(user);
  for (const auto& p : paths) {
    // The folders on the way are resolved (no link followed out); the last entry is taken as
    // itself, so a link there is removed, not refused and not followed.
    Result<std::string> path = Status::Error("refused");
    if (folder.ok() && p.find('\0') == std::string::npos) {
      std::string lex = std::filesystem::path(*folder + "/" + p).lexically_normal().string();
      while (lex.size() > 1 && lex.back() == '/') lex.pop_back();
      if (lex == *folder) {
        path = UserSpacePath(user, "");
      } else if (lex.size() > folder->size() && lex.compare(0, folder->size() + 1, *folder + "/") == 0) {
        size_t slash = lex.rfind('/');
        auto parent = UserSpacePath(user, lex.substr(folder->size(), slash - folder->size()));
        if (parent.ok()) path = *parent + lex.substr(slash);
      }
    }
    struct stat st {};
    if (!path.ok() || ::lstat(path->c_str(), &st) != 0) {
      log::Warn("file:", p, " not exist");
      continue;
    }
    std::error_code ec;
    // remove_all removes a link as itself and does not descend through one.
    std::filesystem::remove_all(*path, ec);
    if (ec) {
      log::Error("delete file:", p, " err:", ec.message());
      continue;
    }
    log::Warn("delete file:", p);
    ++removed;
  }
  return removed;
}

}  // namespace vireon::models
