/*
 * Gives the store's tables their database access and SQL text helpers, with an unopened database
 * reported as an error, not a null pointer.
 */
#include "models/store_common.h"

#include <cctype>

#include "storage/database.h"
#include "utils/timefmt.h"

namespace vireon::models {

std::string NowText() { return utils::FormatLocalTime(utils::Now()); }

Result<storage::Database*> Db() {
  auto* db = storage::DefaultDatabase();
  if (!db) return Status::Error("database is not open");
  return db;
}

Result<storage::Session> BorrowDefault() {
  auto db = Db();
  if (!db.ok()) return db.status();
  return (*db)->Borrow();
}

// For n = 0 the text is empty, so "IN ()" is the caller's case to avoid.
std::string InPlaceholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

// "5%_A!" becomes "%5!%!_a!!%". The compared column must be lowered too.
std::string LikeContains(std::string_view text) {
  std::string out = "%";
  for (char ch : text) {
    if (ch == '%' || ch == '_' || ch == '!') out += '!';
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return out + "%";
}

}  // namespace vireon::models
