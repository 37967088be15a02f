#include "models/db_util.h"

namespace vireon::models {

Result<storage::Database*> DefaultDb() {
  auto* db = storage::DefaultDatabase();
  if (db == nullptr) return Status::Error("default database is not registered");
  return db;
}

std::string Placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

}  // namespace vireon::models
