#pragma once
// An append-only file that is rotated by size. A rotated file is renamed to
// "<name>-<UTC time of rotation as YYYY-MM-DDThh-mm-ss.mmm><ext>", then gzip-compressed when
// asked; old files beyond the count to keep or older than the age limit are deleted.
// Thread-safe: Write may be called from any thread.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "utils/logger.h"
#include "utils/status.h"
#include "utils/timefmt.h"

namespace vireon::utils {

class RotatingFile {
 public:
  // The clock names rotated files and ages them; it must outlive the object.
  RotatingFile(std::string path, log::RotationPolicy policy, const Clock& clock);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends lines ("\n"-ended; a last one may lack it) with as few writes as it can,
  // rotating before a line that would take the file past the size limit (a line alone in an
  // empty file is written whatever its length). The folder is created when missing; an error
  // leaves the object ready to try again.
  Status Write(std::string_view lines);

  const std::string& path() const { return path_; }

 private:
  Status OpenLocked(size_t incoming);
  Status RotateLocked();
  void CleanUpLocked();

  std::mutex mu_;
  const std::string path_;
  const log::RotationPolicy policy_;
  const Clock& clock_;
  int fd_ = -1;
  int64_t size_ = 0;
};

}  // namespace vireon::utils
