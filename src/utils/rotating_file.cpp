#include "utils/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

namespace vireon::utils {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStampLayout = "YYYY-MM-DDThh-mm-ss.mmm";

Status Errno(const std::string& what) {
  return Status::Error(what + ": " + std::strerror(errno));
}

// "YYYY-MM-DDThh-mm-ss.mmm" in UTC; sortable as text.
std::string Stamp(TimePoint t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

// The moment of a stamp; false when the text is not one.
bool ParseStamp(std::string_view s, TimePoint& out) {
  if (s.size() != kStampLayout.size()) return false;
  int v[7];
  if (std::sscanf(std::string(s).c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &v[0], &v[1], &v[2],
                  &v[3], &v[4], &v[5], &v[6]) != 7) {
    return false;
  }
  std::tm tm{};
  tm.tm_year = v[0] - 1900;
  tm.tm_mon = v[1] - 1;
  tm.tm_mday = v[2];
  tm.tm_hour = v[3];
  tm.tm_min = v[4];
  tm.tm_sec = v[5];
  out = TimePoint(std::chrono::seconds(timegm(&tm))) + std::chrono::milliseconds(v[6]);
  return true;
}

// Reads up to n bytes (fewer only at the end of the file); -1 on an error.
ssize_t ReadFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool WriteFull(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Gzips the file to file + ".gz" and removes the original once the copy is complete. The file
// goes in pieces of a few megabytes, each a gzip member of its own (a reader of gzip reads the
// members one after the other as one text), at the fastest level of a whole-buffer compressor:
// a busy server rotates a file every second or two, and zlib's fastest level took a tenth of
// its processor time to keep up; this one takes about half of that and writes smaller files.
Status Compress(const std::string& file) {
  const std::string gz_path = file + ".gz";
  int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errno("cannot open " + file);
  int out = ::open(gz_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return Status::Error("cannot create " + gz_path);
  }
  constexpr size_t kPiece = 8 << 20;
  libdeflate_compressor* c = libdeflate_alloc_compressor(1);
  bool ok = c != nullptr;
  if (ok) {
    // Not filled first: every byte of them that is read is written by read() or the compressor
    // (zeroing both cost 16 MB of stores per rotation).
    const size_t bound = libdeflate_gzip_compress_bound(c, kPiece);
    const auto piece = std::make_unique_for_overwrite<char[]>(kPiece);
    const auto packed = std::make_unique_for_overwrite<char[]>(bound);
    // An empty file still becomes one (empty) member, as gzip itself writes it.
    for (bool first = true;; first = false) {
      const ssize_t n = ReadFull(in, piece.get(), kPiece);
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0 && !first) break;
      const size_t m =
          libdeflate_gzip_compress(c, piece.get(), static_cast<size_t>(n), packed.get(), bound);
      if (m == 0 || !WriteFull(out, packed.get(), m)) {
        ok = false;
        break;
      }
      if (static_cast<size_t>(n) < kPiece) break;
    }
    libdeflate_free_compressor(c);
  }
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (!ok) {
    ::unlink(gz_path.c_str());
    return Status::Error("cannot compress " + file);
  }
  ::unlink(file.c_str());
  return Status();
}

}  // namespace

RotatingFile::RotatingFile(std::string path, log::RotationPolicy policy, const TimeSource* time)
    : path_(std::move(path)), policy_(policy), time_(time) {}

RotatingFile::~RotatingFile() {
  if (cleaner_.joinable()) {
    {
      std::lock_guard lock(clean_mu_);
      stop_ = true;
    }
    clean_cv_.notify_all();
    cleaner_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFile::WaitForCleanUp() {
  std::unique_lock lock(clean_mu_);
  const auto idle = [this] { return !clean_asked_ && !cleaning_; };
  clean_cv_.wait(lock, idle);
  if (compress_due_ && *compress_due_ <= Now()) {
    clean_asked_ = Now();
    clean_cv_.notify_all();
    clean_cv_.wait(lock, idle);
  }
}

void RotatingFile::CleanerLoop() {
  using std::chrono::milliseconds;
  std::unique_lock lock(clean_mu_);
  while (true) {
    // Until a pass is asked for, or a kept file is due to be compressed; the time source may be
    // a test's clock, so it is read again at least every second.
    while (!clean_asked_ && !stop_ && !(compress_due_ && *compress_due_ <= Now())) {
      if (!compress_due_) {
        clean_cv_.wait(lock);
      } else {
        const auto left = std::chrono::duration_cast<milliseconds>(*compress_due_ - Now());
        clean_cv_.wait_for(lock, std::clamp(left, milliseconds(0), milliseconds(1000)));
      }
    }
    // Stopping: an asked pass runs first; files not yet due wait for a later pass.
    if (stop_ && !clean_asked_) return;
    const TimePoint now = clean_asked_ ? *clean_asked_ : Now();
    clean_asked_.reset();
    cleaning_ = true;
    lock.unlock();
    const std::optional<TimePoint> due = CleanUp(now);
    lock.lock();
    compress_due_ = due;
    cleaning_ = false;
    clean_cv_.notify_all();
  }
}

Status RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    size_t first = data.find('\n');
    if (Status s = OpenLocked(first == std::string_view::npos ? data.size() : first + 1); !s.ok()) {
      return s;
    }
  }
  while (!data.empty()) {
    // The lines that fit beside what the file holds; a line alone in an empty file always does.
    // Only a batch that crosses the limit is searched, from the limit back to its last line end:
    // a busy writer's batches nearly always fit whole, and a search of every line end cost the
    // writer a sixth of its time.
    const int64_t room = policy_.max_bytes - size_;
    size_t take = 0;
    if (static_cast<int64_t>(data.size()) <= room) {
      take = data.size();
    } else if (room > 0) {
      const void* end = ::memrchr(data.data(), '\n', static_cast<size_t>(room));
      if (end) take = static_cast<size_t>(static_cast<const char*>(end) - data.data()) + 1;
    }
    if (take == 0 && size_ == 0) {
      const size_t end = data.find('\n');
      take = end == std::string_view::npos ? data.size() : end + 1;
    }
    if (take == 0) {
      if (Status s = RotateLocked(); !s.ok()) return s;
      continue;
    }
    for (std::string_view part = data.substr(0, take); !part.empty();) {
      ssize_t n = ::write(fd_, part.data(), part.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errno("cannot write " + path_);
      size_ += n;
      part.remove_prefix(static_cast<size_t>(n));
    }
    data.remove_prefix(take);
  }
  return Status();
}

Status RotatingFile::OpenLocked(size_t incoming) {
  std::error_code ec;
  fs::path dir = fs::path(path_).parent_path();
  if (!dir.empty()) fs::create_directories(dir, ec);
  if (ec) return Status::Error("cannot create " + dir.string() + ": " + ec.message());
  // Log lines may hold user data: the file is the server user's alone.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("cannot open " + path_);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return Errno("cannot stat " + path_);
  }
  fd_ = fd;
  size_ = st.st_size;
  if (size_ > 0 && size_ + static_cast<int64_t>(incoming) > policy_.max_bytes) {
    return RotateLocked();
  }
  return Status();
}

Status RotatingFile::RotateLocked() {
  ::close(fd_);
  fd_ = -1;
  fs::path p(path_);
  std::string backup = (p.parent_path() / p.stem()).string() + "-" + Stamp(Now()) +
                       p.extension().string();
  if (::rename(path_.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    return Errno("cannot rename " + path_);
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("cannot open " + path_);
  fd_ = fd;
  size_ = 0;
  {
    std::lock_guard lock(clean_mu_);
    clean_asked_ = Now();
    if (!cleaner_.joinable()) cleaner_ = std::thread([this] { CleanerLoop(); });
  }
  clean_cv_.notify_all();
  return Status();
}

std::optional<TimePoint> RotatingFile::CleanUp(TimePoint now) {
  fs::path p(path_);
  const std::string prefix = p.stem().string() + "-";
  const std::string ext = p.extension().string();
  struct Old {
    TimePoint at;
    fs::path path;
    bool compressed;
  };
  std::vector<Old> old;
  std::error_code ec;
  fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (!entry.is_regular_file(ec) || !name.starts_with(prefix)) continue;
    bool compressed = name.ends_with(ext + ".gz");
    if (!compressed && !name.ends_with(ext)) continue;
    std::string_view stamp(name);
    stamp.remove_prefix(prefix.size());
    stamp.remove_suffix(ext.size() + (compressed ? 3 : 0));
    TimePoint at;
    if (ParseStamp(stamp, at)) old.push_back({at, entry.path(), compressed});
  }
  std::sort(old.begin(), old.end(), [](const Old& a, const Old& b) { return a.at > b.at; });

  const TimePoint cutoff = now - std::chrono::hours(24) * policy_.max_age_days;
  int kept = 0;
  std::optional<TimePoint> next_due;
  for (const Old& o : old) {
    bool keep = (policy_.max_backups <= 0 || kept < policy_.max_backups) &&
                (policy_.max_age_days <= 0 || o.at >= cutoff);
    if (!keep) {
      fs::remove(o.path, ec);
      continue;
    }
    ++kept;
    if (!policy_.compress || o.compressed) continue;
    if (const TimePoint due = o.at + policy_.compress_after; due > now) {
      next_due = next_due ? std::min(*next_due, due) : due;
      continue;
    }
    if (Status s = Compress(o.path.string()); !s.ok()) {
      std::fprintf(stderr, "log rotation: %s\n", s.message().c_str());
    }
  }
  return next_due;
}

}  // namespace vireon::utils
