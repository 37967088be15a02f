#include "utils/logger.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/containers.h"
#include "utils/rotating_file.h"
#include "utils/status.h"
#include "utils/timefmt.h"

namespace vireon::log {

namespace {

// Reads the process clock at each call, so that a clock swapped in later is followed.
class FollowProcessClock final : public utils::Clock {
 public:
  utils::TimePoint Now() const override { return utils::Now(); }
};

// Lines for the rotating file go through one writer thread: a caller only copies its line
// into the pending text, and the writer writes whatever has gathered at once, rotating
// between lines. An idle writer is woken by the first line, so a line reaches the file within
// moments; a busy one finds the next batch ready when it is done, so a busy server costs one
// write for many lines instead of a lock and a write per line. A writer far behind holds the
// callers back rather than letting the text grow without end. A failed write is reported on
// stderr, once per batch.
class FileLineSink final : public spdlog::sinks::sink {
 public:
  FileLineSink(const std::string& path, RotationPolicy policy)
      : file_(path, policy, clock_), writer_([this] { Loop(); }) {}
  ~FileLineSink() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    writer_.join();
  }

  void log(const spdlog::details::log_msg& msg) override {
    std::unique_lock lock(mu_);
    if (pending_.size() >= kMaxPending) room_.wait(lock, [this] { return pending_.size() < kMaxPending; });
    pending_.append(msg.payload.data(), msg.payload.size());
    pending_.push_back('\n');
    ++appended_;
    if (idle_) {
      idle_ = false;
      wake_.notify_one();
    }
  }
  // Waits until every line handed over so far is in the file (or its write failed).
  void flush() override {
    std::unique_lock lock(mu_);
    const uint64_t target = appended_;
    written_cv_.wait(lock, [&] { return written_ >= target; });
  }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  static constexpr size_t kMaxPending = 64 << 20;

  void Loop() {
    std::string batch;
    std::unique_lock lock(mu_);
    while (true) {
      while (pending_.empty() && !stop_) {
        idle_ = true;
        wake_.wait(lock);
      }
      if (pending_.empty()) return;
      idle_ = false;
      batch.swap(pending_);
      const uint64_t upto = appended_;
      lock.unlock();
      room_.notify_all();
      if (Status s = file_.Write(batch); !s.ok()) {
        std::fprintf(stderr, "log file: %s\n", s.message().c_str());
      }
      batch.clear();
      lock.lock();
      written_ = upto;
      written_cv_.notify_all();
    }
  }

