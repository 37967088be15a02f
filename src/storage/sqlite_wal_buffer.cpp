#include "storage/sqlite_wal_buffer.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

// As SOCI includes it (a batch of this area may hold both).
namespace sqlite_api {
#include <sqlite3.h>
}

namespace vireon::storage {
namespace {

using sqlite_api::sqlite3_file;
using sqlite_api::sqlite3_int64;
using sqlite_api::sqlite3_io_methods;
using sqlite_api::sqlite3_syscall_ptr;
using sqlite_api::sqlite3_vfs;

// The unix VFS writes at most 128 KiB - 1 bytes in one call (it masks the length to 17 bits).
constexpr size_t kMaxKept = (size_t{1} << 17) - 1;
constexpr int kFrameHeaderBytes = 24;
constexpr sqlite3_int64 kLogHeaderBytes = 32;  // the log's own header; its frames follow

sqlite3_vfs* base = nullptr;  // the default VFS before ours
sqlite3_vfs layer{};

// The log's file as the process maps it for reading, one mapping per file however many
// connections read it: the bytes of a page are in memory once, and the process's resident size
// counts them once. Frames past this size are read by the default VFS.
constexpr sqlite3_int64 kMappedBytes = sqlite3_int64{512} << 20;
struct Mapping {
  dev_t dev;
  ino_t ino;
  const char* bytes;
  int users;
};
std::mutex mappings_mu;
std::vector<Mapping>* mappings = nullptr;  // made once, never freed (files close at exit)

const char* MapShared(int fd, const struct stat& st) {
  std::lock_guard lk(mappings_mu);
  if (!mappings) mappings = new std::vector<Mapping>();
  for (Mapping& m : *mappings) {
    if (m.dev == st.st_dev && m.ino == st.st_ino) return ++m.users, m.bytes;
  }
  void* p = mmap(nullptr, static_cast<size_t>(kMappedBytes), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  mappings->push_back({st.st_dev, st.st_ino, static_cast<const char*>(p), 1});
  return static_cast<const char*>(p);
}

void Unmap(const char* bytes) {
  std::lock_guard lk(mappings_mu);
  auto it = std::find_if(mappings->begin(), mappings->end(),
                         [&](const Mapping& m) { return m.bytes == bytes; });
  if (it == mappings->end() || --it->users > 0) return;
  munmap(const_cast<char*>(it->bytes), static_cast<size_t>(kMappedBytes));
  mappings->erase(it);
}

// The descriptor the default VFS's last open on this thread returned: its opens go through
// its system-call table, where ours stands in for open.
using OpenCall = int (*)(const char*, int, int);
OpenCall real_open = nullptr;
thread_local int last_open_fd = -1;
int RecordingOpen(const char* path, int flags, int mode) {
  const int fd = real_open(path, flags, mode);
  last_open_fd = fd;
  return fd;
}

// A log file: ours first (SQLite reads pMethods from a file's start), the default VFS's own in
// the same allocation after it.
struct LogFile {
  sqlite3_file file;
  sqlite3_file* real;
  std::vector<char>* kept;  // the writes gathered, for the bytes from kept_at on
  sqlite3_int64 kept_at;
  bool commit_open;  // the last write kept was the header of a commit frame
  sqlite3_int64 read_at;  // where the last call read, when it was a read (else -1)
  // The file mapped for reading (nullptr: read by the default VFS), the default VFS's
  // descriptor of it, and how many of its bytes are known to be in the file (both set only
  // with the mapping); reads within those bytes are copied from the mapping.
  const char* map;
  int fd;
  sqlite3_int64 known;
};

LogFile* LogFileOf(sqlite3_file* f) { return reinterpret_cast<LogFile*>(f); }
const sqlite3_io_methods& RealMethods(LogFile* l) { return *l->real->pMethods; }

void Wrote(LogFile* l, sqlite3_int64 end) { l->known = std::max(l->known, end); }

int LogFlush(LogFile* l) {
  l->commit_open = false;
  if (l->kept->empty()) return SQLITE_OK;
  const auto size = static_cast<sqlite3_int64>(l->kept->size());
  const int rc = RealMethods(l).xWrite(l->real, l->kept->data(), static_cast<int>(size), l->kept_at);
  if (rc == SQLITE_OK) Wrote(l, l->kept_at + size);
  l->kept->clear();
  return rc;
}

// SQLite reads only frames it has seen committed (or its own transaction's), which lie within
// the file, and learns the file's size before it reads anything else; a read past what this
// file object knows to be there asks the file first, and one past its end is the default
// VFS's (a short read).
int LogRead(sqlite3_file* f, void* out, int amount, sqlite3_int64 at) {
  LogFile* l = LogFileOf(f);
  if (int rc = LogFlush(l); rc != SQLITE_OK) return rc;
  l->read_at = at;
  const sqlite3_int64 end = at + amount;
  if (l->map && at >= 0 && amount >= 0 && end <= kMappedBytes) {
    struct stat st;
    if (end > l->known && fstat(l->fd, &st) == 0) l->known = st.st_size;
    if (end <= l->known) {
      std::memcpy(out, l->map + at, static_cast<size_t>(amount));
      return SQLITE_OK;
    }
  }
  return RealMethods(l).xRead(l->real, out, amount, at);
}

int LogTruncate(sqlite3_file* f, sqlite3_int64 size) {
  LogFile* l = LogFileOf(f);
  if (int rc = LogFlush(l); rc != SQLITE_OK) return rc;
  const int rc = RealMethods(l).xTruncate(l->real, size);
  l->known = std::min(l->known, size);  // also when it failed halfway
  return rc;
}

int LogFileSize(sqlite3_file* f, sqlite3_int64* size) {
  LogFile* l = LogFileOf(f);
  if (int rc = LogFlush(l); rc != SQLITE_OK) return rc;
  const int rc = RealMethods(l).xFileSize(l->real, size);
  if (rc == SQLITE_OK) l->known = *size;
  return rc;
}

int LogWrite(sqlite3_file* f, const void* data, int amount, sqlite3_int64 at) {
  LogFile* l = LogFileOf(f);
  std::vector<char>& kept = *l->kept;
  const auto size = static_cast<size_t>(amount);
  // A write over the frame just read: a transaction that wrote some of its pages twice has the
  // checksums of its frames written again, each frame read and its header rewritten, the commit
  // frame's last, with no page after it. Kept, that header would wait for the file's next use:
  // a process that died meanwhile would find the commit frame's old checksum, and lose the
  // transaction.
  const bool rewrite = at == l->read_at;
  l->read_at = -1;
  const bool follows = !kept.empty() && at == l->kept_at + static_cast<sqlite3_int64>(kept.size());
  // Only the write right after a commit frame's header is its page (a flush below forgets it).
  const bool ends_commit = l->commit_open && follows;
  if (!kept.empty() && (!follows || kept.size() + size > kMaxKept)) {
    if (int rc = LogFlush(l); rc != SQLITE_OK) return rc;
  }
  // The log's own header, a header written again, or a write larger than one call takes: as it
  // comes (nothing is kept before it now).
  if (at < kLogHeaderBytes || rewrite || size > kMaxKept) {
    const int rc = RealMethods(l).xWrite(l->real, data, amount, at);
    if (rc == SQLITE_OK) Wrote(l, at + amount);
    return rc;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (kept.empty()) l->kept_at = at;
  kept.insert(kept.end(), bytes, bytes + size);  // within the room reserved at the open
  // The page after a commit frame's header ends the transaction: its frames go down now.
  if (ends_commit) return LogFlush(l);
  // A frame header's second word is the database's size in pages after a commit, else 0.
  if (amount == kFrameHeaderBytes && (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0) {
    l->commit_open = true;
  }
  return SQLITE_OK;
}

int LogClose(sqlite3_file* f) {
  LogFile* l = LogFileOf(f);
  const int flushed = LogFlush(l);
  delete l->kept;
  l->kept = nullptr;
  if (l->map) Unmap(l->map);
  l->map = nullptr;
  const int rc = RealMethods(l).xClose(l->real);
  return rc != SQLITE_OK ? rc : flushed;
}

// Any other use of the file: what is kept goes down first, then the default VFS's method.
template <auto kMethod, class... A>
int FlushedThen(sqlite3_file* f, A... args) {
  LogFile* l = LogFileOf(f);
  if (int rc = LogFlush(l); rc != SQLITE_OK) return rc;
  return (RealMethods(l).*kMethod)(l->real, args...);
}

int LogSectorSize(sqlite3_file* f) {
  LogFile* l = LogFileOf(f);
  return RealMethods(l).xSectorSize(l->real);
}

int LogDeviceCharacteristics(sqlite3_file* f) {
  LogFile* l = LogFileOf(f);
  return RealMethods(l).xDeviceCharacteristics(l->real);
}

// Version 1: SQLite maps and locks the shared index through the database's file, never the
// log's, and maps only the database.
const sqlite3_io_methods kLogMethods = {
    1,
    LogClose,
    LogRead,
    LogWrite,
    LogTruncate,
    FlushedThen<&sqlite3_io_methods::xSync, int>,
    LogFileSize,
    FlushedThen<&sqlite3_io_methods::xLock, int>,
    FlushedThen<&sqlite3_io_methods::xUnlock, int>,
    FlushedThen<&sqlite3_io_methods::xCheckReservedLock, int*>,
    FlushedThen<&sqlite3_io_methods::xFileControl, int, void*>,
    LogSectorSize,
    LogDeviceCharacteristics,
};

int LayerOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  if ((flags & SQLITE_OPEN_WAL) == 0) return base->xOpen(base, name, f, flags, out_flags);
  LogFile* l = LogFileOf(f);
  l->file.pMethods = nullptr;
  l->real = reinterpret_cast<sqlite3_file*>(l + 1);
  l->real->pMethods = nullptr;
  l->kept = nullptr;
  l->kept_at = 0;
  l->commit_open = false;
  l->read_at = -1;
  l->map = nullptr;
  l->fd = -1;
  l->known = 0;
  last_open_fd = -1;
  const int rc = base->xOpen(base, name, l->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (l->real->pMethods) l->real->pMethods->xClose(l->real);
    return rc;
  }
  // Its room reserved once, so that keeping a write never allocates.
  try {
    l->kept = new std::vector<char>();
    l->kept->reserve(kMaxKept);
  } catch (const std::bad_alloc&) {
    delete l->kept;
    l->kept = nullptr;
    l->real->pMethods->xClose(l->real);
    return SQLITE_NOMEM;
  }
  // Mapped only when the descriptor recorded is the named file's (else read as before).
  struct stat by_fd, by_name;
  const int fd = last_open_fd;
  if (real_open && name && fd >= 0 && fstat(fd, &by_fd) == 0 && stat(name, &by_name) == 0 &&
      by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino) {
    l->map = MapShared(fd, by_fd);
    if (l->map) {
      l->fd = fd;
      l->known = by_fd.st_size;
    }
  }
  l->file.pMethods = &kLogMethods;
  return SQLITE_OK;
}

// Everything but opening is the default VFS's, called with its own object.
int LayerDelete(sqlite3_vfs*, const char* name, int sync_dir) {
  return base->xDelete(base, name, sync_dir);
}
int LayerAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return base->xAccess(base, name, flags, out);
}
int LayerFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return base->xFullPathname(base, name, size, out);
}
void* LayerDlOpen(sqlite3_vfs*, const char* name) { return base->xDlOpen(base, name); }
void LayerDlError(sqlite3_vfs*, int size, char* out) { base->xDlError(base, size, out); }
void (*LayerDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return base->xDlSym(base, handle, symbol);
}
void LayerDlClose(sqlite3_vfs*, void* handle) { base->xDlClose(base, handle); }
int LayerRandomness(sqlite3_vfs*, int size, char* out) {
  return base->xRandomness(base, size, out);
}
int LayerSleep(sqlite3_vfs*, int micros) { return base->xSleep(base, micros); }
int LayerCurrentTime(sqlite3_vfs*, double* out) { return base->xCurrentTime(base, out); }
int LayerGetLastError(sqlite3_vfs*, int size, char* out) {
  return base->xGetLastError(base, size, out);
}
int LayerCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return base->xCurrentTimeInt64(base, out);
}
int LayerSetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return base->xSetSystemCall(base, name, call);
}
sqlite3_syscall_ptr LayerGetSystemCall(sqlite3_vfs*, const char* name) {
  return base->xGetSystemCall(base, name);
}
const char* LayerNextSystemCall(sqlite3_vfs*, const char* name) {
  return base->xNextSystemCall(base, name);
}

}  // namespace

