#include "utils/logger.h"

#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <atomic>
#include <chrono>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "utils/line_ring.h"
#include "utils/rotating_file.h"
#include "utils/status.h"
#include "utils/timefmt.h"

namespace vireon::log {

namespace {

// Every line goes through one ring and one writer thread, which writes each batch to standard
// output and then to the log file: a caller only copies its line into the ring, once, and the
// writer writes whatever has gathered at once. An idle writer is woken by the first line, so a
// line reaches its destinations within moments; a busy one finds the next batch ready when it is
// done, so a busy server costs two writes for many lines instead of a write per line and
// destination (standard output took a sixth of a busy engine's time with a writev per line, a
// lock shared by every line halved it, and a ring and a writer per destination cost every line
// two copies and its writers two wake-ups). A writer far behind holds the callers back once the
// ring is full. Lines not yet written when the process is killed outright are lost; every
// normal end flushes first.
class Output {
 public:
  Output() : writer_([this] { Loop(); }) {}

  void Put(std::string_view line) { ring_.Put(line); }

  // Waits until every line handed over so far is written (or its write failed), then until the
  // rotated files are compressed, so the process never ends in the middle of one.
  void Flush() {
    ring_.WaitWritten();
    std::shared_ptr<utils::RotatingFile> file;
    {
      std::lock_guard lock(file_mu_);
      file = file_;
    }
    if (file) file->WaitForCleanUp();
  }

  // The lines put before the call reach the destinations that were set then; the file (nullptr:
  // none) gets the lines after it.
  void SetFile(std::shared_ptr<utils::RotatingFile> file) {
    ring_.WaitWritten();
    std::shared_ptr<utils::RotatingFile> old;
    {
      std::lock_guard lock(file_mu_);
      old = std::move(file_);
      file_ = std::move(file);
    }
    if (old) old->WaitForCleanUp();
  }

 private:
  static constexpr size_t kRingBytes = 4 << 20;
  static constexpr size_t kMaxBatch = 1 << 20;
  // After each write the writer lets lines gather a moment before it looks again: a writer
  // that went idle at once would be woken by nearly every line of a busy process, and each
  // wake-up costs the line's caller a system call and a switch.
  static constexpr auto kLinger = std::chrono::milliseconds(2);

  void Loop() {
    std::string batch;
    while (ring_.Take(batch, kMaxBatch)) {
      WriteStdout(batch);
      {
        // A failed write is reported on stderr, once per batch.
        std::lock_guard lock(file_mu_);
        if (file_) {
          if (Status s = file_->Write(batch); !s.ok()) {
            std::fprintf(stderr, "log file: %s\n", s.message().c_str());
          }
        }
      }
      ring_.MarkWritten();
      batch.clear();
      std::this_thread::sleep_for(kLinger);
    }
  }

  // Written whole: a short write goes on from where it stopped; with nowhere to write, the
  // batch is dropped there (the file still gets it).
  static void WriteStdout(const std::string& lines) {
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

  utils::LineRing ring_{kRingBytes};
  std::mutex file_mu_;  // held by the writer while it writes a batch to the file
  std::shared_ptr<utils::RotatingFile> file_;
  std::thread writer_;  // last: it starts once the rest is built
};

// Read on every line by every thread. Never destroyed: threads may log until the very end, and
// the lines still on their way out are written before the process ends normally.
Output& Out() {
  static Output* out = [] {
    auto* o = new Output();
    std::atexit([] { Out().Flush(); });
    return o;
  }();
  return *out;
}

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

// A control character of a value would end the line early or forge a line of its own (a
// script's output holding "\n[INFO]: ..."), or drive a terminal: from the message on, C0
// controls, DEL and the C1 controls (UTF-8 C2 80..C2 9F) are written as escapes, so every
// entry stays one line. A message with none, nearly every one, is only scanned.
bool IsC1At(const std::string& s, size_t i) {
  return static_cast<unsigned char>(s[i]) == 0xc2 && i + 1 < s.size() &&
         static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9f;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The offset of the first byte that is a control or may start a C1 control (0xc2), or n: every
// line's message is scanned, sixteen bytes at a time where the processor can.
size_t FirstSuspect(const char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x1f), del = _mm_set1_epi8(0x7f),
                c1 = _mm_set1_epi8(static_cast<char>(0xc2));
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, below), v),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, del), _mm_cmpeq_epi8(v, c1)));
    if (const int mask = _mm_movemask_epi8(hit)) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (IsControl(c) || c == 0xc2) return i;
  }
  return n;
}

void EscapeControls(std::string& line, size_t from) {
  size_t i = from;
  while (true) {
    i += FirstSuspect(line.data() + i, line.size() - i);
    if (i == line.size()) return;
    if (IsControl(static_cast<unsigned char>(line[i])) || IsC1At(line, i)) break;
    ++i;  // a 0xc2 that starts a printable character
  }
  thread_local std::string tail;
  tail.assign(line, i, std::string::npos);
  line.resize(i);
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t j = 0; j < tail.size(); ++j) {
    const auto c = static_cast<unsigned char>(tail[j]);
    if (IsC1At(tail, j)) {
      const auto code = static_cast<unsigned char>(tail[++j]);
      line.append("\\u00").push_back(kHex[code >> 4]);
      line.push_back(kHex[code & 15]);
    } else if (!IsControl(c)) {
      line.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      line.append("\\n");
    } else if (c == '\r') {
      line.append("\\r");
    } else if (c == '\t') {
      line.append("\\t");
    } else {
      line.append("\\x").push_back(kHex[c >> 4]);
      line.push_back(kHex[c & 15]);
    }
  }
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
  const size_t message = line.size();
  fill(line, context);
  EscapeControls(line, message);
  Out().Put(line);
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

void Flush() { Out().Flush(); }

void Fatal(std::string_view message) {
  Write(Level::kError, message);
  Flush();
  // Other threads may be running: end without destroying what they use.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(2);
}

void SetupProcessLogger(const std::string& file_path, RotationPolicy policy) {
  Out().SetFile(std::make_shared<utils::RotatingFile>(file_path, policy));
}

void ResetProcessLogger() { Out().SetFile(nullptr); }

void SetCaptureSink(CaptureSink sink, void* user) {
  std::lock_guard lock(capture_mu);
  capture_sink = sink;
  capture_user = user;
  capture_on.store(sink != nullptr);
}

}  // namespace vireon::log
