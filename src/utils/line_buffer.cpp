#include "utils/line_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vireon::utils {

bool LineBudget::TryTake(size_t n) {
  size_t held = held_.load(std::memory_order_relaxed);
  while (held < max_) {
    if (held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed)) return true;
  }
  return false;
}

LineBuffer::LineBuffer(LineBudget& budget) : budget_(budget) {
  tail_ = head_ = NewChunk(kFirstChunkBytes, true);
  if (!tail_) throw std::bad_alloc();
}

LineBuffer::~LineBuffer() {
  for (Chunk* c = head_; c;) {
    Chunk* next = c->next.load(std::memory_order_acquire);
    FreeChunk(c);
    c = next;
  }
  if (Chunk* s = spare_.load(std::memory_order_acquire)) FreeChunk(s);
}

LineBuffer::Chunk* LineBuffer::NewChunk(size_t capacity, bool forced) {
  const size_t bytes = sizeof(Chunk) + capacity;
  if (forced) {
    budget_.Take(bytes);
  } else if (!budget_.TryTake(bytes)) {
    return nullptr;
  }
  void* p = ::operator new(bytes, std::nothrow);
  if (!p) {
    budget_.Give(bytes);
    return nullptr;
  }
  auto* c = new (p) Chunk();
  c->capacity = capacity;
  return c;
}

void LineBuffer::FreeChunk(Chunk* c) {
  budget_.Give(sizeof(Chunk) + c->capacity);
  c->~Chunk();
  ::operator delete(c);
}

LineBuffer::Chunk* LineBuffer::SpareOrNew(size_t need) {
  Chunk* c = need <= kChunkBytes ? spare_.exchange(nullptr, std::memory_order_acquire) : nullptr;
  return c ? c : NewChunk(std::max(need, kChunkBytes), false);
}

void LineBuffer::Link(Chunk* c) {
  tail_->next.store(c, std::memory_order_release);
  tail_ = c;
  used_ = 0;
}

LineBuffer::Room LineBuffer::OpenNext(size_t want) {
  Chunk* c = SpareOrNew(kHeader + want);
  if (!c) return {};
  Link(c);
  return {c->data() + kHeader, c->data() + c->capacity};
}

LineBuffer::Room LineBuffer::Grow(size_t used, size_t more) {
  const char* from = tail_->data() + used_ + kHeader;
  size_t need = kHeader + used + more;
  // A record that outgrows a chunk grows by halves at least, so that a long one built by many
  // small appends is moved a few times, not once per append.
  if (need > kChunkBytes) need = std::max(need, 2 * (kHeader + used));
  Chunk* c = SpareOrNew(need);
  if (!c) return {};
  // Moved before the new chunk is linked: from then on the reader may free the old one. The
  // record is not published, so the reader reads none of its bytes in either chunk.
  if (used > 0) std::memcpy(c->data() + kHeader, from, used);
  Link(c);
  return {c->data() + kHeader, c->data() + c->capacity};
}

bool LineBuffer::FrontNext(std::string_view& record) {
  Chunk* c = head_;
  while (true) {
    if (ReadAt(c, record)) return true;
    Chunk* next = c->next.load(std::memory_order_acquire);
    if (!next) return false;
    // The last records of c were published before next was: read filled once more.
    if (c->taken < c->filled.load(std::memory_order_acquire)) continue;
    head_ = next;
    Retire(c);
    c = next;
  }
}

void LineBuffer::Pop() {
  head_->taken += kHeader + front_size_;
  taken_ += kHeader + front_size_;
}

void LineBuffer::Retire(Chunk* c) {
  if (c->capacity == kChunkBytes) {
    c->filled.store(0, std::memory_order_relaxed);
    c->next.store(nullptr, std::memory_order_relaxed);
    c->taken = 0;
    c = spare_.exchange(c, std::memory_order_acq_rel);
    if (!c) return;
  }
  FreeChunk(c);
}

}  // namespace vireon::utils
