#include "utils/logger.h"

#include <time.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/line_buffer.h"
#include "utils/rotating_file.h"
#include "utils/status.h"
#include "utils/timefmt.h"

namespace vireon::log {

namespace {

// A line in a thread's buffer is a record: its level (one byte), the writer's pass it was begun
// in (eight bytes), its time (nanoseconds since the epoch, eight bytes) and the message as the
// caller's values made it. The writer adds the rest of the line: "[LEVEL]: YYYY-MM-DD/hh:mm:ss
// - ", the escapes, the line end.
constexpr size_t kStampBytes = 17;
// Room asked for a message of a length not known beforehand; a longer one grows its record.
constexpr size_t kGuessBytes = 256;

int64_t NowNs() {
  // The clock of the process's time source: a test's fake one where installed, else the system
  // clock read directly (what the system source reads).
  if (utils::TimeSource* t = utils::detail::process_time_source.load(std::memory_order_acquire)) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t->Now().time_since_epoch()).count();
  }
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t WriteClockMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string_view LevelTag(Level level) {
  static constexpr std::string_view kTags[] = {"[DEBUG]: ", "[INFO]: ", "[WARNING]: ", "[ERROR]: "};
  return kTags[static_cast<int>(level) & 3];
}

// Text being made by one thread: the writer's batch, or a captured line. Grows by doubling and
// fills nothing it does not write. Past its end there is always room for kSlack more bytes, so
// that a short part is copied as one block of a fixed size.
class Text {
 public:
  static constexpr size_t kSlack = 64;
  // n bytes at the end, to be written by the caller.
  char* Extend(size_t n) {
    if (cap_ - size_ < n + kSlack) Reserve(size_ + n + kSlack);
    char* p = data_.get() + size_;
    size_ += n;
    return p;
  }
  void Drop(size_t n) { size_ -= n; }  // the last n bytes
  void Clear() { size_ = 0; }
  // After a burst: the room is given back once it is past what a busy writer needs.
  void Shrink() {
    if (cap_ > (4u << 20)) {
      data_.reset();
      cap_ = 0;
    }
    size_ = 0;
  }
  std::string_view view() const { return {data_.get(), size_}; }
  size_t size() const { return size_; }

 private:
  void Reserve(size_t n) {
    const size_t cap = std::max({n, cap_ * 2, size_t{4096}});
    auto data = std::make_unique_for_overwrite<char[]>(cap);
    if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    cap_ = cap;
  }

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// A control character of a value would end the line early or forge a line of its own (a
// script's output holding "\n[INFO]: ..."), or drive a terminal: from the message on, C0
// controls, DEL and the C1 controls (UTF-8 C2 80..C2 9F) are written as escapes, so every
// entry stays one line. A message with none, nearly every one, is only scanned.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool IsC1At(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]) == 0xc2 && i + 1 < s.size() &&
         static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9f;
}

// A byte that is a control or may start a C1 control (0xc2) stops the copy of a message: the
// clean part before it is copied whole, the rest is looked at byte by byte.
bool NeedsEscapeAt(const char* m, size_t n, size_t i) {
  return IsControl(static_cast<unsigned char>(m[i])) || IsC1At(std::string_view(m, n), i);
}

// Copies the start of the message that needs no escape to dst (which has room for n bytes; the
// bytes past that start may be written too) and answers its length. The message is scanned as
// it is copied, sixteen bytes at a time where the processor can, the last ones by a load that
// overlaps the bytes already looked at; from i on (what is before is copied and clean).
size_t CopyCleanFrom(char* dst, const char* src, size_t n, size_t i) {
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i below = _mm_set1_epi8(0x1f), del = _mm_set1_epi8(0x7f),
                  c1 = _mm_set1_epi8(static_cast<char>(0xc2));
    auto suspects = [&](size_t at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at), v);
      const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, below), v),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, del), _mm_cmpeq_epi8(v, c1)));
      return static_cast<unsigned>(_mm_movemask_epi8(hit));
    };
    while (i < n) {
      const size_t at = std::min(i, n - 16);  // the last block overlaps the one before
      unsigned mask = suspects(at) & ~((1u << (i - at)) - 1);
      while (mask) {
        const size_t j = at + static_cast<size_t>(__builtin_ctz(mask));
        if (NeedsEscapeAt(src, n, j)) return j;
        mask &= mask - 1;  // a 0xc2 that starts a printable character
      }
      i = at + 16;
    }
    return n;
  }
