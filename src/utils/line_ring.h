#pragma once
// A bounded ring of text lines that any number of threads fill and one reader drains, in the
// order the lines took their places. A writer takes its place with one atomic add and copies
// its line in; nothing is locked on the way in, so a busy process's many threads no longer
// queue behind one mutex to log (the ring replaces a lock and a string append per line).
//
// Each record is a 4-byte header and the line, padded to 4 bytes. The header is written last
// and says the line is complete; the reader takes complete records from the front, in order,
// and zeroes the space it frees. A line too long for the ring's fair share goes in as a pointer
// to its own copy instead.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vireon::utils {

class LineRing {
 public:
  // capacity: bytes, rounded up to a power of two (at least 4 KiB).
  explicit LineRing(size_t capacity);
  LineRing(const LineRing&) = delete;
  LineRing& operator=(const LineRing&) = delete;
  ~LineRing();

  // Adds the line and a line end. Waits while the ring is full.
  void Put(std::string_view line);

  // The reader: appends the complete lines at the front to out (at least one line, about
  // max_bytes at most) and frees their space. Waits while there is none; returns false once
  // Close was called and every line is taken.
  bool Take(std::string& out, size_t max_bytes);
  // The reader reports that every line it took so far is written.
  void MarkWritten();

  // Waits until every line put before the call is written (or Close ended the reader).
  void WaitWritten();
  // The reader's Take returns false once the ring is empty.
  void Close();

 private:
  static constexpr uint32_t kIndirect = 0x80000000u;  // the record holds a std::string*

  static size_t RecordSize(uint32_t header);
  uint32_t Header(uint64_t pos) const;
  std::string* Pointer(uint64_t pos) const;
  void CopyIn(uint64_t pos, const void* data, size_t n);
  void CopyOut(uint64_t pos, size_t n, std::string& out) const;
  void Zero(uint64_t from, uint64_t to);
  void WakeReader();

  const size_t capacity_;
  const size_t mask_;
  const size_t max_inline_;
  // The ring, as words so that headers are aligned. From calloc: a large block comes as
  // zeroed pages that are touched only once lines reach them.
  struct Free {
    void operator()(uint32_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint32_t[], Free> words_;

  alignas(64) std::atomic<uint64_t> tail_{0};  // next free position
  alignas(64) std::atomic<uint64_t> head_{0};  // first position not yet taken
  std::atomic<int> full_waiters_{0};
  alignas(64) std::atomic<bool> reader_idle_{false};
  alignas(64) std::atomic<uint64_t> written_{0};
  std::atomic<int> flush_waiters_{0};
  std::atomic<bool> closed_{false};

  std::mutex mu_;  // the slow paths: a sleeping reader, a full ring, a flush
  std::condition_variable reader_cv_, room_cv_, written_cv_;
};

}  // namespace vireon::utils
