#pragma once
// Server-side sessions: a record of text values per browser, found through a cookie, whose
// data expire a fixed time after the last use. The store is chosen at start (files, Redis
// or the database); stores are thread-safe.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "http/context.h"
#include "utils/status.h"

namespace vireon::http {

using SessionData = std::map<std::string, std::string>;

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // The data of a live session (and its expiry pushed back), or nullopt.
  virtual Result<std::optional<SessionData>> Load(const std::string& sid) = 0;
  virtual Status Save(const std::string& sid, const SessionData& data) = 0;
  virtual Status Destroy(const std::string& sid) = 0;
};

// One file per session under a folder; a file unused for longer than the lifetime is dead.
class FileSessionStore : public SessionStore {
 public:
  // now_seconds: the clock, injectable for tests.
  FileSessionStore(std::string folder, int64_t lifetime_seconds,
                   std::function<int64_t()> now_seconds = {});
  Result<std::optional<SessionData>> Load(const std::string& sid) override;
  Status Save(const std::string& sid, const SessionData& data) override;
  Status Destroy(const std::string& sid) override;

 private:
  std::string PathOf(const std::string& sid) const;
  std::string folder_;
  int64_t lifetime_;
  std::function<int64_t()> now_;
};

// Sessions in Redis, one key per session with the lifetime as its expiry, so every process of
// a cluster sees them. The pool is asked for on each call: when the process runs without Redis
// (never configured, or unreachable from the start) the fallback store serves.
class RedisSessionStore : public SessionStore {
 public:
  RedisSessionStore(int64_t lifetime_seconds, std::unique_ptr<SessionStore> fallback = nullptr)
      : lifetime_(lifetime_seconds), fallback_(std::move(fallback)) {}
  Result<std::optional<SessionData>> Load(const std::string& sid) override;
  Status Save(const std::string& sid, const SessionData& data) override;
  Status Destroy(const std::string& sid) override;

 private:
  int64_t lifetime_;
  std::unique_ptr<SessionStore> fallback_;
};

// A session of one request. Changes are written back by Save.
class Session {
 public:
  Session(SessionStore* store, std::string sid, SessionData data, bool fresh)
      : store_(store), sid_(std::move(sid)), data_(std::move(data)), fresh_(fresh) {}

  std::optional<std::string> Get(const std::string& key) const;
  void Set(const std::string& key, std::string value);
  void Delete(const std::string& key);
  // A new id for the same data, the old one removed from the store at Save: at sign-in, so
  // that an id planted in the browser before never becomes a signed-in session.
  void Renew();
  // Ends the session: its data and its id, which Save removes from the store (sign-out).
  void Destroy();
  // A new session's id is drawn when first asked for: most requests without a session never
  // store one (the open paths), and the random bytes cost more than their whole gate.
  const std::string& id() const {
    if (sid_.empty()) sid_ = NewId();
    return sid_;
  }
  bool fresh() const { return fresh_; }
  bool dirty() const { return dirty_; }
  // An id of this request's session (the one it came with) is to be removed from the store.
  bool retiring() const { return !retired_.empty(); }
  Status Save();

  // 32 random lowercase hex digits.
  static std::string NewId();

 private:
  SessionStore* store_;
  mutable std::string sid_;  // "" until id() draws one
  SessionData data_;
  bool fresh_;
  bool dirty_ = false;
  std::string retired_;  // the stored id that Save removes
};

struct SessionOptions {
  std::string cookie_name = "vireon_uid";
  int64_t lifetime_seconds = 86400;
  // The cookie goes over https only (a PublicHost of https).
  bool secure = false;
};

class SessionManager {
 public:
  SessionManager(std::unique_ptr<SessionStore> store, SessionOptions options = {});

  // The request's session; a new, empty one when the request carries none that is alive.
  Result<Session> Start(Context& ctx);
  // Writes a changed session back; a new session that holds data gets its cookie, an ended
  // one a cookie that expires at once.
  Status Finish(Context& ctx, Session& session);

  // True for the texts that session ids are made of (32 lowercase hex digits).
  static bool ValidId(const std::string& sid);

 private:
  std::unique_ptr<SessionStore> store_;
  SessionOptions options_;
};

}  // namespace vireon::http
