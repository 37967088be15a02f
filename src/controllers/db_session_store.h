#pragma once
// Sessions in the database (table "web_session"), for a cluster on MySQL without Redis. The
// table "session" of the user store is a declared one that nothing reads or writes. Here and
// not in http, which knows no database: the server takes any SessionStore.

#include <cstdint>
#include <functional>

#include "http/session.h"

namespace vireon::storage {
class Database;
}

namespace vireon::controllers {

class DatabaseSessionStore : public http::SessionStore {
 public:
  // Creates the table when missing. The database must outlive the store.
  static Result<std::unique_ptr<DatabaseSessionStore>> Open(storage::Database* db, int64_t lifetime_seconds,
                                                            std::function<int64_t()> now_seconds = {});
  Result<std::optional<http::SessionData>> Load(const std::string& sid) override;
  Status Save(const std::string& sid, const http::SessionData& data) override;
  Status Destroy(const std::string& sid) override;

 private:
  DatabaseSessionStore(storage::Database* db, int64_t lifetime, std::function<int64_t()> now)
      : db_(db), lifetime_(lifetime), now_(std::move(now)) {}
  storage::Database* db_;
  int64_t lifetime_;
  std::function<int64_t()> now_;
};

}  // namespace vireon::controllers
