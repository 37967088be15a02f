#include "utils/logger.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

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

// Writes lines to the rotating file; a failed write is reported on stderr each time.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(const std::string& path, RotationPolicy policy)
      : file_(path, policy, clock_) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line(msg.payload.data(), msg.payload.size());
    line.push_back('\n');
    if (Status s = file_.Write(line); !s.ok()) {
      std::fprintf(stderr, "log file: %s\n", s.message().c_str());
    }
  }
  void flush_() override {}

 private:
  FollowProcessClock clock_;
  utils::RotatingFile file_;
};

std::shared_ptr<spdlog::logger> MakeLogger(std::vector<spdlog::sink_ptr> sinks) {
  auto logger = std::make_shared<spdlog::logger>("vireon", sinks.begin(), sinks.end());
  // Lines arrive formatted; the sinks add only the line end.
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%v", spdlog::pattern_time_type::local, "\n"));
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::debug);
  return logger;
}

// One write(2) per line and no lock: the kernel keeps concurrent lines whole, and nothing is
// left in a buffer when the process ends abruptly.
class StdoutLineSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    thread_local std::string line;
    line.assign(msg.payload.data(), msg.payload.size());
    line.push_back('\n');
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(STDOUT_FILENO, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to write: the line is dropped
      p += n;
      left -= static_cast<size_t>(n);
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
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);  // shortest form, as a reader expects
  text_.assign(buf, res.ptr);
}
Arg::Arg(const Status& s) : text_(s.message()), is_text_(true) {}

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

std::string FormatLine(Level level, std::string_view message, utils::TimePoint t) {
  std::string time = utils::FormatLocalTime(t);
  time[10] = '/';
  std::string line;
  line.reserve(message.size() + 40);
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
  const std::string line = FormatLine(level, message, utils::Now());
  Current()->log(SpdLevel(level), spdlog::string_view_t(line.data(), line.size()));
  if (capture_on.load()) {
    std::lock_guard lock(capture_mu);
    if (capture_sink) capture_sink(level, line, capture_user);
  }
}

void Fatal(std::string_view message) {
  Write(Level::kError, message);
  // Other threads may be running: end without destroying what they use.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(2);
}

void SetupProcessLogger(const std::string& file_path, RotationPolicy policy) {
  auto file = std::make_shared<RotatingFileSink>(file_path, policy);
  Install(MakeLogger({StdoutSink(), file}));
}

void ResetProcessLogger() { Install(MakeLogger({StdoutSink()})); }

void SetCaptureSink(CaptureSink sink, void* user) {
  std::lock_guard lock(capture_mu);
  capture_sink = sink;
  capture_user = user;
  capture_on.store(sink != nullptr);
}

}  // namespace vireon::log
