/*
 * Turns a user's relative path into one below that user's folder, and opens, creates, reads or
 * removes entries there. Paths are checked in layers: folding and containment as text, then
 * control characters, then a look at the disk for symbolic links. The functions that act on the
 * disk take such a finished path, split it below the root and walk it folder by folder, so the
 * last step works on an open parent and a single name. The root is shared state behind a mutex and
 * is read anew by each step.
 */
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
#include "utils/files.h"

namespace vireon::models {
namespace {

// Guards the string in Root(), which does not lock by itself; UserSpaceRoot hands out a copy.
std::mutex root_mu;
std::string& Root() {
  static std::string root = "space";
  return root;
}

// The lexical clean of a path: "." dropped, ".." folded, repeated "/" merged ("/" stays at the
// start of an absolute path; a relative one keeps the ".." it cannot fold).
std::string Clean(std::string_view path) {
  // "space/u1/../u2//x/." becomes "space/u2/x": ".." removes "u1", and the empty and "." parts are
  // dropped. "/.." gives "/", and an empty path gives ".".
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

// Both paths must be clean. The test for "/" after the prefix keeps "space/u10" from counting as
// inside "space/u1".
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

Result<std::string> UserSpaceRemovablePath(std::string_view user, std::string_view relative) {
  auto folder = UserFolder(user);
  if (!folder.ok()) return folder.status();
  // C calls end a path at a NUL, so the name used on disk would differ from the one checked.
  if (relative.find('\0') != std::string_view::npos) return Outside(relative);
  const std::string base = Clean(*folder);
  std::string cleaned = Clean(*folder + "/" + std::string(relative));
  // For u1, "../u2/x" folds to "space/u2/x" and is refused; an empty path gives the user's folder
  // itself.
  if (!Within(cleaned, base)) return Outside(relative);
  return cleaned;
}

Result<std::string> UserSpaceCleanPath(std::string_view user, std::string_view relative) {
  // Not echoed: a line break in the text would start a line of its own in the log.
  if (utils::HasControlCharacter(relative))
    return Status::Error("invalid path: a file or folder name holds a control character");
  return UserSpaceRemovablePath(user, relative);
}

Result<std::string> UserSpacePath(std::string_view user, std::string_view relative) {
  auto cleaned = UserSpaceCleanPath(user, relative);
  if (!cleaned.ok()) return cleaned;
  // A link on the way, wherever it points, refuses the path: the walks would not follow it.
  const std::string root = Clean(UserSpaceRoot());
  // Starts at the "/" after the root, so the root itself may be a link. For "space/u1/a" the steps
  // test "space/u1", then "space/u1/a".
  for (size_t i = root.size(); i < cleaned->size();) {
    size_t j = cleaned->find('/', i + 1);
    if (j == std::string::npos) j = cleaned->size();
    i = j;
    struct stat st;
    if (lstat(cleaned->substr(0, j).c_str(), &st) != 0) break;  // nothing below a missing one
    if (S_ISLNK(st.st_mode)) return Outside(relative);
  }
  return cleaned;
}

namespace {

// The components of a path below the root; empty when it is not below the root.
std::vector<std::string> BelowRoot(const std::string& path) {
  const std::string root = Clean(UserSpaceRoot());
  std::vector<std::string> parts;
  // The root itself gives no parts, so it can be neither opened nor removed as an entry.
  // "space/u1/a" gives "u1" and "a".
  if (path.size() <= root.size() + 1 || !Within(path, root)) return parts;
  for (size_t i = root.size() + 1; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

}  // namespace

Result<UserSpaceEntry> OpenParentInUserSpace(const std::string& path, bool make) {
  std::vector<std::string> parts = BelowRoot(path);
  if (parts.empty()) return Status::Error("path:" + path + " is outside the users' spaces");
  const std::string root = Clean(UserSpaceRoot());
  // Makes one level only: the folders above a nested root must exist.
  if (make && ::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) return utils::ErrnoStatus("mkdir", root);
  auto dir = utils::OpenFolder(root);
  if (!dir.ok()) return dir.status();
  std::string walked = root;
  // Stops before the last part, which need not exist: for "u1", "a", "b" it opens u1 and a, and
  // answers "b" as the name.
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    walked += "/" + parts[k];
    auto sub = utils::OpenSubFolder(dir->get(), parts[k], make, walked);
    if (!sub.ok()) return sub.status();
    *dir = std::move(*sub);
  }
  return UserSpaceEntry{std::move(*dir), parts.back()};
}

// The caller owns the descriptor and must close it. Missing parent folders are not created,
// whatever the flags.
Result<int> OpenInUserSpace(const std::string& path, int flags, unsigned mode) {
  auto entry = OpenParentInUserSpace(path, false);
  if (!entry.ok()) return Status::Error("open " + path + ": " + entry.status().message());
  auto fd = utils::OpenAt(entry->dir.get(), entry->name, flags, mode, path);
  if (!fd.ok()) return fd.status();
  return fd->release();
}

// An entry already there counts as success, so repeated calls are no error.
Status MakeFoldersInUserSpace(const std::string& path) {
  auto entry = OpenParentInUserSpace(path, true);
  if (!entry.ok()) return entry.status();
  if (::mkdirat(entry->dir.get(), entry->name.c_str(), 0755) != 0 && errno != EEXIST)
    return utils::ErrnoStatus("mkdir", path);
  return {};
}

// A path of one part below the root removes that user's whole folder.
Status RemoveInUserSpace(const std::string& path) {
  auto entry = OpenParentInUserSpace(path, false);
  if (!entry.ok()) return entry.status();
  return utils::RemoveTreeAt(entry->dir.get(), entry->name, path);
}

Result<std::string> ReadUserSpaceFile(std::string_view user, std::string_view relative) {
  auto path = UserSpacePath(user, relative);
  if (!path.ok()) return path.status();
  auto fd = OpenInUserSpace(*path, O_RDONLY, 0);
  if (!fd.ok()) return fd.status();
  // Closes the descriptor on every return below.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{*fd};
  struct stat st {};
  // Asks the open descriptor, not the path, so the file tested is the file read.
  if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) return Status::Error(*path + " is not a regular file");
  std::string bytes;
  char buf[65536];
  // Reads until read() answers 0 instead of trusting the size from fstat, which may change
  // meanwhile.
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0) return Status::Error("read " + *path + ": " + std::strerror(errno));
    if (n == 0) return bytes;
    bytes.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace vireon::models
