/*
 * Lists, reads, writes and deletes entries inside one user's folder. Each operation first resolves
 * the user and the relative path to a full path, which may be refused, and then opens the target
 * or its parent folder through the user space helpers. From there the work goes through the open
 * descriptor, so a name swapped on the way does not redirect it. Errors reach the caller as a
 * Status, except that listing gives nullopt and deletion logs and goes on.
 */
#include "models/file_space.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "models/user_space.h"
#include "utils/logger.h"

namespace vireon::models {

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
  // O_DIRECTORY makes the open fail on anything but a folder, so listing a plain file gives
  // nullopt.
  auto opened = OpenInUserSpace(*path, O_RDONLY | O_DIRECTORY, 0);
  if (!opened.ok()) return std::nullopt;
  utils::UniqueFd fd(*opened);
  auto names = utils::ListNames(fd.get(), *path);
  if (!names.ok()) return std::nullopt;
  std::vector<FileListItem> items;
  for (const std::string& name : *names) {
    struct stat st {};
    // An entry may vanish between reading the names and this call; it is left out instead of
    // failing the whole list. A link is described as itself, so a link to a folder has Folder
    // false.
    if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FileListItem item;
    item.Title = name;
    // Key is the path relative to the user's folder: dir "a/b" and name "c.txt" give "a/b/c.txt",
    // and an empty dir gives just "c.txt".
    item.Key = dir.empty() ? name : std::string(dir) + "/" + name;
    item.Size = st.st_size;
    item.ModTime = FileTimeText(st.st_mtime);
    item.Folder = S_ISDIR(st.st_mode);
    items.push_back(std::move(item));
  }
  return items;
}

Result<FileContent> GetFileContent(const std::string& user, std::string_view file) {
  auto path = UserSpacePath(user, file);
  if (!path.ok()) return path.status();
  auto opened = OpenInUserSpace(*path, O_RDONLY, 0);
  if (!opened.ok()) return opened.status();
  utils::UniqueFd fd(*opened);
  auto content = utils::ReadRegular(fd.get(), kMaxFileSpaceRead, *path);
  if (!content.ok()) return content.status();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return utils::ErrnoStatus("stat", *path);
  FileContent out;
  // Counted from the bytes read, not taken from the stat, so Size matches Content even if the file
  // changes meanwhile.
  out.Size = static_cast<int64_t>(content->size());
  out.Content = std::move(*content);
  out.ModTime = FileTimeText(st.st_mtime);
  return out;
}

Result<FileWritten> UpdateFileContent(const std::string& user, std::string_view file, std::string_view content) {
  auto path = UserSpacePath(user, file);
  if (!path.ok()) return path.status();
  auto folder = UserFolder(user);
  if (!folder.ok()) return folder.status();
  // An empty relative path can resolve to the folder itself. It is no file, and its parent,
  // computed next, would lie outside the user's space.
  if (*path == *folder) return Status::Error("write " + *path + ": is the user's folder");
  const std::string parent = path->substr(0, path->rfind('/'));
  struct stat st {};
  const bool missing = ::lstat(parent.c_str(), &st) != 0;
  // The walk makes the missing folders, and follows no link put on the way since the check.
  auto entry = OpenParentInUserSpace(*path, missing);
  if (missing) {
    log::Info("mkdir new dir path:", parent, ", err:", entry.ok() ? std::string("<nil>") : entry.status().message());
  }
  if (!entry.ok()) return entry.status();
  // The mode counts only when the file is created; an existing file is emptied and keeps its mode.
  auto fd = utils::OpenAt(entry->dir.get(), entry->name, O_WRONLY | O_CREAT | O_TRUNC, 0644, *path);
  if (!fd.ok()) return fd.status();
  Status written = utils::WriteAll(fd->get(), content, *path);
  // Stat of the open descriptor, after the write, so time and size belong to this file even if its
  // name now points elsewhere.
  if (::fstat(fd->get(), &st) != 0) return utils::ErrnoStatus("stat", *path);
  if (!written.ok()) return written;
  return FileWritten{FileTimeText(st.st_mtime), static_cast<int64_t>(st.st_size)};
}

Status MakeUserFolder(const std::string& user, std::string_view dir) {
  auto path = UserSpacePath(user, dir);
  if (!path.ok()) return path.status();
  return MakeFoldersInUserSpace(*path);
}

int64_t DeleteFiles(const std::string& user, const std::vector<std::string>& paths) {
  int64_t removed = 0;
  for (const auto& p : paths) {
    // The folders on the way are walked without following a link; the last entry is taken
    // as itself, so a link there is removed, not refused and not followed.
    auto path = UserSpaceRemovablePath(user, p);
    Result<UserSpaceEntry> entry = path.ok() ? OpenParentInUserSpace(*path, false) : path.status();
    struct stat st {};
    // A refused path, a missing folder and a missing entry all end here. entry->dir may be used
    // only once entry.ok() holds, hence the order of the tests. A path given twice counts once, as
    // the second look finds nothing.
    if (!entry.ok() || ::fstatat(entry->dir.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      log::Warn("file:", p, " not exist");
      continue;
    }
    Status removed_tree = utils::RemoveTreeAt(entry->dir.get(), entry->name, *path);
    if (!removed_tree.ok()) {
      log::Error("delete file:", p, " err:", removed_tree.message());
      continue;
    }
    log::Warn("delete file:", p);
    ++removed;
  }
  return removed;
}

}  // namespace vireon::models
