/*
 * Gives store code its way to the default database, a transaction that is repeated after a
 * deadlock, SQL fragments, paged queries and time texts. The time functions choose UTC or local
 * time by dialect, so a text made for one database must not be compared with times stored in the
 * other.
 */
#include "models/db_util.h"

namespace vireon::models {

Result<storage::Database*> DefaultDb() {
  auto* db = storage::DefaultDatabase();
  if (db == nullptr) return Status::Error("default database is not registered");
  return db;
}

// Recognised by the wording of MySQL's message, so a status that loses this text on its way here
// is not retried.
bool IsDeadlockVictim(const Status& st) {
  return !st.ok() && st.message().find("Deadlock found") != std::string::npos;
}

Status InTransaction(const std::function<Status(storage::Session&)>& body) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto session = (*db)->Borrow();
  if (!session.ok()) return session.status();
  Status st;
  for (int attempt = 0; attempt < kDeadlockTries; ++attempt) {
    // Each attempt has its own transaction on the one borrowed session, and tx ends with the loop
    // pass, before the next Begin.
    auto tx = storage::Transaction::Begin(*session);
    if (!tx.ok()) return tx.status();
    st = body(*session);  // on an error, rolled back as tx goes away
    if (st.ok()) st = tx->Commit();
    // Success and other errors leave at once; a third deadlock ends the loop and its status is
    // answered.
    if (!IsDeadlockVictim(st)) return st;
  }
  return st;
}

// For n = 0 the text is empty, and MySQL rejects "in ()", so callers must handle an empty list
// themselves.
std::string Placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

std::string JoinConditions(const std::vector<std::string>& conds) {
  std::string where;
  for (size_t i = 0; i < conds.size(); ++i) where += (i ? " AND " : "") + conds[i];
  return where;
}

Result<CountedPage> CountAndPage(const std::string& columns, const std::string& from_where,
                                 const std::string& order, std::vector<storage::Param> args,
                                 int64_t limit, int64_t offset) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto cnt = (*db)->QueryRow("SELECT count(*) AS cnt " + from_where, args);
  if (!cnt.ok()) return cnt.status();
  CountedPage page;
  page.total = cnt->Int("cnt");
  // Added only after the count has run, since its SQL has no placeholders for them. order is
  // appended directly and needs its own leading space.
  args.emplace_back(limit);
  args.emplace_back(offset);
  auto rows = (*db)->Query("SELECT " + columns + " " + from_where + order + " LIMIT ? OFFSET ?", args);
  if (!rows.ok()) return rows.status();
  page.rows = std::move(rows).value();
  return page;
}

std::string StoredTime(const storage::Database& db, utils::TimePoint t) { return StoredTime(db.dialect(), t); }

std::string StoredTime(storage::Dialect dialect, utils::TimePoint t) {
  return dialect == storage::Dialect::kSqlite ? utils::FormatUtcTime(t) : utils::FormatLocalTime(t);
}

std::string StoredTimeToRfc3339(storage::Dialect dialect, const std::string& stored) {
  // MySQL may answer "YYYY-MM-DDThh:mm:ss".
  std::string text = stored;
  if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
  auto t = dialect == storage::Dialect::kSqlite ? utils::ParseUtcTime(text) : utils::ParseLocalTime(text);
  return t.ok() ? utils::FormatRfc3339(*t) : "0001-01-01T00:00:00Z";
}

// The day is cut in local time and then converted: at UTC+8, midnight of 2 May is stored on SQLite
// as 16:00:00 of 1 May.
std::string StoredStartOfToday(const storage::Database& db) {
  std::string today = utils::FormatLocalTime(utils::Now()).substr(0, 10);
  auto midnight = utils::ParseLocalTime(today + " 00:00:00");
  return midnight.ok() ? StoredTime(db, *midnight) : today + " 00:00:00";
}

}  // namespace vireon::models