void UseWalWriteBuffer() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sqlite_api::sqlite3_initialize() != SQLITE_OK) return;
    base = sqlite_api::sqlite3_vfs_find(nullptr);
    if (!base) return;
    layer.iVersion = base->iVersion;
    layer.szOsFile = static_cast<int>(sizeof(LogFile)) + base->szOsFile;
    layer.mxPathname = base->mxPathname;
    layer.zName = "vireon-wal-buffer";
    layer.xOpen = LayerOpen;
    layer.xDelete = LayerDelete;
    layer.xAccess = LayerAccess;
    layer.xFullPathname = LayerFullPathname;
    if (base->xDlOpen) {
      layer.xDlOpen = LayerDlOpen;
      layer.xDlError = LayerDlError;
      layer.xDlSym = LayerDlSym;
      layer.xDlClose = LayerDlClose;
    }
    layer.xRandomness = LayerRandomness;
    layer.xSleep = LayerSleep;
    layer.xCurrentTime = LayerCurrentTime;
    layer.xGetLastError = LayerGetLastError;
    if (base->iVersion >= 2 && base->xCurrentTimeInt64)
      layer.xCurrentTimeInt64 = LayerCurrentTimeInt64;
    if (base->iVersion >= 3) {
      if (base->xSetSystemCall) layer.xSetSystemCall = LayerSetSystemCall;
      if (base->xGetSystemCall) layer.xGetSystemCall = LayerGetSystemCall;
      if (base->xNextSystemCall) layer.xNextSystemCall = LayerNextSystemCall;
    }
    if (base->iVersion >= 3 && base->xGetSystemCall && base->xSetSystemCall) {
      real_open = reinterpret_cast<OpenCall>(base->xGetSystemCall(base, "open"));
      if (real_open &&
          base->xSetSystemCall(base, "open",
                               reinterpret_cast<sqlite3_syscall_ptr>(RecordingOpen)) != SQLITE_OK) {
        real_open = nullptr;
      }
    }
    sqlite_api::sqlite3_vfs_register(&layer, 1);
  });
}

}  // namespace vireon::storage
