#include "models/user_space.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "models/user.h"

namespace vireon::models {
namespace {

std::mutex root_mu;
std::string& Root() {
  static std::string root = "space";
  return root;
}

// The lexical clean of a path: "." dropped, ".." folded, repeated "/" merged ("/" stays at the
// start of an absolute path; a relative one keeps the ".." it cannot fold).
std::string Clean(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// The canonical form of an existing path, or "" when it cannot be resolved.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

bool Within(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

Status Outside(std::string_view relative) {
  return Status::Error("path:" + std::string(relative) + " is outside the user's space");
}

}  // namespace

void SetUserSpaceRoot(std::string root) {
  std::lock_guard lock(root_mu);
  Root() = root.empty() ? std::string("space") : std::move(root);
}

std::string UserSpaceRoot() {
  std::lock_guard lock(root_mu);
  return Root();
}

Result<std::string> UserFolder(std::string_view user) {
  if (!ValidUserName(user)) return Status::Error("invalid user name for a file space");
  return UserSpaceRoot() + "/" + std::string(user);
}

Result<std::string> UserSpacePath(std::string_view user, std::string_view relative) {
  auto folder = UserFolder(user);
  if (!folder.ok()) return folder.status();
  if (relative.find('\0') != std::string_view::npos) return Outside(relative);
  const std::string base = Clean(*folder);
  const std::string cleaned = Clean(*folder + "/" + std::string(relative));
  if (!Within(cleaned, base)) return Outside(relative);
  std::string path = base;
  // Links defeat a check on the text: every existing component below the user's folder is
  // looked at without following it, and a link must resolve inside the folder.
  const std::string real_folder = RealPath(*folder);
  bool exists = !real_folder.empty();
  for (size_t i = base.size(); i < cleaned.size();) {
    size_t j = cleaned.find('/', i + 1);
    if (j == std::string::npos) j = cleaned.size();
    path = cleaned.substr(0, j);
    i = j;
    if (!exists) continue;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      exists = false;  // nothing below a missing component can be a link
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target = RealPath(path);
      if (target.empty() || !Within(target, real_folder)) return Outside(relative);
    }
  }
  return cleaned;
}

Result<int> OpenInUserSpace(const std::string& path, int flags, unsigned mode) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Status::Error("open " + path + ": " + std::strerror(errno));
  return fd;
}

Result<std::string> ReadUserSpaceFile(std::string_view user, std::string_view relative) {
  auto path = UserSpacePath(user, relative);
  if (!path.ok()) return path.status();
  auto fd = OpenInUserSpace(*path, O_RDONLY, 0);
  if (!fd.ok()) return fd.status();
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{*fd};
  struct stat st {};
  if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) return Status::Error(*path + " is not a regular file");
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0) return Status::Error("read " + *path + ": " + std::strerror(errno));
    if (n == 0) return bytes;
    bytes.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace vireon::models