#endif
  for (; i < n; ++i) {
    dst[i] = src[i];
    if (NeedsEscapeAt(src, n, i)) return i;
  }
  return n;
}

#if defined(__x86_64__)
// Copies the 32 bytes at at and answers the mask of those that may need an escape.
[[gnu::always_inline]] inline __attribute__((target("avx2"))) uint32_t SuspectsAvx2(char* dst,
                                                                                  const char* src,
                                                                                  size_t at) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + at));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + at), v);
  const __m256i hit =
      _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1f)), v),
                      _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x7f)),
                                      _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(0xc2)))));
  return static_cast<uint32_t>(_mm256_movemask_epi8(hit));
}

// CopyCleanFrom on processors with AVX2: sixty-four bytes at a time, then thirty-two, the last
// block overlapping the one before, so a message of 32 bytes or more is done in whole blocks.
__attribute__((target("avx2"))) size_t CopyCleanAvx2(char* dst, const char* src, size_t n) {
  if (n < 32) return CopyCleanFrom(dst, src, n, 0);
  size_t i = 0;
  for (; n - i >= 64; i += 64) {
    uint64_t mask =
        SuspectsAvx2(dst, src, i) | (static_cast<uint64_t>(SuspectsAvx2(dst, src, i + 32)) << 32);
    while (mask) {
      const size_t j = i + static_cast<size_t>(__builtin_ctzll(mask));
      if (NeedsEscapeAt(src, n, j)) return j;
      mask &= mask - 1;  // a 0xc2 that starts a printable character
    }
  }
  while (i < n) {
    const size_t at = std::min(i, n - 32);
    uint32_t mask = SuspectsAvx2(dst, src, at) & (~0u << (i - at));
    while (mask) {
      const size_t j = at + static_cast<size_t>(__builtin_ctz(mask));
      if (NeedsEscapeAt(src, n, j)) return j;
      mask &= mask - 1;
    }
    i = at + 32;
  }
  return n;
}
#endif

size_t CopyCleanPortable(char* dst, const char* src, size_t n) { return CopyCleanFrom(dst, src, n, 0); }

size_t CopyClean(char* dst, const char* src, size_t n) {
  using Copy = size_t (*)(char*, const char*, size_t);
  static const Copy copy = [] {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return static_cast<Copy>(CopyCleanAvx2);
#endif
    return static_cast<Copy>(CopyCleanPortable);
  }();
  return copy(dst, src, n);
}

void AppendEscaped(Text& out, std::string_view m) {
  static constexpr char kHex[] = "0123456789abcdef";
  char* const start = out.Extend(4 * m.size());  // an escape is four bytes at most per byte
  char* q = start;
  for (size_t j = 0; j < m.size(); ++j) {
    const auto c = static_cast<unsigned char>(m[j]);
    if (IsC1At(m, j)) {
      const auto code = static_cast<unsigned char>(m[++j]);
      q = std::copy_n("\\u00", 4, q);
      *q++ = kHex[code >> 4];
      *q++ = kHex[code & 15];
    } else if (!IsControl(c)) {
      *q++ = static_cast<char>(c);
    } else if (c == '\n') {
      q = std::copy_n("\\n", 2, q);
    } else if (c == '\r') {
      q = std::copy_n("\\r", 2, q);
    } else if (c == '\t') {
      q = std::copy_n("\\t", 2, q);
    } else {
      q = std::copy_n("\\x", 2, q);
      *q++ = kHex[c >> 4];
      *q++ = kHex[c & 15];
    }
  }
  out.Drop(4 * m.size() - static_cast<size_t>(q - start));
}

// The starts of lines, "[LEVEL]: YYYY-MM-DD/hh:mm:ss - ", of one second: each made once per
// second and level by the thread that formats lines, and copied as one block of kBlock bytes.
class Prefixes {
 public:
  static constexpr size_t kBlock = 48;  // "[WARNING]: ", the time and " - " take 33
  static_assert(kBlock <= Text::kSlack);

