/*
 * Keeps a process-wide map from alias to owned Database behind a reader-writer lock. Lookups share
 * the lock and hand out raw pointers, while registering and resetting take it exclusively. Such a
 * pointer stays valid only until the reset that destroys its Database.
 */
#include "storage/registry.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "storage/database.h"

namespace vireon::storage {

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::unique_ptr<Database>, std::less<>> dbs;
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

}  // namespace

Status RegisterDataBase(const std::string& name, std::unique_ptr<Database> db) {
  if (!db) return Status::Error("RegisterDataBase: no database");
  auto& r = TheRegistry();
  std::unique_lock lk(r.mu);
  // The first registration of an alias wins; on a duplicate the passed database is destroyed when
  // the call returns.
  if (r.dbs.count(name)) return Status::Error("DataBase alias name `" + name + "` already registered");
  r.dbs.emplace(name, std::move(db));
  return Status();
}

Database* GetDatabase(std::string_view name) {
  auto& r = TheRegistry();
  std::shared_lock lk(r.mu);
  auto it = r.dbs.find(name);
  return it == r.dbs.end() ? nullptr : it->second.get();
}

Database* DefaultDatabase() { return GetDatabase("default"); }

std::vector<std::string> RegisteredDatabaseNames() {
  auto& r = TheRegistry();
  std::shared_lock lk(r.mu);
  std::vector<std::string> names;
  for (auto& [k, v] : r.dbs) names.push_back(k);
  return names;
}

void ResetDatabases() {
  auto& r = TheRegistry();
  // Declared outside the locked block, so the databases are destroyed after the lock is released.
  std::map<std::string, std::unique_ptr<Database>, std::less<>> old;
  {
    std::unique_lock lk(r.mu);
    old = std::move(r.dbs);
    r.dbs.clear();
  }
}

}  // namespace vireon::storage
