#pragma once
// The process-wide levelled logger. Until SetupProcessLogger runs, lines go to standard
// output only. Every call writes one whole line; safe from any thread.
//
// Messages are built from any number of values like Go's Sprint: values are joined without
// separators, except that two adjacent values that are both not texts get one space.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vireon {
class Status;
}

namespace vireon::log {

enum class Level { kDebug, kInfo, kWarn, kError };

// One value of a log message, already turned into text. A text is referred to, not copied:
// an Arg lives only within the call that logs it, as its source does. Numbers are written into
// the Arg itself, and its text points there, so that reading a text takes no test.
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
  Arg(const Arg& other) : data_(other.data_), size_(other.size_), is_text_(other.is_text_) {
    if (other.data_ == other.buf_) Inline(std::copy_n(other.buf_, size_, buf_));
  }
  Arg& operator=(const Arg&) = delete;

  std::string_view text() const { return {data_, size_}; }
  bool is_text() const { return is_text_; }

 private:
  void Inline(const char* end) {
    data_ = buf_;
    size_ = static_cast<size_t>(end - buf_);
  }

  const char* data_ = nullptr;
  size_t size_ = 0;
  char buf_[32];  // the shortest forms of every integer and double fit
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

namespace detail {
class LineTarget;
}

// The message of a line being written, built in place where the line goes: the writing
// thread's own buffer, from which the log's writer thread takes it. Values are copied there
// once; the level, the time and the escapes of control characters are added by the writer.
class LineBuilder {
 public:
  void Append(std::string_view s) { Advance(Put(Room(s.size()), s)); }
  void Push(char c) { *Room(1) = c, Advance(p_ + 1); }
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  void AppendInt(T v) {
    char* p = Room(24);
    Advance(std::to_chars(p, end_, v).ptr);
  }
  // The values as Sprint joins them.
  void AppendArgs(std::initializer_list<Arg> args);
  // The values' texts joined by the separator.
  void AppendJoined(std::initializer_list<Arg> args, std::string_view separator);

  // For a message of known parts: room for n more bytes, written through the pointer (with Put)
  // and closed with Advance at the end of what was written. One check of the room for all the
  // parts, and the position kept in a register between them.
  char* Room(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) Grow(n);
    return p_;
  }
  void Advance(char* end) { p_ = end; }
  static char* Put(char* p, std::string_view s) {
    // Most parts are short: copied here by two overlapping moves instead of a call.
    const char* from = s.data();
    const size_t n = s.size();
    if (n > 16) {
      std::memcpy(p, from, n);
    } else if (n >= 8) {
      PutEnds<uint64_t>(p, from, n);
    } else if (n >= 4) {
      PutEnds<uint32_t>(p, from, n);
    } else if (n > 0) {
      p[0] = from[0];
      p[n / 2] = from[n / 2];
      p[n - 1] = from[n - 1];
    }
    return p + n;
  }

 private:
  friend class detail::LineTarget;
  explicit LineBuilder(detail::LineTarget* target) : target_(target) {}
  void Grow(size_t more);  // moves the message where more bytes fit after it
  // n bytes, sizeof(Word) <= n <= 2 * sizeof(Word), as a word from each end.
  template <class Word>
  static void PutEnds(char* p, const char* from, size_t n) {
    Word head, tail;
    std::memcpy(&head, from, sizeof head);
    std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
    std::memcpy(p, &head, sizeof head);
    std::memcpy(p + n - sizeof tail, &tail, sizeof tail);
  }

  char* p_ = nullptr;
  char* end_ = nullptr;
  detail::LineTarget* target_;
};

// Writes one line at the level: "[LEVEL]: YYYY-MM-DD/hh:mm:ss - message".
void Write(Level level, std::string_view message);
// The same with the values joined as Sprint joins them, written straight into the line.
void WriteArgs(Level level, std::initializer_list<Arg> args);
// The same with a message that fill appends to the line being built, so that a caller with a
// message of its own form copies each of its parts once. fill must not log.
using Fill = void (*)(LineBuilder& line, const void* context);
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
  // A rotated file is compressed once it has stood this long. Under a flood of lines the kept
  // files are deleted within seconds of their rotation, and compressing them first was work for
  // nothing (a tenth of a busy server's processor time).
  std::chrono::milliseconds compress_after{10000};
};

// Sends every line to standard output and to a size-rotating file at the path (its folder
// is created when missing). Each thread puts its lines in a buffer of its own
// (utils/line_buffer.h); one writer thread takes them, the lines of every thread in the order of
// their times (each thread's in the order it wrote them), formats them and writes each batch
// to standard output and then to the file. A batch that cannot be written to the file is
// reported on stderr, and its lines still reach standard output. Should the writer be held in
// a write for long, the buffers fill and a thread that finds no room waits no longer: it gives
// its lines up, and the writer logs how many once its write returns.
// Rotated files are named and aged by the process time source (utils/time_source.h).
void SetupProcessLogger(const std::string& file_path, RotationPolicy policy = {});
// Back to standard output only, once the lines on their way to the file are written.
void ResetProcessLogger();
// Waits until every line written so far (by any thread, before the call) has reached standard
// output and the log file, and the rotated files are compressed (every end of the process does
// it).
void Flush();

// Lines are also handed to the sink, for tests that read what was logged; nullptr removes it.
using CaptureSink = void (*)(Level level, std::string_view line, void* user);
void SetCaptureSink(CaptureSink sink, void* user);

}  // namespace vireon::log
