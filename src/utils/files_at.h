#pragma once
// Files reached from an open folder with openat and O_NOFOLLOW: what a user may name lives in
// a folder of ours, and nothing a user (or anyone who can write there) places on the way, a
// link above all, is followed, nor swapped in between a check and its use.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/status.h"

namespace vireon::utils {

// An owned descriptor, closed when it goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void Reset();

 private:
  int fd_ = -1;
};

// "<what> <path>: <strerror(errno)>".
Status ErrnoStatus(std::string_view what, std::string_view path);

// A folder opened as the start of a walk (links followed: it is the server's own).
Result<UniqueFd> OpenFolder(const std::string& path);
// The entry name of the folder dir, which must be a folder itself and not a link; with make,
// a missing one is created first (mode 0755). path names it in errors.
Result<UniqueFd> OpenSubFolder(int dir, const std::string& name, bool make, const std::string& path);
// The entry opened with flags | O_NOFOLLOW | O_CLOEXEC (a link at it fails with ELOOP).
Result<UniqueFd> OpenAt(int dir, const std::string& name, int flags, unsigned mode, const std::string& path);

// Reads the whole regular file behind fd; refused when it is not one or is larger than cap.
Result<std::string> ReadRegular(int fd, int64_t cap, const std::string& path);
// Writes all of bytes to fd.
Status WriteAll(int fd, std::string_view bytes, const std::string& path);

// Replaces the entry name of dir whole: the bytes go to a temporary sibling (its name begins
// with kTempPrefix, mode as given) that is then renamed over the entry, so a reader sees the
// old content or the new one, never a part. A link at the entry is replaced as itself.
inline constexpr std::string_view kTempPrefix = ".vireon-tmp-";
Status ReplaceFileAt(int dir, const std::string& name, std::string_view bytes, unsigned mode,
                     const std::string& path);

// Removes the entry name of dir and, for a folder, everything below it; links are removed as
// themselves and never descended through. ENOENT when nothing is there.
Status RemoveTreeAt(int dir, const std::string& name, const std::string& path);

// The names in the folder (without "." and ".."), in ascending byte order.
Result<std::vector<std::string>> ListNames(int dir, const std::string& path);

}  // namespace vireon::utils
