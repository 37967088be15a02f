/*
 * Keeps per-visitor key/value data between requests, found by an id held in a cookie.
 * SessionManager::Start turns the cookie into a Session by loading from a store; handlers change
 * the Session in memory, and Finish saves it and sets or expires the cookie, so Finish must run
 * while response headers can still be added. Two stores share one contract: an absent or expired
 * session is an empty optional, while a failing store is an error. Both slide the expiry on Load,
 * one through the file's modification time, the other through Redis EXPIRE.
 */
#include "http/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "utils/crypto.h"
#include "utils/json.h"
#include "utils/redis_pool.h"

namespace vireon::http {

namespace {

int64_t SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

FileSessionStore::FileSessionStore(std::string folder, int64_t lifetime_seconds,
                                   std::function<int64_t()> now_seconds)
    : folder_(std::move(folder)), lifetime_(lifetime_seconds), now_(std::move(now_seconds)) {
  // An empty function falls back to the system clock; a caller's own clock decides both expiry and
  // file times.
  if (!now_) now_ = SystemSeconds;
}

// An id starting "ab" lands in folder/a/b/. The id must not be empty, since substr(1, 1) would
// throw, so callers check ValidId first.
std::string FileSessionStore::PathOf(const std::string& sid) const {
  // Spread over sub-folders so that no folder grows without bound.
  return folder_ + "/" + sid.substr(0, 1) + "/" + sid.substr(1, 1) + "/" + sid;
}

Result<std::optional<SessionData>> FileSessionStore::Load(const std::string& sid) {
  if (!SessionManager::ValidId(sid)) return std::optional<SessionData>();
  std::string path = PathOf(sid);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<SessionData>();
  int64_t now = now_();
  // The last second still counts: with a lifetime of 1800 and a file touched at 1000, the session
  // loads at 2800 and is removed at 2801.
  if (st.st_mtime + lifetime_ < now) {
    std::remove(path.c_str());
    return std::optional<SessionData>();
  }
  // Read with plain calls: every signed-in request comes here, and a stream costs more than
  // the file's few bytes.
  std::string text;
  if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    // To its end, whatever size stat saw (a save may have replaced the file since).
    text.resize(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 256);
    size_t got = 0;
    for (;;) {
      // A full buffer must grow before the next read: a read of zero bytes returns 0 and would
      // pass for the end of the file. The 256 spare bytes usually avoid this, as a 300-byte file
      // gets a 556-byte buffer.
      if (got == text.size()) text.resize(text.size() * 2);
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    text.resize(got);
  }
  SessionData data;
  if (Status s = json::Unmarshal(text, &data); !s.ok()) {
    return Status::Error("session " + sid.substr(0, 6) + "…: " + s.message());
  }
  // The expiry slides with every use; the time kept has whole seconds, so a file already
  // touched this second needs no write.
  if (st.st_mtime != static_cast<time_t>(now)) {
    struct utimbuf times {static_cast<time_t>(now), static_cast<time_t>(now)};
    ::utime(path.c_str(), &times);
  }
  return std::optional<SessionData>(std::move(data));
}

Status FileSessionStore::Save(const std::string& sid, const SessionData& data) {
  if (!SessionManager::ValidId(sid)) return Status::Error("invalid session id");
  std::string path = PathOf(sid);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return Status::Error("session folder: " + ec.message());
  // Written whole under a name of this save alone, then renamed over the old file: a write
  // that fails (a full disk) leaves the old session as it was and is an error.
  static std::atomic<uint64_t> saves{0};
  // The process id separates processes and the counter separates threads. The name stays in the
  // target's folder, so the rename never crosses file systems.
  std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(++saves);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Error("session file cannot be written: " + std::generic_category().message(errno));
  const std::string text = json::Dump(data);
  int error = 0;
  for (size_t done = 0; done < text.size() && error == 0;) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it is turned into EIO; otherwise the loop would not
    // end.
    if (n <= 0) error = n < 0 ? errno : EIO;
    else done += static_cast<size_t>(n);
  }
  // Close can report a delayed write failure, so it is checked before the rename; an earlier error
  // is kept.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && std::rename(tmp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(tmp.c_str());
    return Status::Error("session file cannot be written: " + std::generic_category().message(error));
  }
  // Stamped from now_, because Load compares the modification time with that same clock.
  int64_t now = now_();
  struct utimbuf times {static_cast<time_t>(now), static_cast<time_t>(now)};
  ::utime(path.c_str(), &times);
  return {};
}

// A malformed id, or one without a file, counts as already destroyed.
Status FileSessionStore::Destroy(const std::string& sid) {
  if (SessionManager::ValidId(sid)) std::remove(PathOf(sid).c_str());
  return {};
}

namespace {

std::string RedisKey(const std::string& sid) { return "vireon_session#" + sid; }

Result<utils::RedisHandle> BorrowRedis() {
  auto pool = utils::RdsPool();
  if (!pool) return Status::Error("session store: redis not available");
  utils::RedisHandle h = pool->Borrow();
  if (!h.ok()) return Status::Error("session store: " + h.status().message());
  return h;
}

}  // namespace