  // Forgets them when the time zone has changed since the last look (the writer looks once per
  // pass, not per line).
  void Check(uint64_t generation) {
    if (generation != generation_) {
      generation_ = generation;
      end_ns_ = INT64_MIN;
    }
  }
  // The start of a line at the level and moment; its block is readable to kBlock bytes.
  std::string_view Get(Level level, int64_t ns) {
    if (ns < begin_ns_ || ns >= end_ns_) [[unlikely]] {
      using namespace std::chrono;
      begin_ns_ = duration_cast<nanoseconds>(floor<seconds>(nanoseconds(ns))).count();
      end_ns_ = begin_ns_ + 1'000'000'000;
      for (Entry& e : entries_) e.size = 0;
    }
    Entry& e = entries_[static_cast<int>(level) & 3];
    if (e.size == 0) [[unlikely]] Make(e, level, ns);
    return {e.text, e.size};
  }

 private:
  struct Entry {
    char text[kBlock] = {};
    size_t size = 0;
  };
  static void Make(Entry& e, Level level, int64_t ns) {
    const std::string_view tag = LevelTag(level);
    std::string text(tag);
    utils::AppendLocalTime(text, utils::TimePoint(std::chrono::duration_cast<utils::TimePoint::duration>(
                                     std::chrono::nanoseconds(ns))));
    if (text.size() > tag.size() + 10) text[tag.size() + 10] = '/';
    text.append(" - ");
    e.size = std::min(text.size(), kBlock);
    std::memcpy(e.text, text.data(), e.size);
  }

  Entry entries_[4];
  int64_t begin_ns_ = 0, end_ns_ = INT64_MIN;  // the second they are of
  uint64_t generation_ = 0;
};

// Appends "[LEVEL]: YYYY-MM-DD/hh:mm:ss - message" with the message's controls escaped, and
// the line end when asked. Inlined into the writer's loop, which calls it for every line.
[[gnu::always_inline]] inline void FormatLine(Text& out, Prefixes& prefixes, Level level, int64_t ns, std::string_view message,
                bool line_end) {
  const std::string_view prefix = prefixes.Get(level, ns);
  char* p = out.Extend(prefix.size() + message.size() + 1);
  std::memcpy(p, prefix.data(), Prefixes::kBlock);  // what passes the prefix is overwritten or slack
  const size_t clean = CopyClean(p + prefix.size(), message.data(), message.size());
  if (clean == message.size()) {
    if (line_end) {
      p[prefix.size() + clean] = '\n';
    } else {
      out.Drop(1);
    }
    return;
  }
  out.Drop(message.size() - clean + 1);
  AppendEscaped(out, message.substr(clean));
  if (line_end) *out.Extend(1) = '\n';
}

Level RecordLevel(std::string_view record) { return static_cast<Level>(record[0]); }
uint64_t RecordPass(std::string_view record) {
  uint64_t pass;
  std::memcpy(&pass, record.data() + 1, sizeof pass);
  return pass;
}
int64_t RecordNs(std::string_view record) {
  int64_t ns;
  std::memcpy(&ns, record.data() + 9, sizeof ns);
  return ns;
}

// One thread's buffer, in the writer's list until the thread has ended and its lines are out.
class Output;
struct ThreadLines {
  ThreadLines(Output* o, utils::LineBudget& budget) : out(o), lines(budget) {}
  Output* const out;
  utils::LineBuffer lines;
  std::atomic<bool> ended{false};
};

std::mutex capture_mu;
CaptureSink capture_sink = nullptr;
void* capture_user = nullptr;
std::atomic<bool> capture_on{false};

// Every thread's lines go into its own buffer, and one writer thread takes them all: a caller
// copies its message into memory of its own, once, and publishes it with two stores; the
// writer formats the lines of every thread into one batch, in the order of their times, and
// writes each batch to standard output and then to the log file (standard output took a sixth
// of a busy engine's time with a writev per line, and a ring shared by every thread cost each
// line a contended atomic add and a copy in and out). An idle writer is woken by the first
// line, so a line reaches its destinations within moments; a busy one lingers between batches,
// so a busy server costs two writes for many lines. A writer far behind holds the callers back
// once the buffers' budget is spent; one held in a write for longer than kStuckMs makes them
// drop their lines instead (counted, and logged once the write returns). Lines not yet written
// when the process is killed outright are lost; every normal end flushes first.
class Output {
 public:
  Output() : fallback_(std::make_unique<ThreadLines>(this, budget_)) {
    threads_.push_back(fallback_.get());
    writer_ = std::thread([this] { Loop(); });
  }

