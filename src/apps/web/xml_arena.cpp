/*
 * Routes libxml2's memory calls to a bump allocator bound to the calling thread. Malloc and Strdup
 * take their blocks from t_arena while it is allocating, and from the heap otherwise. A block
 * carries no mark of its origin, so Free and Realloc look its address up in the thread's chain of
 * arenas. Arenas nest through previous_ and must be destroyed newest first, on the thread that
 * built them, because the destructor puts previous_ back.
 */
#include "apps/web/xml_arena.h"

#include <libxml/xmlerror.h>
#include <libxml/xmlmemory.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vireon::apps::web {
namespace {

constexpr size_t kHeader = sizeof(size_t);  // the block's size, just before it
constexpr size_t kMaxChunk = 1 << 20;

// A block and its header; blocks are 16-byte aligned as malloc's, so each header lands at 8
// modulo 16.
size_t Footprint(size_t n) { return (n + kHeader + 15) & ~size_t{15}; }
size_t& SizeOf(void* p) { return *reinterpret_cast<size_t*>(static_cast<std::byte*>(p) - kHeader); }

thread_local XmlArena* t_arena = nullptr;

XmlArena* OwnerOf(const void* p) {
  for (XmlArena* a = t_arena; a; a = a->previous()) {
    if (a->Owns(p)) return a;
  }
  return nullptr;
}

void Free(void* p) {
  if (!p || (t_arena && OwnerOf(p))) return;
  std::free(p);
}

void* Malloc(size_t n) {
  if (t_arena && t_arena->allocating()) return t_arena->Allocate(n);
  return std::malloc(n);
}

void* Realloc(void* p, size_t n) {
  if (p && t_arena) {
    if (XmlArena* owner = OwnerOf(p)) {
      if (owner == t_arena && owner->allocating()) return owner->Reallocate(p, n);
      // A block of an outer or stopped arena moves to wherever Malloc now allocates. Growing 16
      // bytes to 40 copies 16, shrinking 40 to 16 also copies 16.
      void* q = Malloc(n);
      if (q) std::memcpy(q, p, std::min(SizeOf(p), n));
      return q;
    }
  }
  return std::realloc(p, n);  // a heap block stays on the heap
}

char* Strdup(const char* s) {
  if (t_arena && t_arena->allocating()) {
    size_t n = std::strlen(s) + 1;
    void* q = t_arena->Allocate(n);
    return q ? static_cast<char*>(std::memcpy(q, s, n)) : nullptr;
  }
  return ::strdup(s);
}

}  // namespace

void XmlArena::Install() { xmlMemSetup(Free, Malloc, Realloc, Strdup); }

XmlArena::XmlArena() : previous_(t_arena) { t_arena = this; }

XmlArena::~XmlArena() {
  // Must run while t_arena still names this arena: Free then finds the error's texts in its chunks
  // and skips them instead of passing them to std::free.
  xmlResetLastError();
  t_arena = previous_;
}

void* XmlArena::Allocate(size_t n) {
  // With the header, 24 bytes need 32 and 25 bytes need 48.
  size_t need = Footprint(n);
  if (static_cast<size_t>(end_ - next_) < need) {
    // At the first step of 64 KiB this means a footprint above 16 KiB. next_, end_ and last_ keep
    // their values, so small blocks go on filling the current chunk.
    bool alone = need > next_chunk_ / 4;  // a large block gets a chunk of its own
    size_t size = alone ? need + kHeader : std::max(next_chunk_, need + kHeader);
    std::unique_ptr<std::byte[]> data(new (std::nothrow) std::byte[size]);
    if (!data) return nullptr;
    std::byte* start = data.get() + kHeader;
    chunks_.push_back({std::move(data), size});
    if (alone) {
      void* p = start + kHeader;
      SizeOf(p) = n;
      return p;
    }
    next_ = start;
    end_ = chunks_.back().data.get() + size;
    next_chunk_ = std::min(next_chunk_ * 2, kMaxChunk);
  }
  void* p = next_ + kHeader;
  SizeOf(p) = n;
  next_ += need;
  last_ = static_cast<std::byte*>(p);
  return p;
}

void* XmlArena::Reallocate(void* p, size_t n) {
  size_t old = SizeOf(p);
  if (p == last_ && static_cast<size_t>(end_ - (last_ - kHeader)) >= Footprint(n)) {
    next_ = last_ - kHeader + Footprint(n);  // the newest block grows or shrinks where it is
    SizeOf(p) = n;
    return p;
  }
  if (n <= old) {
    SizeOf(p) = n;
    return p;
  }
  void* q = Allocate(n);
  if (q) std::memcpy(q, p, old);
  return q;
}

bool XmlArena::Owns(const void* p) const {
  auto* b = static_cast<const std::byte*>(p);
  for (auto c = chunks_.rbegin(); c != chunks_.rend(); ++c) {
    if (b >= c->data.get() && b < c->data.get() + c->size) return true;
  }
  return false;
}

}  // namespace vireon::apps::web
