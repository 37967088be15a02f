#pragma once
// An append-only file that is rotated by size. A rotated file is renamed to
// "<name>-<UTC time of rotation as YYYY-MM-DDThh-mm-ss.mmm><ext>", then gzip-compressed when
// asked, once it has stood the policy's compress_after; old files beyond the count to keep or
// older than the age limit are deleted, compressed or not. That clean-up runs on a thread of the
// object's own, started at the first rotation, so a writer never waits for a compression (gzip
// of a full file takes seconds, and a busy server's log lines would wait behind it).
// Thread-safe: Write may be called from any thread.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "utils/logger.h"
#include "utils/status.h"
#include "utils/timefmt.h"

namespace vireon::utils {

class RotatingFile {
 public:
  // The time source names rotated files and ages them; it must outlive the object. nullptr:
  // the process's, read at each use.
  RotatingFile(std::string path, log::RotationPolicy policy, const TimeSource* time = nullptr);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends lines ("\n"-ended; a last one may lack it) with as few writes as it can,
  // rotating before a line that would take the file past the size limit (a line alone in an
  // empty file is written whatever its length). The folder is created when missing; an error
  // leaves the object ready to try again.
  Status Write(std::string_view lines);

  const std::string& path() const { return path_; }

  // Waits until the clean-up after every rotation so far has run, and then a pass of the present
  // moment when a kept file is due to be compressed by now.
  void WaitForCleanUp();

 private:
  Status OpenLocked(size_t incoming);
  Status RotateLocked();
  // One pass: answers when the next kept file is due to be compressed (none: no such file).
  std::optional<TimePoint> CleanUp(TimePoint now);
  void CleanerLoop();

  std::mutex mu_;
  const std::string path_;
  const log::RotationPolicy policy_;
  TimePoint Now() const { return time_ ? time_->Now() : utils::Now(); }

  const TimeSource* const time_;
  int fd_ = -1;
  int64_t size_ = 0;

  // The clean-up: asked for at each rotation with the moment it happened; requests that
  // arrive while one runs are served by one more pass.
  std::mutex clean_mu_;
  std::condition_variable clean_cv_;
  std::optional<TimePoint> clean_asked_;
  std::optional<TimePoint> compress_due_;  // the last pass's answer
  bool cleaning_ = false;
  bool stop_ = false;
  std::thread cleaner_;
};

}  // namespace vireon::utils