  // The writer's pass that a line begun now belongs to (see Pass).
  uint64_t pass() const { return pass_number_.load(std::memory_order_seq_cst); }

  // A thread's first line: its buffer.
  ThreadLines* Register() {
    auto t = std::make_unique<ThreadLines>(this, budget_);
    std::lock_guard lock(threads_mu_);
    threads_.push_back(t.get());
    return t.release();
  }
  // The thread has ended: the writer frees its buffer once its lines are out.
  void End(ThreadLines* t) {
    t->ended.store(true, std::memory_order_seq_cst);
    WakeIfIdle();
  }
  // The buffer of a thread whose own is gone (it logs from a destructor at its very end),
  // shared under fallback_mu.
  ThreadLines* fallback() { return fallback_.get(); }
  std::mutex& fallback_mu() { return fallback_mu_; }

  // After a line is published: an idle writer is woken (nearly always; see Loop). The idle flag
  // is read-mostly, so a busy writer costs the callers one load of a shared line, written by
  // nobody meanwhile.
  void WakeIfIdle() {
    if (idle_.load(std::memory_order_seq_cst) && idle_.exchange(false)) {
      std::lock_guard lock(mu_);
      cv_.notify_one();
    }
  }

  // A buffer found no room within the budget: waits a moment for the writer to free some, and
  // says whether to try again (false: the writer has been held in a write for long, give the
  // line up).
  bool WaitForRoom() {
    const int64_t since = write_started_ms_.load(std::memory_order_relaxed);
    if (since != 0 && WriteClockMs() - since > kStuckMs) return false;
    WakeIfIdle();
    std::unique_lock lock(room_mu_);
    room_waiters_.fetch_add(1);
    room_cv_.wait_for(lock, std::chrono::milliseconds(10));
    room_waiters_.fetch_sub(1);
    return true;
  }
  void Dropped() { dropped_.fetch_add(1, std::memory_order_relaxed); }

  // Waits until every line published before the call is written (or its write failed), then
  // until the rotated files are compressed, so the process never ends in the middle of one.
  void Flush() {
    WaitWritten();
    std::shared_ptr<utils::RotatingFile> file;
    {
      std::lock_guard lock(file_mu_);
      file = file_;
    }
    if (file) file->WaitForCleanUp();
  }

  // The lines published before the call reach the destinations that were set then; the file
  // (nullptr: none) gets the lines after it.
  void SetFile(std::shared_ptr<utils::RotatingFile> file) {
    WaitWritten();
    std::shared_ptr<utils::RotatingFile> old;
    {
      std::lock_guard lock(file_mu_);
      old = std::move(file_);
      file_ = std::move(file);
    }
    if (old) old->WaitForCleanUp();
  }

 private:
  static constexpr size_t kBudgetBytes = 64 << 20;
  static constexpr size_t kPieceBytes = 256 << 10;
  // After each write the writer lets lines gather a moment before it looks again: a writer
  // that went idle at once would be woken by nearly every line of a busy process, and each
  // wake-up costs the line's caller a system call and a switch.
  static constexpr auto kLinger = std::chrono::milliseconds(2);
  // Finding nothing, the writer naps once before it goes idle: under a steady trickle of lines
  // (one request at a time) the next ones come within it.
  static constexpr auto kNap = std::chrono::milliseconds(2);
  static constexpr int64_t kStuckMs = 500;
  // The longest an idle writer sleeps without a look at the buffers.
  static constexpr auto kIdleLook = std::chrono::milliseconds(100);

  void WaitWritten() {
    std::unique_lock lock(mu_);
    const uint64_t ticket = ++flush_asked_;
    idle_.store(false);
    cv_.notify_one();
    done_cv_.wait(lock, [&] { return flush_done_ >= ticket; });
  }

