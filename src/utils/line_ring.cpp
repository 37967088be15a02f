#include "utils/line_ring.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace vireon::utils {

namespace {

constexpr size_t kHeader = sizeof(uint32_t);
constexpr size_t Round4(size_t n) { return (n + 3) & ~size_t{3}; }
constexpr auto kNap = std::chrono::milliseconds(2);

}  // namespace

LineRing::LineRing(size_t capacity)
    : capacity_(std::bit_ceil(std::max<size_t>(capacity, 4096))),
      mask_(capacity_ - 1),
      max_inline_(capacity_ / 16),
      words_(static_cast<uint32_t*>(std::calloc(capacity_ / kHeader, kHeader))) {
  if (!words_) throw std::bad_alloc();
}

LineRing::~LineRing() {
  // Long lines nobody took own their copies.
  for (uint64_t h = head_.load(), t = tail_.load(); h < t;) {
    const uint32_t hd = Header(h);
    if (hd == 0) break;
    if (hd & kIndirect) delete Pointer(h);
    h += RecordSize(hd);
  }
}

size_t LineRing::RecordSize(uint32_t header) {
  return kHeader + ((header & kIndirect) ? sizeof(std::string*) : Round4(header));
}

std::string* LineRing::Pointer(uint64_t pos) const {
  // The pointer may wrap around the ring's end like any record's bytes.
  const char* ring = reinterpret_cast<const char*>(words_.get());
  char raw[sizeof(std::string*)];
  for (size_t i = 0; i < sizeof raw; ++i) raw[i] = ring[(pos + kHeader + i) & mask_];
  std::string* copy = nullptr;
  std::memcpy(&copy, raw, sizeof copy);
  return copy;
}

uint32_t LineRing::Header(uint64_t pos) const {
  return std::atomic_ref<uint32_t>(words_[(pos & mask_) / kHeader]).load(std::memory_order_acquire);
}

void LineRing::CopyIn(uint64_t pos, const void* data, size_t n) {
  char* ring = reinterpret_cast<char*>(words_.get());
  const size_t at = pos & mask_;
  const size_t first = std::min(n, capacity_ - at);
  std::memcpy(ring + at, data, first);
  if (first < n) std::memcpy(ring, static_cast<const char*>(data) + first, n - first);
}

void LineRing::CopyOut(uint64_t pos, size_t n, std::string& out) const {
  const char* ring = reinterpret_cast<const char*>(words_.get());
  const size_t at = pos & mask_;
  const size_t first = std::min(n, capacity_ - at);
  out.append(ring + at, first);
  if (first < n) out.append(ring, n - first);
}

void LineRing::Zero(uint64_t from, uint64_t to) {
  char* ring = reinterpret_cast<char*>(words_.get());
  const size_t n = to - from, at = from & mask_;
  const size_t first = std::min(n, capacity_ - at);
  std::memset(ring + at, 0, first);
  if (first < n) std::memset(ring, 0, n - first);
}

void LineRing::WakeReader() {
  if (!reader_idle_.exchange(false)) return;
  { std::lock_guard lock(mu_); }
  reader_cv_.notify_one();
}

void LineRing::Put(std::string_view line) {
  const size_t n = line.size() + 1;
  const bool indirect = n > max_inline_;
  const size_t total = RecordSize(indirect ? kIndirect : static_cast<uint32_t>(n));
  const uint64_t pos = tail_.fetch_add(total);
  // Room: the whole record must lie within one lap of what the reader has taken.
  if (pos + total - head_.load(std::memory_order_acquire) > capacity_) {
    full_waiters_.fetch_add(1);
    std::unique_lock lock(mu_);
    room_cv_.wait(lock, [&] { return pos + total - head_.load() <= capacity_; });
    full_waiters_.fetch_sub(1);
  }
  uint32_t header;
  if (indirect) {
    auto* copy = new std::string();
    copy->reserve(n);
    copy->append(line).push_back('\n');
    CopyIn(pos + kHeader, &copy, sizeof copy);
    header = kIndirect;
  } else {
    CopyIn(pos + kHeader, line.data(), line.size());
    CopyIn(pos + kHeader + line.size(), "\n", 1);
    header = static_cast<uint32_t>(n);
  }
  std::atomic_ref<uint32_t>(words_[(pos & mask_) / kHeader]).store(header, std::memory_order_release);
  // The add to the tail and this read pair with the reader's going idle and its read of the
  // tail: either the reader sees this line's place taken or this writer sees it idle. No fence
  // is needed on the way in, where every line passes.
  if (reader_idle_.load()) WakeReader();
}

bool LineRing::Take(std::string& out, size_t max_bytes) {
  const uint64_t start = head_.load(std::memory_order_relaxed);  // only the reader moves it
  uint64_t h = start;
  const size_t before = out.size();
  int spins = 0;
  bool napped = false;
  while (out.size() - before < max_bytes) {
    const uint32_t hd = Header(h);
    if (hd == 0) {
      if (h != start) break;  // a batch is ready; a line still being copied waits for the next
      if (tail_.load() != h) {
        // A writer has its place and is copying its line.
        if (++spins < 64) {
          __builtin_ia32_pause();
        } else {
          std::this_thread::yield();
        }
        continue;
      }
      if (closed_.load()) return false;
      if (!napped) {
        // A short nap that no writer ends: under a steady trickle of lines (one request at a
        // time) the next ones come within it, and waking an idle reader cost the writer a
        // system call on its request's way. Only a longer silence makes the reader idle.
        napped = true;
        std::unique_lock lock(mu_);
        reader_cv_.wait_for(lock, kNap, [&] { return closed_.load(); });
        continue;
      }
      reader_idle_.store(true);
      if (tail_.load() != h || closed_.load()) {
        reader_idle_.store(false, std::memory_order_relaxed);
        continue;
      }
      std::unique_lock lock(mu_);
      reader_cv_.wait(lock, [&] { return !reader_idle_.load() || closed_.load(); });
      reader_idle_.store(false, std::memory_order_relaxed);
      continue;
    }
    spins = 0;
    if (hd & kIndirect) {
      std::unique_ptr<std::string> copy(Pointer(h));
      out.append(*copy);
    } else {
      CopyOut(h + kHeader, hd, out);
    }
    h += RecordSize(hd);
  }
  Zero(start, h);
  head_.store(h, std::memory_order_seq_cst);
  if (full_waiters_.load() > 0) {
    { std::lock_guard lock(mu_); }
    room_cv_.notify_all();
  }
  return true;
}

void LineRing::MarkWritten() {
  written_.store(head_.load(std::memory_order_relaxed), std::memory_order_seq_cst);
  if (flush_waiters_.load() > 0) {
    { std::lock_guard lock(mu_); }
    written_cv_.notify_all();
  }
}

void LineRing::WaitWritten() {
  const uint64_t target = tail_.load();
  if (written_.load() >= target) return;
  flush_waiters_.fetch_add(1);
  std::unique_lock lock(mu_);
  written_cv_.wait(lock, [&] { return written_.load() >= target || closed_.load(); });
  flush_waiters_.fetch_sub(1);
}

void LineRing::Close() {
  closed_.store(true);
  { std::lock_guard lock(mu_); }
  reader_cv_.notify_all();
  written_cv_.notify_all();
}

}  // namespace vireon::utils
