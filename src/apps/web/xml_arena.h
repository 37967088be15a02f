// A region for libxml2's allocations while one thread parses a page: a parse of a large page
// makes hundreds of thousands of small allocations, and freeing its tree node by node costs
// about as much again. With a region, allocating is a pointer bump and the tree goes at once.

#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace vireon::apps::web {

class XmlArena {
 public:
  // Installs the region's allocator as libxml2's; before any thread uses libxml2. Outside a
  // region (other threads, other callers) it hands every call to malloc, free and realloc.
  static void Install();

  // From now on libxml2's allocations on this thread come from the region.
  XmlArena();
  // Resets the thread's last libxml2 error (its texts may live here), then frees the region.
  ~XmlArena();
  XmlArena(const XmlArena&) = delete;
  XmlArena& operator=(const XmlArena&) = delete;

  // Later allocations come from the heap again (work whose garbage the region would keep:
  // XPath evaluation); the region's blocks stay valid and freeing them does nothing.
  void Stop() { allocating_ = false; }

  void* Allocate(size_t n);
  void* Reallocate(void* p, size_t n);
  bool Owns(const void* p) const;
  bool allocating() const { return allocating_; }
  XmlArena* previous() const { return previous_; }

 private:
  struct Chunk {
    std::unique_ptr<std::byte[]> data;
    size_t size;
  };
  std::vector<Chunk> chunks_;
  std::byte* next_ = nullptr;  // free space of the newest chunk
  std::byte* end_ = nullptr;
  std::byte* last_ = nullptr;  // the last block handed out, which may grow in place
  size_t next_chunk_ = 64 << 10;
  bool allocating_ = true;
  XmlArena* previous_;
};

}  // namespace vireon::apps::web
