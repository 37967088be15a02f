#pragma once
// The pool of one Database's connections (internal to the storage layer): idle connections
// kept for reuse up to max_idle, at most max_open lent out, none reused past max_lifetime.
// An SQLite pool's writes go through its SqliteWriter.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/database.h"
#include "storage/sqlite_writer.h"
#include "utils/status.h"

namespace soci {
class session;
}

namespace vireon::storage {

class Pool {
 public:
  Pool(Dialect dialect, std::string connect, SqliteConfig sqlite, bool multi_statements,
       PoolOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Result<Session> Borrow();
  void GiveBack(std::unique_ptr<soci::session> s, int64_t born_ms, bool broken,
                std::unique_ptr<StatementCache> cache = nullptr);
  // A new connection of the pool's database, not counted in the pool.
  Result<std::unique_ptr<soci::session>> Connect();

  Dialect dialect() const { return dialect_; }
  const std::string& sqlite_path() const { return sqlite_.path; }
  SqliteWriter& writes() { return writes_; }

  int open_count() const;
  int idle_count() const;

 private:
  struct Idle {
    std::unique_ptr<soci::session> s;
    int64_t born_ms;
    std::unique_ptr<StatementCache> cache;  // declared last: goes before its connection
  };

  bool Expired(int64_t born_ms) const;

  const Dialect dialect_;
  const std::string connect_;  // holds the password: never logged
  const SqliteConfig sqlite_;
  const bool multi_statements_;
  const PoolOptions options_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Idle> idle_;
  int open_ = 0;
  SqliteWriter writes_;  // stopped by ~Pool before the connections close
};

}  // namespace vireon::storage