Result<std::optional<SessionData>> RedisSessionStore::Load(const std::string& sid) {
  if (!SessionManager::ValidId(sid)) return std::optional<SessionData>();
  // The fallback serves only when there is no pool at all. A pool that cannot lend a connection
  // gives an error instead, so sessions don't move between stores during an outage.
  if (!utils::RdsPool() && fallback_) return fallback_->Load(sid);
  auto h = BorrowRedis();
  if (!h.ok()) return h.status();
  std::string key = RedisKey(sid);
  auto r = h->Command({"GET", key});
  if (!r.ok()) return r.status();
  if (r->IsNil()) return std::optional<SessionData>();
  SessionData data;
  if (Status s = json::Unmarshal(r->str, &data); !s.ok()) return Status::Error("session: " + s.message());
  std::string ttl = std::to_string(lifetime_);
  if (auto e = h->Command({"EXPIRE", key, ttl}); !e.ok()) return e.status();  // the expiry slides
  return std::optional<SessionData>(std::move(data));
}

Status RedisSessionStore::Save(const std::string& sid, const SessionData& data) {
  if (!utils::RdsPool() && fallback_) return fallback_->Save(sid, data);
  auto h = BorrowRedis();
  if (!h.ok()) return h.status();
  std::string ttl = std::to_string(lifetime_);
  // Value and expiry go in one command, so a key can't be left behind without an expiry.
  auto r = h->Command({"SET", RedisKey(sid), json::Dump(data), "EX", ttl});
  return r.ok() ? Status() : r.status();
}

Status RedisSessionStore::Destroy(const std::string& sid) {
  if (!utils::RdsPool() && fallback_) return fallback_->Destroy(sid);
  auto h = BorrowRedis();
  if (!h.ok()) return h.status();
  auto r = h->Command({"DEL", RedisKey(sid)});
  return r.ok() ? Status() : r.status();
}

std::optional<std::string> Session::Get(const std::string& key) const {
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return it->second;
}

void Session::Set(const std::string& key, std::string value) {
  data_[key] = std::move(value);
  dirty_ = true;
}

// Deleting an absent key leaves the session unchanged and causes no write.
void Session::Delete(const std::string& key) {
  if (data_.erase(key) > 0) dirty_ = true;
}

// Moves the data to a new id. The first stored id is remembered for removal: renewing A to B and
// then to C before a save retires A alone, as B never reached the store. Without data nothing is
// dirty, so no empty session gets stored.
void Session::Renew() {
  if (!fresh_ && retired_.empty()) retired_ = sid_;
  sid_ = NewId();
  fresh_ = true;
  dirty_ = !data_.empty();
}

void Session::Destroy() {
  // Cleared before Renew, which derives dirty_ from what is left.
  data_.clear();
  Renew();
}

// 16 random bytes become 32 hex digits, the length ValidId requires.
std::string Session::NewId() {
  std::string bytes(16, '\0');
  utils::RandomBytes(bytes.data(), bytes.size());
  return utils::HexEncode(bytes);
}

Status Session::Save() {
  if (!dirty_ && retired_.empty()) return {};
  if (store_ == nullptr) return Status::Error("session store unavailable");
  // The new id is stored before the old one is destroyed, so a failed save leaves the old session
  // in place. Clearing dirty_ here means a retry after a failed Destroy repeats only that step.
  if (dirty_) {
    if (Status s = store_->Save(id(), data_); !s.ok()) return s;
    dirty_ = false;
  }
  if (!retired_.empty()) {
    if (Status s = store_->Destroy(retired_); !s.ok()) return s;
    retired_.clear();
  }
  return {};
}

SessionManager::SessionManager(std::unique_ptr<SessionStore> store, SessionOptions options)
    : store_(std::move(store)), options_(std::move(options)) {}

bool SessionManager::ValidId(const std::string& sid) {
  if (sid.size() != 32) return false;
  for (char c : sid) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A store failure is returned rather than treated as a missing session. An unknown id from the
// cookie is not adopted; the session starts fresh without it. The Session borrows the store's
// pointer, so the manager must outlive it.
Result<Session> SessionManager::Start(Context& ctx) {
  std::string sid = ctx.request.Cookie(options_.cookie_name);
  if (ValidId(sid)) {
    auto loaded = store_->Load(sid);
    if (!loaded.ok()) return loaded.status();
    if (loaded->has_value()) return Session(store_.get(), sid, std::move(**loaded), false);
  }
  return Session(store_.get(), "", {}, true);
}

Status SessionManager::Finish(Context& ctx, Session& session) {
  if (!session.dirty() && !session.retiring()) return {};
  // Both flags are read before Save, which clears dirty_ and retired_. A session saved under its
  // existing id needs no new cookie.
  bool cookie = session.fresh() && session.dirty();
  bool ended = !session.dirty();  // retired and nothing to store under a new id
  if (Status s = session.Save(); !s.ok()) return s;
  const char* secure = options_.secure ? "; Secure" : "";
  if (cookie) {
    ctx.response.AddHeader("Set-Cookie", options_.cookie_name + "=" + session.id() +
                                             "; Path=/; HttpOnly; SameSite=Lax" + secure);
  } else if (ended) {
    // Max-Age=0 makes the browser drop the cookie whose session was just destroyed.
    ctx.response.AddHeader("Set-Cookie",
                           options_.cookie_name + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax" + secure);
  }
  return {};
}

}  // namespace vireon::http
