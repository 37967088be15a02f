#pragma once
// One thread's records on their way to one reader: the thread that owns the buffer builds each
// record in place and publishes it with two stores to memory nobody else writes, and the reader
// takes the records in the order they were published. Nothing is shared between two writing
// threads, so a busy process's threads no longer meet on one cache line or lock to log (the log
// kept one ring for every thread: its atomic add per line was a contended line between the I/O
// threads, and the reader's zeroing of what it took bounced every byte back).
//
// The records lie in chunks of their own: a chunk that is full is followed by the next, and the
// reader hands each chunk it has emptied back to the writer as its spare, so that a steady
// writer keeps two chunks and allocates nothing. Each chunk a buffer holds counts against a
// budget that all the buffers of one reader share; a writer that cannot get a chunk within it is
// told so and decides itself whether to wait for the reader or to give the record up.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vireon::utils {

// The bytes of chunks that the buffers of one reader may hold together.
class LineBudget {
 public:
  explicit LineBudget(size_t max_bytes) : max_(max_bytes) {}
  LineBudget(const LineBudget&) = delete;
  LineBudget& operator=(const LineBudget&) = delete;

  // Takes n bytes while fewer than the maximum are held (so a single record larger than the
  // whole budget still gets its chunk); false when the budget is spent.
  bool TryTake(size_t n);
  // Takes n bytes whatever is held (a buffer's first, small chunk).
  void Take(size_t n) { held_.fetch_add(n, std::memory_order_relaxed); }
  void Give(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const size_t max_;
  std::atomic<size_t> held_{0};
};

class LineBuffer {
 public:
  // A busy writer's chunk; the first chunk of a buffer is smaller, as most threads log little.
  static constexpr size_t kChunkBytes = 64 << 10;
  static constexpr size_t kFirstChunkBytes = 4 << 10;

  explicit LineBuffer(LineBudget& budget);
  ~LineBuffer();  // frees every chunk; neither side may use the buffer any more
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  // The writer's side (one thread at a time).
  struct Room {
    char* begin = nullptr;  // where the record's bytes go; nullptr: no chunk within the budget
    char* end = nullptr;
  };
  // Room for a record of at least want bytes, after the records published so far.
  Room Open(size_t want) {
    if (tail_->capacity - used_ < kHeader + want) return OpenNext(want);
    return {tail_->data() + used_ + kHeader, tail_->data() + tail_->capacity};
  }
  // The record being built at Open's begin holds used bytes and needs more: the room of a
  // chunk that has it, with those bytes moved to its begin. An empty Room (no chunk within the
  // budget) leaves the record where it was.
  Room Grow(size_t used, size_t more);
  // Publishes the record of n bytes built at the begin of the last room.
  void Commit(size_t n) {
    const auto size = static_cast<uint32_t>(n);
    std::memcpy(tail_->data() + used_, &size, sizeof size);
    used_ += kHeader + n;
    tail_->filled.store(used_, std::memory_order_release);
    committed_ += kHeader + n;
    committed_seen_.store(committed_, kCommitOrder);
  }
  // The order of a record's publication. Where every thread sees a thread's stores in the order
  // it made them (x86), a plain store: a record published before a line that another thread
  // then began (having seen something this thread stored after it) is seen by any look that
  // follows that line's start, which is what keeps lines in order across threads
  // (utils/logger.cpp). A sequentially consistent store there is a full fence on every line,
  // which waits for the line's bytes to reach the cache: a fifth of a line's cost, 3.5% of a
  // fast run. Elsewhere the fence stays. Either way a reader going idle may miss a record
  // published as it goes, so its sleep is bounded (utils/logger.cpp).
#if defined(__x86_64__) || defined(__i386__)
  static constexpr std::memory_order kCommitOrder = std::memory_order_release;
#else
  static constexpr std::memory_order kCommitOrder = std::memory_order_seq_cst;
#endif
  // Records published so far, as a running count of their bytes.
  uint64_t Committed() const { return committed_seen_.load(std::memory_order_seq_cst); }

  // The reader's side (one thread).
  // The oldest record not yet taken; false when none is published.
  bool Front(std::string_view& record) {
    return ReadAt(head_, record) || FrontNext(record);  // nearly always the head chunk has it
  }
  // Takes the record Front gave.
  void Pop();
  // Bytes of the records taken so far, on the scale of Committed.
  uint64_t Taken() const { return taken_; }

 private:
  static constexpr size_t kHeader = sizeof(uint32_t);
  // A chunk's records: each a 4-byte size and its bytes. The writer publishes a record by
  // moving filled past it and a successor by setting next, only once filled holds every record
  // of the chunk, so a reader that sees next set and has taken up to filled has emptied the
  // chunk.
  struct Chunk {
    std::atomic<size_t> filled{0};
    std::atomic<Chunk*> next{nullptr};
    size_t capacity = 0;
    size_t taken = 0;  // the reader's
    char* data() { return reinterpret_cast<char*>(this + 1); }
  };

  Room OpenNext(size_t want);
  bool FrontNext(std::string_view& record);  // Front past an emptied head chunk
  // The reader: the next record of c when one is published there.
  bool ReadAt(Chunk* c, std::string_view& record) {
    if (c->taken >= c->filled.load(std::memory_order_acquire)) return false;
    uint32_t size;
    std::memcpy(&size, c->data() + c->taken, sizeof size);
    front_size_ = size;
    record = std::string_view(c->data() + c->taken + kHeader, size);
    return true;
  }

  Chunk* NewChunk(size_t capacity, bool forced);
  void FreeChunk(Chunk* c);
  Chunk* SpareOrNew(size_t need);  // the writer: a chunk with room for need bytes, or nullptr
  void Link(Chunk* c);             // the writer: c follows the last chunk and takes its place
  void Retire(Chunk* c);        // the reader: c is empty and has a successor

  LineBudget& budget_;
  // The writer's.
  Chunk* tail_ = nullptr;
  size_t used_ = 0;  // bytes of tail_ published
  uint64_t committed_ = 0;
  alignas(64) std::atomic<uint64_t> committed_seen_{0};
  // Handed from the reader to the writer.
  alignas(64) std::atomic<Chunk*> spare_{nullptr};
  // The reader's.
  alignas(64) Chunk* head_ = nullptr;
  uint64_t taken_ = 0;
  uint32_t front_size_ = 0;
};

}  // namespace vireon::utils
