#include "utils/logger.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/line_ring.h"
#include "utils/rotating_file.h"
#include "utils/status.h"
#include "utils/timefmt.h"

namespace vireon::log {

namespace {

// Lines go through one writer thread per destination: a caller only copies its line into a
// ring, and the writer writes whatever has gathered at once. An idle writer is woken by the
// first line, so a line reaches its destination within moments; a busy one finds the next
// batch ready when it is done, so a busy server costs one write for many lines instead of a
// write per line (standard output took a sixth of a busy engine's time with a writev per line,
// and a lock shared by every line halved it). A writer far behind holds the callers back once
// the ring is full. Lines not yet written when the process is killed outright are lost; every
// normal end flushes first.
class BatchingLineSink : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    ring_.Put(std::string_view(msg.payload.data(), msg.payload.size()));
  }
  // Waits until every line handed over so far is written (or its write failed).
  void flush() override { ring_.WaitWritten(); }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 protected:
  // The subclass starts the writer once it is built and stops it before it is destroyed.
  void Start() { writer_ = std::thread([this] { Loop(); }); }
  void Stop() {
    if (!writer_.joinable()) return;
    ring_.Close();
    writer_.join();
  }
  // Whole lines, each with its line end.
  virtual void WriteBatch(const std::string& lines) = 0;

 private:
  static constexpr size_t kRingBytes = 4 << 20;
  static constexpr size_t kMaxBatch = 1 << 20;
  // After each write the writer lets lines gather a moment before it looks again: a writer
  // that went idle at once would be woken by nearly every line of a busy process, and each
  // wake-up costs the line's caller a system call and a switch.
  static constexpr auto kLinger = std::chrono::microseconds(200);

  void Loop() {
    std::string batch;
    while (ring_.Take(batch, kMaxBatch)) {
      WriteBatch(batch);
      ring_.MarkWritten();
      batch.clear();
      std::this_thread::sleep_for(kLinger);
    }
  }

  utils::LineRing ring_{kRingBytes};
  std::thread writer_;
};

// The rotating file rotates between lines exactly where line-by-line writes would. A failed
// write is reported on stderr, once per batch.
class FileLineSink final : public BatchingLineSink {
 public:
  FileLineSink(const std::string& path, RotationPolicy policy) : file_(path, policy) {
    Start();
  }
  ~FileLineSink() override { Stop(); }
  // The rotated files are compressed too, so the process never ends in the middle of one.
  void flush() override {
    BatchingLineSink::flush();
    file_.WaitForCleanUp();
  }

 private:
  void WriteBatch(const std::string& lines) override {
    if (Status s = file_.Write(lines); !s.ok()) {
      std::fprintf(stderr, "log file: %s\n", s.message().c_str());
    }
  }

  utils::RotatingFile file_;
};

// Standard output, written whole: a short write goes on from where it stopped; with nowhere
// to write, the batch is dropped.
class StdoutLineSink final : public BatchingLineSink {
 public:
  StdoutLineSink() { Start(); }
  ~StdoutLineSink() override { Stop(); }

 private:
  void WriteBatch(const std::string& lines) override {
    const char* p = lines.data();
    size_t left = lines.size();
    while (left > 0) {
      ssize_t n = ::write(STDOUT_FILENO, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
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

void FlushAtExit() {
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit([] { Flush(); }); });
}

spdlog::sink_ptr StdoutSink() {
  // The lines still on their way out are written before the process ends normally.
  static auto sink = [] {
    FlushAtExit();
    return std::make_shared<StdoutLineSink>();
  }();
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

void AppendArgs(std::string& out, std::initializer_list<Arg> args) {
  const Arg* prev = nullptr;
  for (const Arg& a : args) {
    if (prev && !prev->is_text() && !a.is_text()) out.push_back(' ');
    out += a.text();
    prev = &a;
  }
}

std::string Sprint(std::initializer_list<Arg> args) {
  std::string out;
  AppendArgs(out, args);
  return out;
}

namespace {
std::atomic<int> min_level{static_cast<int>(Level::kDebug)};
}  // namespace

void SetLevel(Level level) { min_level.store(static_cast<int>(level), std::memory_order_relaxed); }
bool Enabled(Level level) {
  return static_cast<int>(level) >= min_level.load(std::memory_order_relaxed);
}

void WriteWith(Level level, Fill fill, const void* context) {
  if (!Enabled(level)) return;
  // Built in the thread's own buffer, which keeps its room from line to line.
  thread_local std::string line;
  line.clear();
  line.append("[").append(LevelName(level)).append("]: ");
  const size_t at = line.size();
  utils::AppendLocalTime(line, utils::Now());
  line[at + 10] = '/';
  line.append(" - ");
  fill(line, context);
  // The line carries its own time: the library's clock is not read.
  Current()->log(spdlog::log_clock::time_point{}, spdlog::source_loc{}, SpdLevel(level),
                 spdlog::string_view_t(line.data(), line.size()));
  if (capture_on.load()) {
    std::lock_guard lock(capture_mu);
    if (capture_sink) capture_sink(level, line, capture_user);
  }
}

void Write(Level level, std::string_view message) {
  WriteWith(
      level,
      [](std::string& line, const void* m) { line += *static_cast<const std::string_view*>(m); },
      &message);
}

void WriteArgs(Level level, std::initializer_list<Arg> args) {
  WriteWith(
      level,
      [](std::string& line, const void* a) {
        AppendArgs(line, *static_cast<const std::initializer_list<Arg>*>(a));
      },
      &args);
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
  FlushAtExit();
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
