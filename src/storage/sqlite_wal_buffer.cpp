#include "storage/sqlite_wal_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <utility>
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
// The log's bytes written since the kernel was last asked to start writing them out.
constexpr sqlite3_int64 kWriteOutBytes = sqlite3_int64{2} << 20;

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

struct DbFile;

// A log file: ours first (SQLite reads pMethods from a file's start), the default VFS's own in
// the same allocation after it.
struct LogFile {
  sqlite3_file file;
  sqlite3_file* real;
  // The database file of the same connection, whose write lock ends each write transaction;
  // until it is known nothing is kept.
  DbFile* db;
  const char* name;  // as SQLite opened it: unchanged until the file is closed
  std::vector<char>* kept;  // the writes gathered, for the bytes from kept_at on
  sqlite3_int64 kept_at;
  sqlite3_int64 commit_page_at;  // where the page of the commit frame last written begins
  sqlite3_int64 read_at;         // where the last read began, until the next write
  // The file mapped for reading (nullptr: read by the default VFS), the default VFS's
  // descriptor of it, and how many of its bytes are known to be in the file (both set only
  // with the mapping); reads within those bytes are copied from the mapping.
  const char* map;
  int fd;
  sqlite3_int64 known;
  sqlite3_int64 written_out;  // the write-out was started for the bytes before this (with fd)
};

// A database file: the default VFS's own after ours, as for the log, each call passed on; its
// connection's log is found at the first use of the shared index after the log was opened.
struct DbFile {
  sqlite3_file file;
  sqlite3_file* real;
  const char* name;  // as SQLite opened it: unchanged until the file is closed
  LogFile* log;
};

LogFile* LogFileOf(sqlite3_file* f) { return reinterpret_cast<LogFile*>(f); }
DbFile* DbFileOf(sqlite3_file* f) { return reinterpret_cast<DbFile*>(f); }

// The logs not yet paired with their database file, with the thread that opened each. SQLite
// opens a connection's log on the connection's thread and maps the shared index through the
// database file right after, before any write: the first use of the index on that thread pairs
// the two.
std::mutex unpaired_mu;
std::vector<std::pair<std::thread::id, LogFile*>> unpaired;  // under unpaired_mu
std::atomic<int> unpaired_count{0};

void Unpaired(LogFile* l) {
  std::lock_guard lk(unpaired_mu);
  unpaired.emplace_back(std::this_thread::get_id(), l);
  unpaired_count.store(static_cast<int>(unpaired.size()), std::memory_order_relaxed);
}

void Forget(LogFile* l) {
  std::lock_guard lk(unpaired_mu);
  std::erase_if(unpaired, [&](const auto& u) { return u.second == l; });
  unpaired_count.store(static_cast<int>(unpaired.size()), std::memory_order_relaxed);
}

const sqlite3_io_methods& RealMethods(LogFile* l) { return *l->real->pMethods; }

void Wrote(LogFile* l, sqlite3_int64 end) { l->known = std::max(l->known, end); }

// Every checkpoint syncs the log before it copies the frames into the database: for a busy
// standard engine some 30 MB a cycle, which that sync wrote out in one burst of some 40 ms, and
// the requests around it waited on the disk's burst (the p99 at one connection 7-13 ms). Asked
// to start as the bytes gather, every few MiB, the kernel spreads the same writes over the cycle
// and the sync finds little left. Only a start: nothing waits for the writes here.
void StartWriteOut(LogFile* l, sqlite3_int64 end) {
  if (l->fd < 0) return;
  if (end < l->written_out) l->written_out = 0;  // the log started over
  if (end - l->written_out < kWriteOutBytes) return;
  (void)sync_file_range(l->fd, l->written_out, end - l->written_out, SYNC_FILE_RANGE_WRITE);
  l->written_out = end;
}

