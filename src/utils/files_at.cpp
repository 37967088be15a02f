/*
 * Works on files one name at a time, relative to the descriptor of an open folder. A walk starts
 * at OpenFolder and goes down through OpenSubFolder, each step handing back a UniqueFd that closes
 * itself; OpenAt then gives the descriptor that ReadRegular or WriteAll uses. Where a path comes
 * along with a descriptor, it only feeds the error text. ReplaceFileAt and RemoveTreeAt are built
 * from these steps.
 */
#include "utils/files_at.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "utils/crypto.h"

namespace vireon::utils {

// The -1 makes a second Reset do nothing; without it, a number since given to another file could
// be closed.
void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Takes errno as the failed call left it, so no other system call may come in between.
Status ErrnoStatus(std::string_view what, std::string_view path) {
  return Status::Error(std::string(what) + " " + std::string(path) + ": " + std::strerror(errno));
}

Result<UniqueFd> OpenFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoStatus("open", path);
  return UniqueFd(fd);
}

Result<UniqueFd> OpenSubFolder(int dir, const std::string& name, bool make, const std::string& path) {
  // EEXIST is accepted because the open below decides whether the existing entry is a real folder.
  if (make && ::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoStatus("mkdir", path);
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ErrnoStatus("open", path);
  return UniqueFd(fd);
}

Result<UniqueFd> OpenAt(int dir, const std::string& name, int flags, unsigned mode, const std::string& path) {
  // O_NOFOLLOW covers only the last element of a name, so name must be a single one. mode matters
  // only when flags create the file.
  int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return ErrnoStatus("open", path);
  return UniqueFd(fd);
}

Result<std::string> ReadRegular(int fd, int64_t cap, const std::string& path) {
  struct stat st {};
  // Asked of the open descriptor, so the file checked is the file read.
  if (::fstat(fd, &st) != 0) return ErrnoStatus("stat", path);
  if (!S_ISREG(st.st_mode)) return Status::Error("read " + path + ": not a regular file");
  if (st.st_size > cap) return Status::Error("file too large");
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoStatus("read", path);
    // The file shrank after fstat: with 100 bytes expected and 60 read, the text is cut to 60.
    // Bytes added since are not read.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  size_t done = 0;
  // One write may take only a part: of 10 bytes with 4 taken, the next round offers the last 6.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoStatus("write", path);
    done += static_cast<size_t>(n);
  }
  return {};
}

Status ReplaceFileAt(int dir, const std::string& name, std::string_view bytes, unsigned mode,
                     const std::string& path) {
  // In the same folder, because a rename cannot cross file systems. O_EXCL below refuses a name
  // already in use, so no existing file is written into.
  const std::string temp = std::string(kTempPrefix) + GetRandomString(12);
  auto fd = OpenAt(dir, temp, O_WRONLY | O_CREAT | O_EXCL, mode, path);
  if (!fd.ok()) return fd.status();
  Status st = WriteAll(fd->get(), bytes, path);
  // The creation mask may have taken bits away.
  if (st.ok() && ::fchmod(fd->get(), static_cast<mode_t>(mode)) != 0) st = ErrnoStatus("chmod", path);
  fd->Reset();
  if (st.ok() && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) st = ErrnoStatus("rename", path);
  // After a successful rename the temporary name is gone; on failure it is removed here and the
  // old entry stays.
  if (!st.ok()) ::unlinkat(dir, temp.c_str(), 0);
  return st;
}

Status RemoveTreeAt(int dir, const std::string& name, const std::string& path) {
  struct stat st {};
  // A link reports itself here, not its target, so it goes to the plain unlinkat at the end.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return ErrnoStatus("stat", path);
  if (S_ISDIR(st.st_mode)) {
    auto sub = OpenSubFolder(dir, name, false, path);
    if (!sub.ok()) return sub.status();
    auto names = ListNames(sub->get(), path);
    if (!names.ok()) return names.status();
    // Children go first, since AT_REMOVEDIR takes only an empty folder. The first failure stops
    // the walk, and what was removed by then stays removed.
    for (const std::string& n : *names) {
      if (Status s = RemoveTreeAt(sub->get(), n, path + "/" + n); !s.ok()) return s;
    }
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return ErrnoStatus("remove", path);
    return {};
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0) return ErrnoStatus("remove", path);
  return {};
}

Result<std::vector<std::string>> ListNames(int dir, const std::string& path) {
  // fdopendir takes the descriptor it is given: a duplicate keeps the caller's open.
  int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return ErrnoStatus("open", path);
  // The duplicate shares its read position with dir, which an earlier listing may have left at the
  // end; hence the rewind.
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return ErrnoStatus("open", path);
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // With "." or ".." in the list, RemoveTreeAt would descend into the folder itself or its
    // parent.
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vireon::utils