  void Loop() {
    bool napped = false;
    while (true) {
      uint64_t ticket;
      {
        std::lock_guard lock(mu_);
        ticket = flush_asked_;
      }
      const size_t lines = Pass();
      {
        std::lock_guard lock(mu_);
        if (flush_done_ < ticket) {
          flush_done_ = ticket;
          done_cv_.notify_all();
        }
      }
      if (lines > 0) {
        napped = false;
        Pause(kLinger);
        continue;
      }
      if (!napped) {
        napped = true;
        Pause(kNap);
        continue;
      }
      // Idle until a line or a flush wakes it, or kIdleLook has passed: a line published as the
      // writer goes idle may not see it idle (the buffers' commits carry no fence,
      // utils/line_buffer.h), and then waits for that look at the latest.
      idle_.store(true, std::memory_order_seq_cst);
      if (AnyToTake()) {
        idle_.store(false);
        continue;
      }
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kIdleLook, [&] { return !idle_.load() || flush_asked_ != flush_done_; });
      idle_.store(false);
      napped = false;
    }
  }

  // A pause that a flush ends early.
  void Pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return flush_asked_ != flush_done_; });
  }

  bool AnyToTake() {
    std::lock_guard lock(threads_mu_);
    for (ThreadLines* t : threads_) {
      if (t->ended.load(std::memory_order_seq_cst) || t->lines.Committed() != t->lines.Taken()) return true;
    }
    return false;
  }

  // Takes every line begun before the pass started, formats them into one batch and writes the
  // batch. A line holds the number of the pass it was begun in, read when it starts; the pass
  // moves the number on before it looks at the buffers, and takes the lines of the numbers
  // before. So a line that another thread's line waited for (a run's line on the thread that
  // pushed a job, then the job's line on the thread that popped it) is in the same pass as that
  // one or an earlier pass: it was published before the other began, hence before the number
  // moved. Within a pass the lines of all threads go in the order of their times, each thread's
  // in its own order whatever the times say, so such lines keep their order, as they did when
  // every thread's lines went through one ring. Answers the count of lines.
  size_t Pass() {
    {
      std::lock_guard lock(threads_mu_);
      pass_.assign(threads_.begin(), threads_.end());
    }
    const uint64_t pass = pass_number_.fetch_add(1, std::memory_order_seq_cst);
    prefixes_.Check(utils::TimeZoneGeneration());
    cursors_.clear();
    for (ThreadLines* t : pass_) {
      // Read after the number moved: every line published before a line of this pass began is
      // seen from here on.
      if (t->lines.Committed() == t->lines.Taken()) continue;
      std::string_view record;
      if (t->lines.Front(record) && RecordPass(record) <= pass) {
        cursors_.push_back({t, record, RecordNs(record)});
      }
    }
    size_t lines = 0;
    while (!cursors_.empty()) {
      size_t first = 0;
      for (size_t i = 1; i < cursors_.size(); ++i) {
        if (cursors_[i].ns < cursors_[first].ns) first = i;
      }
      Cursor& c = cursors_[first];
      FormatLine(batch_, prefixes_, RecordLevel(c.record), c.ns, c.record.substr(kStampBytes), true);
      ++lines;
      if (batch_.size() >= kPieceBytes) {  // written in pieces, so the batch never grows long
        Write(batch_.view());
        batch_.Clear();
      }
      c.t->lines.Pop();
      if (c.t->lines.Front(c.record) && RecordPass(c.record) <= pass) {
        c.ns = RecordNs(c.record);
      } else {
        c = cursors_.back();
        cursors_.pop_back();
      }
    }
    // The chunks emptied are free again: callers waiting for room go on while the batch is
    // written.
    if (room_waiters_.load() > 0) {
      { std::lock_guard lock(room_mu_); }
      room_cv_.notify_all();
    }
    if (batch_.size() > 0) Write(batch_.view());
    batch_.Shrink();
    if (const uint64_t dropped = dropped_.exchange(0, std::memory_order_relaxed)) {
      const std::string message = "log: " + std::to_string(dropped) +
                                  " lines were dropped while the log's output was held in a write";
      FormatLine(batch_, prefixes_, Level::kWarn, NowNs(), message, true);
      Write(batch_.view());
      batch_.Clear();
    }
    // The buffers of threads that have ended and whose last lines are out.
    for (ThreadLines* t : pass_) {
      if (t->ended.load(std::memory_order_acquire) && t->lines.Committed() == t->lines.Taken()) {
        {
          std::lock_guard lock(threads_mu_);
          threads_.erase(std::find(threads_.begin(), threads_.end(), t));
        }
        delete t;
      }
    }
    return lines;
  }

  void Write(std::string_view batch) {
    write_started_ms_.store(WriteClockMs(), std::memory_order_relaxed);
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
    write_started_ms_.store(0, std::memory_order_relaxed);
  }

  // Written whole: a short write goes on from where it stopped; with nowhere to write, the
  // batch is dropped there (the file still gets it).
  static void WriteStdout(std::string_view lines) {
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

  utils::LineBudget budget_{kBudgetBytes};
  std::unique_ptr<ThreadLines> fallback_;
  std::mutex fallback_mu_;

  std::mutex threads_mu_;  // the list; a thread takes it once, for its first line
  std::vector<ThreadLines*> threads_;

  // The writer's: the buffers of a pass, the next line of each.
  struct Cursor {
    ThreadLines* t;
    std::string_view record;
    int64_t ns;
  };
  std::vector<ThreadLines*> pass_;
  std::vector<Cursor> cursors_;
  Text batch_;
  Prefixes prefixes_;

  alignas(64) std::atomic<uint64_t> pass_number_{1};  // read by every line, moved once a pass
  alignas(64) std::atomic<bool> idle_{false};
  std::atomic<int64_t> write_started_ms_{0};
  std::atomic<uint64_t> dropped_{0};
  std::mutex mu_;  // the writer's pauses and idleness, the flushes
  std::condition_variable cv_, done_cv_;
  uint64_t flush_asked_ = 0, flush_done_ = 0;

  std::mutex room_mu_;
  std::condition_variable room_cv_;
  std::atomic<int> room_waiters_{0};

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

// The calling thread's buffer; nullptr once the thread's own has ended (a line from a
// destructor at the thread's very end goes to the shared one).
thread_local ThreadLines* tls_lines = nullptr;
thread_local bool tls_gone = false;

struct ThreadEnd {
  ~ThreadEnd() {
    if (tls_lines) Out().End(tls_lines);
    tls_lines = nullptr;
    tls_gone = true;
  }
};

ThreadLines* Mine() {
  if (tls_lines) return tls_lines;
  if (tls_gone) return nullptr;
  thread_local ThreadEnd end;  // its destructor ends the buffer with the thread
  (void)end;
  tls_lines = Out().Register();
  return tls_lines;
}

}  // namespace