  FollowProcessClock clock_;
  utils::RotatingFile file_;
  utils::AdaptiveMutex mu_;
  std::condition_variable_any wake_, room_, written_cv_;
  std::string pending_;
  uint64_t appended_ = 0;  // lines handed over
  uint64_t written_ = 0;   // lines written (or failed)
  bool idle_ = false;
  bool stop_ = false;
  std::thread writer_;  // last: starts once the rest is ready
};

std::shared_ptr<spdlog::logger> MakeLogger(std::vector<spdlog::sink_ptr> sinks) {
  auto logger = std::make_shared<spdlog::logger>("vireon", sinks.begin(), sinks.end());
  // Lines arrive formatted; the sinks add only the line end.
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%v", spdlog::pattern_time_type::local, "\n"));
  logger->set_level(spdlog::level::debug);
  // Flushing is asked for where it matters (Flush, the end of the process), not per line.
  logger->flush_on(spdlog::level::off);
  return logger;
}

// One writev(2) per line and no lock: the kernel keeps concurrent lines whole, and nothing is
// left in a buffer when the process ends abruptly.
class StdoutLineSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    static const char kEnd = '\n';
    iovec parts[2] = {{const_cast<char*>(msg.payload.data()), msg.payload.size()},
                      {const_cast<char*>(&kEnd), 1}};
    iovec* part = parts;
    int count = 2;
    while (count > 0) {
      ssize_t n = ::writev(STDOUT_FILENO, part, count);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to write: the line is dropped
      // A short write: go on from where it stopped.
      size_t done = static_cast<size_t>(n);
      while (count > 0 && done >= part->iov_len) {
        done -= part->iov_len;
        ++part;
        --count;
      }
      if (count > 0) {
        part->iov_base = static_cast<char*>(part->iov_base) + done;
        part->iov_len -= done;
      }
    }
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

spdlog::sink_ptr StdoutSink() {
  static auto sink = std::make_shared<StdoutLineSink>();
  return sink;
}

// The current logger is read on every line by every thread: a plain atomic pointer, not a
// shared_ptr (whose atomic load takes a lock). A replaced logger is kept alive until the
// process ends, since a thread may still be writing through it.
std::mutex loggers_mu;
std::vector<std::shared_ptr<spdlog::logger>>& Loggers() {
  static auto* loggers = new std::vector<std::shared_ptr<spdlog::logger>>();
  return *loggers;
}
std::atomic<spdlog::logger*>& CurrentSlot() {
  static std::atomic<spdlog::logger*> slot{[] {
    std::lock_guard lock(loggers_mu);
    Loggers().push_back(MakeLogger({StdoutSink()}));
    return Loggers().back().get();
  }()};
  return slot;
}
void Install(std::shared_ptr<spdlog::logger> logger) {
  std::atomic<spdlog::logger*>& slot = CurrentSlot();  // its first use takes loggers_mu itself
  std::lock_guard lock(loggers_mu);
  Loggers().push_back(logger);
  slot.store(logger.get(), std::memory_order_release);
}
spdlog::logger* Current() { return CurrentSlot().load(std::memory_order_acquire); }

std::mutex capture_mu;
CaptureSink capture_sink = nullptr;
void* capture_user = nullptr;
std::atomic<bool> capture_on{false};

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARNING";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

spdlog::level::level_enum SpdLevel(Level level) {
  switch (level) {
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

}  // namespace

Arg::Arg(double v) {
  Inline(std::to_chars(buf_, buf_ + sizeof buf_, v).ptr);  // shortest form, as a reader expects
}
Arg::Arg(const Status& s) : Arg(std::string_view(s.message())) {}

std::string Sprint(std::initializer_list<Arg> args) {
  std::string out;
  const Arg* prev = nullptr;
  for (const Arg& a : args) {
    if (prev && !prev->is_text() && !a.is_text()) out.push_back(' ');
    out += a.text();
    prev = &a;
  }
  return out;
}

namespace {

// Into the thread's own buffer, which keeps its room from line to line.
const std::string& FormatLine(Level level, std::string_view message, utils::TimePoint t) {
  thread_local std::string line;
  std::string time = utils::FormatLocalTime(t);
  time[10] = '/';
  line.clear();
  line.append("[").append(LevelName(level)).append("]: ").append(time).append(" - ");
  line.append(message);
  return line;
}

}  // namespace

namespace {
std::atomic<int> min_level{static_cast<int>(Level::kDebug)};
}  // namespace

void SetLevel(Level level) { min_level.store(static_cast<int>(level), std::memory_order_relaxed); }
bool Enabled(Level level) {
  return static_cast<int>(level) >= min_level.load(std::memory_order_relaxed);
}

void Write(Level level, std::string_view message) {
  if (!Enabled(level)) return;
  const std::string& line = FormatLine(level, message, utils::Now());
  Current()->log(SpdLevel(level), spdlog::string_view_t(line.data(), line.size()));
  if (capture_on.load()) {
    std::lock_guard lock(capture_mu);
    if (capture_sink) capture_sink(level, line, capture_user);
  }
}

void Flush() {
  if (spdlog::logger* l = Current()) l->flush();
}

void Fatal(std::string_view message) {
  Write(Level::kError, message);
  Flush();
  // Other threads may be running: end without destroying what they use.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(2);
}

void SetupProcessLogger(const std::string& file_path, RotationPolicy policy) {
  // The lines still on their way to a file are written before the process ends normally.
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit([] { Flush(); }); });
  auto file = std::make_shared<FileLineSink>(file_path, policy);
  spdlog::logger* old = Current();
  Install(MakeLogger({StdoutSink(), file}));
  old->flush();
}

void ResetProcessLogger() {
  spdlog::logger* old = Current();
  Install(MakeLogger({StdoutSink()}));
  old->flush();
}

void SetCaptureSink(CaptureSink sink, void* user) {
  std::lock_guard lock(capture_mu);
  capture_sink = sink;
  capture_user = user;
  capture_on.store(sink != nullptr);
}

}  // namespace vireon::log
