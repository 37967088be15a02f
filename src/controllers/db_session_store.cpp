/*
 * Keeps web sessions as rows of web_session, keyed by session id, with the session data as JSON
 * text. Load and Save both write the current time into session_expiry, so the column holds the
 * last use, and Load adds the lifetime to it to decide whether the row still counts. Open creates
 * the table before it hands out a store, so the other methods can rely on it.
 */
#include "controllers/db_session_store.h"

#include <chrono>

#include "storage/database.h"
#include "storage/model.h"
#include "utils/json.h"

namespace vireon::controllers {

using http::SessionData;
using http::SessionManager;

namespace {

// Save's conflict clause names session_key, which works only while that column has a unique key.
storage::Model SessionModel() {
  return storage::Model("web_session",
                        {storage::Char("session_key", 64), storage::MediumText("session_data"),
                         storage::BigInt("session_expiry").Default("0")},
                        {}, {"session_key"});
}

}  // namespace

Result<std::unique_ptr<DatabaseSessionStore>> DatabaseSessionStore::Open(storage::Database* db,
                                                                          int64_t lifetime_seconds,
                                                                          std::function<int64_t()> now) {
  if (db == nullptr) return Status::Error("session store: no database");
  // The clock must count whole seconds, the same unit as the lifetime, because Load adds the two.
  if (!now) {
    now = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  auto created = db->Exec(storage::CreateTableSql(SessionModel(), db->dialect()));
  if (!created.ok()) return created.status();
  return std::unique_ptr<DatabaseSessionStore>(new DatabaseSessionStore(db, lifetime_seconds, std::move(now)));
}

Result<std::optional<SessionData>> DatabaseSessionStore::Load(const std::string& sid) {
  // An id of the wrong form counts as no session, not as an error, and no query is made.
  if (!SessionManager::ValidId(sid)) return std::optional<SessionData>();
  auto row = db_->QueryRow("SELECT session_data, session_expiry FROM web_session WHERE session_key = ?", {sid});
  if (!row.ok()) {
    if (row.status().IsNotFound()) return std::optional<SessionData>();
    return row.status();
  }
  int64_t now = now_();
  // With a lifetime of 3600 and a last use at 1000, the row is valid up to and including 4600 and
  // is dropped at 4601. A failed delete changes nothing for the caller, who gets no session either
  // way.
  if (row->Int("session_expiry") + lifetime_ < now) {
    (void)Destroy(sid);
    return std::optional<SessionData>();
  }
  SessionData data;
  // Text that cannot be decoded is an error, unlike a missing or expired row, which gives an empty
  // optional.
  if (Status s = json::Unmarshal(row->Text("session_data"), &data); !s.ok()) {
    return Status::Error("session: " + s.message());
  }
  // The expiry slides with every use.
  auto touched = db_->Exec("UPDATE web_session SET session_expiry = ? WHERE session_key = ?", {now, sid});
  if (!touched.ok()) return touched.status();
  return std::optional<SessionData>(std::move(data));
}

Status DatabaseSessionStore::Save(const std::string& sid, const SessionData& data) {
  if (!SessionManager::ValidId(sid)) return Status::Error("invalid session id");
  std::string text = json::Dump(data);
  int64_t now = now_();
  // One statement, so that saving unchanged data twice cannot turn into a duplicate insert.
  const char* sql = db_->dialect() == storage::Dialect::kSqlite
                        ? "INSERT INTO web_session (session_key, session_data, session_expiry) VALUES (?, ?, ?) "
                          "ON CONFLICT(session_key) DO UPDATE SET session_data = excluded.session_data, "
                          "session_expiry = excluded.session_expiry"
                        : "INSERT INTO web_session (session_key, session_data, session_expiry) VALUES (?, ?, ?) "
                          "ON DUPLICATE KEY UPDATE session_data = VALUES(session_data), "
                          "session_expiry = VALUES(session_expiry)";
  auto r = db_->Exec(sql, {sid, text, now});
  return r.ok() ? Status() : r.status();
}

Status DatabaseSessionStore::Destroy(const std::string& sid) {
  auto r = db_->Exec("DELETE FROM web_session WHERE session_key = ?", {sid});
  return r.ok() ? Status() : r.status();
}

}  // namespace vireon::controllers