int LogFlush(LogFile* l) {
  if (l->kept->empty()) return SQLITE_OK;
  const auto size = static_cast<sqlite3_int64>(l->kept->size());
  const int rc = RealMethods(l).xWrite(l->real, l->kept->data(), static_cast<int>(size), l->kept_at);
  if (rc == SQLITE_OK) {
    Wrote(l, l->kept_at + size);
    StartWriteOut(l, l->kept_at + size);
  }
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
  const bool follows = !kept.empty() && at == l->kept_at + static_cast<sqlite3_int64>(kept.size());
  const auto* bytes = static_cast<const unsigned char*>(data);
  // The page of the commit frame whose header came last: it ends the transaction, whose frames go
  // down with it.
  const bool ends_commit = at == l->commit_page_at;
  // A transaction that wrote some of its pages twice has the checksums of its frames written
  // again at its commit, each frame read and then its header written alone, the commit frame's
  // last: as it comes, so that a failure fails the commit as it would without this layer.
  const bool rewrite = amount == kFrameHeaderBytes && at == l->read_at;
  l->read_at = -1;
  l->commit_page_at = -1;
  // A frame header's second word is the database's size in pages after a commit, else 0.
  if (amount == kFrameHeaderBytes && at >= kLogHeaderBytes &&
      (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0) {
    l->commit_page_at = at + amount;
  }
  if (!kept.empty() && (!follows || kept.size() + size > kMaxKept)) {
    if (int rc = LogFlush(l); rc != SQLITE_OK) return rc;
  }
  // The log's own header, a write larger than one call takes, a header written again, or one of a
  // log whose connection's write lock is not known: as it comes (nothing is kept before it now).
  if (at < kLogHeaderBytes || size > kMaxKept || rewrite || !l->db) {
    const int rc = RealMethods(l).xWrite(l->real, data, amount, at);
    if (rc == SQLITE_OK) Wrote(l, at + amount);
    return rc;
  }
  if (kept.empty()) l->kept_at = at;
  kept.insert(kept.end(), bytes, bytes + size);  // within the room reserved at the open
  if (ends_commit) return LogFlush(l);
  return SQLITE_OK;
}

int LogClose(sqlite3_file* f) {
  LogFile* l = LogFileOf(f);
  const int flushed = LogFlush(l);
  if (l->db) l->db->log = nullptr;
  l->db = nullptr;
  Forget(l);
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
    nullptr,  // xShmMap and the rest of versions 2 and 3
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

void Pair(DbFile* d) {
  if (d->log || !d->name || unpaired_count.load(std::memory_order_relaxed) == 0) return;
  const std::string_view db_name = d->name;
  std::lock_guard lk(unpaired_mu);
  const auto self = std::this_thread::get_id();
  auto it = std::find_if(unpaired.begin(), unpaired.end(), [&](const auto& u) {
    const std::string_view log_name = u.second->name ? u.second->name : "";
    return u.first == self && log_name.size() == db_name.size() + 4 &&
           log_name.starts_with(db_name) && log_name.ends_with("-wal");
  });
  if (it == unpaired.end()) return;
  d->log = it->second;
  it->second->db = d;
  unpaired.erase(it);
  unpaired_count.store(static_cast<int>(unpaired.size()), std::memory_order_relaxed);
}

const sqlite3_io_methods& RealMethods(DbFile* d) { return *d->real->pMethods; }

template <auto kMethod, class... A>
auto PassedOn(sqlite3_file* f, A... args) {
  DbFile* d = DbFileOf(f);
  return (RealMethods(d).*kMethod)(d->real, args...);
}

int DbClose(sqlite3_file* f) {
  DbFile* d = DbFileOf(f);
  if (d->log) d->log->db = nullptr;
  d->log = nullptr;
  return RealMethods(d).xClose(d->real);
}

int DbShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  DbFile* d = DbFileOf(f);
  Pair(d);
  return RealMethods(d).xShmMap(d->real, region, size, extend, out);
}

// The write lock given up ends the connection's write transaction. A commit's frames went down
// with its commit frame; what the log may still keep is a rolled-back transaction's frames past
// the log's end. They go down now, while no other writer can be there: kept longer, they went
// down at the connection's next use of its log, over another connection's commits. (Nothing of
// a commit is left for this write, whose error SQLite does not hear.)
int DbShmLock(sqlite3_file* f, int offset, int n, int flags) {
  DbFile* d = DbFileOf(f);
  Pair(d);
  constexpr int kWriteLock = 0;  // the first of the shared index's locks
  if (d->log && offset == kWriteLock && n >= 1 &&
      flags == (SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE)) {
    (void)LogFlush(d->log);
  }
  return RealMethods(d).xShmLock(d->real, offset, n, flags);
}

// As the default VFS's own methods, of its version (3: the shared index and memory mapping).
sqlite3_io_methods db_methods{};

// Opens the default VFS's file in the room after ours (a LogFile or a DbFile); on failure
// nothing is left open.
template <class File>
int OpenBehind(File* ours, const char* name, int flags, int* out_flags) {
  ours->file.pMethods = nullptr;
  ours->real = reinterpret_cast<sqlite3_file*>(ours + 1);
  ours->real->pMethods = nullptr;
  const int rc = base->xOpen(base, name, ours->real, flags, out_flags);
  if (rc != SQLITE_OK && ours->real->pMethods) ours->real->pMethods->xClose(ours->real);
  return rc;
}

int OpenDb(const char* name, sqlite3_file* f, int flags, int* out_flags) {
  DbFile* d = DbFileOf(f);
  d->name = name;
  d->log = nullptr;
  if (const int rc = OpenBehind(d, name, flags, out_flags); rc != SQLITE_OK) return rc;
  // Made once, from the first database file's methods: the default VFS's are the same for all.
  static std::once_flag once;
  std::call_once(once, [&] {
    const sqlite3_io_methods& m = *d->real->pMethods;
    db_methods = m;
    db_methods.xClose = DbClose;
    db_methods.xRead = PassedOn<&sqlite3_io_methods::xRead, void*, int, sqlite3_int64>;
    db_methods.xWrite = PassedOn<&sqlite3_io_methods::xWrite, const void*, int, sqlite3_int64>;
    db_methods.xTruncate = PassedOn<&sqlite3_io_methods::xTruncate, sqlite3_int64>;
    db_methods.xSync = PassedOn<&sqlite3_io_methods::xSync, int>;
    db_methods.xFileSize = PassedOn<&sqlite3_io_methods::xFileSize, sqlite3_int64*>;
    db_methods.xLock = PassedOn<&sqlite3_io_methods::xLock, int>;
    db_methods.xUnlock = PassedOn<&sqlite3_io_methods::xUnlock, int>;
    db_methods.xCheckReservedLock = PassedOn<&sqlite3_io_methods::xCheckReservedLock, int*>;
    db_methods.xFileControl = PassedOn<&sqlite3_io_methods::xFileControl, int, void*>;
    db_methods.xSectorSize = PassedOn<&sqlite3_io_methods::xSectorSize>;
    db_methods.xDeviceCharacteristics = PassedOn<&sqlite3_io_methods::xDeviceCharacteristics>;
    if (m.iVersion >= 2) {
      db_methods.xShmMap = DbShmMap;
      db_methods.xShmLock = DbShmLock;
      db_methods.xShmBarrier = PassedOn<&sqlite3_io_methods::xShmBarrier>;
      db_methods.xShmUnmap = PassedOn<&sqlite3_io_methods::xShmUnmap, int>;
    }
    if (m.iVersion >= 3) {
      db_methods.xFetch = PassedOn<&sqlite3_io_methods::xFetch, sqlite3_int64, int, void**>;
      db_methods.xUnfetch = PassedOn<&sqlite3_io_methods::xUnfetch, sqlite3_int64, void*>;
    }
  });
  d->file.pMethods = &db_methods;
  return SQLITE_OK;
}

int LayerOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  if (flags & SQLITE_OPEN_MAIN_DB) return OpenDb(name, f, flags, out_flags);
  if ((flags & SQLITE_OPEN_WAL) == 0) return base->xOpen(base, name, f, flags, out_flags);
  LogFile* l = LogFileOf(f);
  l->db = nullptr;
  l->name = name;
  l->kept = nullptr;
  l->kept_at = 0;
  l->commit_page_at = -1;
  l->read_at = -1;
  l->map = nullptr;
  l->fd = -1;
  l->known = 0;
  l->written_out = 0;
  last_open_fd = -1;
  if (const int rc = OpenBehind(l, name, flags, out_flags); rc != SQLITE_OK) return rc;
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
  Unpaired(l);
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
    layer.szOsFile = static_cast<int>(std::max(sizeof(LogFile), sizeof(DbFile))) + base->szOsFile;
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