namespace detail {

// The line a thread is writing: its record is built in the thread's buffer, or, when no room
// can be had (the writer held in a write), in a scratch buffer of the thread's, and dropped.
class LineTarget {
 public:
  // Inlined into every way of writing a line: a thread with a buffer that has the room takes
  // no call but the clock's.
  [[gnu::always_inline]] LineTarget(Level level, size_t want) : builder_(this) {
    ThreadLines* t = tls_lines;
    utils::LineBuffer::Room room;
    if (t) [[likely]] {
      out_ = t->out;
      buffer_ = &t->lines;
      room = buffer_->Open(kStampBytes + want);
    }
    if (!room.begin) [[unlikely]] {
      room = OpenSlow(t, kStampBytes + want);
    }
    record_ = room.begin;
    record_[0] = static_cast<char>(level);
    const uint64_t pass = out_->pass();
    const int64_t ns = NowNs();
    std::memcpy(record_ + 1, &pass, sizeof pass);
    std::memcpy(record_ + 9, &ns, sizeof ns);
    builder_.p_ = record_ + kStampBytes;
    builder_.end_ = room.end;
  }
  ~LineTarget() {
    if (locked_) [[unlikely]] {
      Out().fallback_mu().unlock();
    }
  }
  LineTarget(const LineTarget&) = delete;
  LineTarget& operator=(const LineTarget&) = delete;

  LineBuilder& builder() { return builder_; }

