#pragma once
// The process-wide levelled logger. Until SetupProcessLogger runs, lines go to standard
// output only. Every call writes one whole line; safe from any thread.
//
// Messages are built from any number of values like Go's Sprint: values are joined without
// separators, except that two adjacent values that are both not texts get one space.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vireon {
class Status;
}

namespace vireon::log {

enum class Level { kDebug, kInfo, kWarn, kError };

// One value of a log message, already turned into text. A text is referred to, not copied:
// an Arg lives only within the call that logs it, as its source does. Numbers and flags are
// written into the Arg itself.
class Arg {
 public:
  Arg(std::string_view s) : data_(s.data()), size_(s.size()), is_text_(true) {}  // NOLINT: implicit on purpose
  Arg(const char* s) : Arg(std::string_view(s ? s : "")) {}  // NOLINT
  Arg(const std::string& s) : Arg(std::string_view(s)) {}  // NOLINT
  Arg(bool v) : Arg(std::string_view(v ? "true" : "false")) { is_text_ = false; }  // NOLINT
  Arg(double v);  // NOLINT
  Arg(const Status& s);  // NOLINT: its message, as a text
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) {  // NOLINT
    Inline(std::to_chars(buf_, buf_ + sizeof buf_, v).ptr);
  }

  std::string_view text() const {
    return inline_ ? std::string_view(buf_, size_) : std::string_view(data_, size_);
  }
  bool is_text() const { return is_text_; }

 private:
  void Inline(const char* end) {
    size_ = static_cast<size_t>(end - buf_);
    inline_ = true;
  }

  const char* data_ = nullptr;
  size_t size_ = 0;
  char buf_[32];  // the shortest forms of every integer and double fit
  bool inline_ = false;
  bool is_text_ = false;
};

std::string Sprint(std::initializer_list<Arg> args);

// A secret as a log line may show it: enough of its start to tell two apart, never the whole.
inline std::string Masked(std::string_view secret) {
  return secret.size() <= 8 ? std::string("***") : std::string(secret.substr(0, 4)) + "***";
}

// The lowest level that is written; debug (everything) unless a caller raises it. Callers
// with costly messages ask Enabled first, so skipped lines cost no formatting.
void SetLevel(Level level);
bool Enabled(Level level);

// Writes one line at the level: "[LEVEL]: YYYY-MM-DD/hh:mm:ss - message".
void Write(Level level, std::string_view message);
// The same with the values joined as Sprint joins them, written straight into the line.
void WriteArgs(Level level, std::initializer_list<Arg> args);
// The same with a message that fill appends to the line being built, so that a caller with a
// message of its own form copies it once. fill must not log.
using Fill = void (*)(std::string& line, const void* context);
void WriteWith(Level level, Fill fill, const void* context);
// Appends the values as Sprint joins them.
void AppendArgs(std::string& out, std::initializer_list<Arg> args);

template <class... A>
void Debug(const A&... a) {
  if (!Enabled(Level::kDebug)) return;
  WriteArgs(Level::kDebug, {Arg(a)...});
}
template <class... A>
void Info(const A&... a) {
  if (!Enabled(Level::kInfo)) return;
  WriteArgs(Level::kInfo, {Arg(a)...});
}
template <class... A>
void Warn(const A&... a) {
  if (!Enabled(Level::kWarn)) return;
  WriteArgs(Level::kWarn, {Arg(a)...});
}
template <class... A>
void Error(const A&... a) {
  if (!Enabled(Level::kError)) return;
  WriteArgs(Level::kError, {Arg(a)...});
}
// Logs at error level and ends the process with status 2 (a failed start-up).
[[noreturn]] void Fatal(std::string_view message);

// Rotate past max_bytes; keep at most max_backups old files (0: all) for max_age_days days
// (0: no age limit); gzip old files when compress is set.
struct RotationPolicy {
  int64_t max_bytes = 100LL * 1024 * 1024;
  int max_backups = 3;
  int max_age_days = 3;
  bool compress = true;
};

// Sends every line to standard output and to a size-rotating file at the path (its folder
// is created when missing). Lines reach the file through a writer thread, in batches; a
// batch that cannot be written is reported on stderr, and lines still reach standard output.
// Rotated files are named and aged by the process time source (utils/time_source.h).
void SetupProcessLogger(const std::string& file_path, RotationPolicy policy = {});
// Back to standard output only, once the lines on their way to the file are written.
void ResetProcessLogger();
// Waits until every line written so far has reached standard output and the log file, and the
// rotated files are compressed (every end of the process does it).
void Flush();

// Lines are also handed to the sink, for tests that read what was logged; nullptr removes it.
using CaptureSink = void (*)(Level level, std::string_view line, void* user);
void SetCaptureSink(CaptureSink sink, void* user);

}  // namespace vireon::log