  // The thread's first line, a thread whose buffer has gone, or a buffer without room.
  [[gnu::noinline]] utils::LineBuffer::Room OpenSlow(ThreadLines* t, size_t n) {
    if (!t) {
      t = Mine();
      if (!t) {
        Out().fallback_mu().lock();
        locked_ = true;
        t = Out().fallback();
      }
      out_ = t->out;
      buffer_ = &t->lines;
    }
    utils::LineBuffer::Room room = buffer_->Open(n);
    while (!room.begin && out_->WaitForRoom()) room = buffer_->Open(n);
    if (!room.begin) room = Scratch(nullptr, 0, n);
    return room;
  }

  void Grow(size_t more) {
    const size_t used = static_cast<size_t>(builder_.p_ - record_);
    utils::LineBuffer::Room room;
    if (buffer_) {
      room = buffer_->Grow(used, more);
      while (!room.begin && out_->WaitForRoom()) room = buffer_->Grow(used, more);
    }
    if (!room.begin) room = Scratch(record_, used, used + more);
    record_ = room.begin;
    builder_.p_ = record_ + used;
    builder_.end_ = room.end;
  }

  // Publishes the line (or counts it dropped), and hands it to a test's sink.
  void Commit() {
    const std::string_view record(record_, static_cast<size_t>(builder_.p_ - record_));
    if (capture_on.load(std::memory_order_relaxed)) [[unlikely]] {
      Capture(record);
    }
    if (!buffer_) [[unlikely]] {
      out_->Dropped();
      return;
    }
    buffer_->Commit(record.size());
    out_->WakeIfIdle();
  }

 private:
  // The thread's scratch buffer with room for n bytes, holding the used bytes at from.
  utils::LineBuffer::Room Scratch(const char* from, size_t used, size_t n) {
    thread_local std::unique_ptr<char[]> scratch;
    thread_local size_t size = 0;
    if (size < n) {
      const size_t cap = std::max({n, 2 * size, size_t{1024}});
      auto bigger = std::make_unique_for_overwrite<char[]>(cap);
      if (used > 0) std::memcpy(bigger.get(), from, used);
      scratch = std::move(bigger);
      size = cap;
    } else if (used > 0 && from != scratch.get()) {
      std::memcpy(scratch.get(), from, used);
    }
    buffer_ = nullptr;
    return {scratch.get(), scratch.get() + size};
  }

  static void Capture(std::string_view record) {
    thread_local Text line;
    thread_local Prefixes prefixes;
    line.Clear();
    prefixes.Check(utils::TimeZoneGeneration());
    FormatLine(line, prefixes, RecordLevel(record), RecordNs(record), record.substr(kStampBytes), false);
    std::lock_guard lock(capture_mu);
    if (capture_sink) capture_sink(RecordLevel(record), line.view(), capture_user);
  }

  LineBuilder builder_;
  Output* out_;
  utils::LineBuffer* buffer_ = nullptr;  // nullptr: the line is dropped
  char* record_ = nullptr;
  bool locked_ = false;  // the shared buffer's lock, held when the thread's own is gone
};

}  // namespace detail

void LineBuilder::Grow(size_t more) { target_->Grow(more); }

void LineBuilder::AppendArgs(std::initializer_list<Arg> args) {
  size_t n = 0;
  for (const Arg& a : args) n += a.text().size() + 1;  // with room for a space after each
  char* p = Room(n);
  const Arg* prev = nullptr;
  for (const Arg& a : args) {
    if (prev && !prev->is_text() && !a.is_text()) *p++ = ' ';
    p = Put(p, a.text());
    prev = &a;
  }
  Advance(p);
}

void LineBuilder::AppendJoined(std::initializer_list<Arg> args, std::string_view separator) {
  size_t n = 0;
  for (const Arg& a : args) n += a.text().size() + separator.size();
  char* p = Room(n);
  bool first = true;
  for (const Arg& a : args) {
    if (!first) p = Put(p, separator);
    p = Put(p, a.text());
    first = false;
  }
  Advance(p);
}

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
  detail::LineTarget line(level, kGuessBytes);
  fill(line.builder(), context);
  line.Commit();
}

void Write(Level level, std::string_view message) {
  if (!Enabled(level)) return;
  detail::LineTarget line(level, message.size());
  line.builder().Append(message);
  line.Commit();
}

void WriteArgs(Level level, std::initializer_list<Arg> args) {
  if (!Enabled(level)) return;
  detail::LineTarget line(level, 0);
  line.builder().AppendArgs(args);
  line.Commit();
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
