/*
 * Keeps per-user messages in which the same title and content on one day share a single row.
 * Adding a message first consults a cached guard key, and only when that is absent does it reach
 * the table, where it raises the count of an existing row or inserts a new one. Reading a single
 * message also marks it as read, through the same full-row save that the count uses. Listing, bulk
 * marking and deleting build their SQL from a user filter plus optional conditions, with
 * parameters appended in placeholder order.
 */
#include "models/message.h"

#include <any>
#include <charconv>

#include "models/exec_sql.h"
#include "models/store_common.h"
#include "storage/model.h"
#include "utils/cache.h"
#include "utils/crypto.h"
#include "utils/timefmt.h"

namespace vireon::models {
namespace {

using storage::Param;
using storage::Row;

constexpr std::string_view kMessageColumns =
    "id, user, title, md5, msg_type, date, content, count, status, create_at, update_at";

Message MessageFromRow(const Row& r) {
  Message m;
  m.Id = r.Int("id");
  m.User = r.Text("user");
  m.Title = r.Text("title");
  m.Md5 = r.Text("md5");
  m.MsgType = r.Text("msg_type");
  m.Date = r.Text("date");
  m.Content = r.Text("content");
  m.Count = r.Int("count");
  m.Status = r.Int("status");
  // Both times are reformatted for the reader. SaveMessage leaves create_at out and sets update_at
  // afresh, so this text never goes back into the table.
  m.CreateAt = detail::TimestampToRfc3339(r.Text("create_at"));
  m.UpdateAt = detail::TimestampToRfc3339(r.Text("update_at"));
  return m;
}

// Writes every column but id and create_at.
Status SaveMessage(storage::Database& db, const Message& m) {
  return db
      .Exec(
          "UPDATE message SET user=?, title=?, md5=?, msg_type=?, date=?, content=?, "
          "count=?, status=?, update_at=? WHERE id=?",
          {m.User, m.Title, m.Md5, m.MsgType, m.Date, m.Content, m.Count, m.Status, NowText(),
           m.Id})
      .status();
}

// A present guard key; with Redis its text must be a count above 0.
bool GuardPresent(const std::string& key) {
  auto v = utils::GetCacheValue(key);
  if (!v.ok()) return false;
  // The pointer form of any_cast gives null for a value that is not a string, and such a value
  // counts as present by merely existing. Texts such as "0", "abc" or "1x" count as absent.
  if (const auto* text = std::any_cast<std::string>(&*v)) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    return ec == std::errc() && p == text->data() + text->size() && n > 0;
  }
  return true;
}

// "id IN (?,...)" with the ids appended to the parameters.
std::string IdsIn(const std::vector<int64_t>& ids, std::vector<Param>* params) {
  // The caller has to add its SQL fragment where these ids fall in the parameter order, and must
  // not pass an empty list, since MySQL rejects "IN ()".
  for (int64_t id : ids) params->emplace_back(id);
  return "id IN (" + InPlaceholders(ids.size()) + ")";
}

}  // namespace

Status RegisterMessageModels() {
  using namespace storage;
  // No index on title: 1024 characters exceed MySQL's key length in utf8mb4.
  return RegisterModel(
      Model("message",
            {BigInt("id").AutoIncrement(), Varchar("user", 128).Default(""), Varchar("title", 1024),
             Varchar("md5", 32), Varchar("msg_type", 255), Varchar("date", 64),
             Text("content").Null(), Int("count").Default("0"), Int("status").Default("0"),
             Timestamp("create_at").AutoNowAdd(), Timestamp("update_at").AutoNow()},
            {Key({"user"}), Key({"md5"}), Key({"msg_type"}), Key({"date"}), Key({"status"}),
             Key({"create_at"}), UniqueKey("message_user_md5_date", {"user", "md5", "date"})}));
}

std::string MessageGuardKey(const std::string& user, const std::string& md5) {
  // The md5 has a fixed length, so no user name can make two keys meet.
  return "msg_md5_" + md5 + "_" + user;
}

Status AddOrUpdateMessage(const std::string& user, const std::string& msg_type,
                          const std::string& title, const std::string& content) {
  std::string now = NowText();  // "YYYY-MM-DD hh:mm:ss", local
  // Cuts the separators out by position: "2031-04-09 15:20:00" gives "20310409".
  std::string date = now.substr(0, 4) + now.substr(5, 2) + now.substr(8, 2);
  // Used for the guard's lifetime in seconds. At 23:30 the hour is 23, so 90000 - 82800 = 7200
  // seconds, ending at 01:30; at 00:10 it is 90000 seconds, ending at 01:10 the next day.
  int hour = (now[11] - '0') * 10 + (now[12] - '0');
  // The date is hashed too, so the same message on the next day has another guard key and another
  // row. The type is not hashed: messages that differ only in type count as the same.
  std::string md5 = utils::MD5(title + content + date);
  std::string key = MessageGuardKey(user, md5);
  if (GuardPresent(key)) return {};
  // Lapses during the hour after 01:00 of the next day.
  (void)utils::SetCacheValue(key, int64_t{1}, 90000 - 3600 * hour);

  auto db = Db();
  if (!db.ok()) return db.status();
  auto row = (*db)->QueryRow(
      "SELECT " + std::string(kMessageColumns) + " FROM message WHERE user=? AND md5=? AND date=?",
      {user, md5, date});
  if (row.ok()) {
    Message m = MessageFromRow(*row);
    // Reached when the row exists but the guard was not found, for instance after the cache lost
    // it. Repeats stopped by the guard are not counted, and the row keeps its read or unread
    // status.
    ++m.Count;
    return SaveMessage(**db, m);
  }
  // Only not-found leads on to the insert; another error would say nothing about whether the row
  // exists.
  if (!row.status().IsNotFound()) return row.status();
  // If two calls both found no row, the unique key on user, md5 and date lets one insert through
  // and makes the other return an error instead of creating a duplicate.
  return (*db)
      ->Exec(
          "INSERT INTO message (user, title, md5, msg_type, date, content, count, status, "
          "create_at, update_at) VALUES (?,?,?,?,?,?,?,?,?,?)",
          {user, title, md5, msg_type, date, content, 1, kMessageUnread, now, now})
      .status();
}

Result<Message> GetMessage(int64_t id, const std::string& user) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto row = (*db)->QueryRow(
      "SELECT " + std::string(kMessageColumns) + " FROM message WHERE id=? AND user=?", {id, user});
  if (!row.ok()) return row.status();
  Message m = MessageFromRow(*row);
  m.Status = kMessageRead;
  // The message is handed out only once its read mark is stored. Its UpdateAt is still the time
  // from before this save.
  if (Status s = SaveMessage(**db, m); !s.ok()) return s;
  return m;
}

int64_t GetUnReadMessageCount(const std::string& user) {
  auto db = Db();
  if (!db.ok()) return 0;
  auto row = (*db)->QueryRow("SELECT count(*) AS cnt FROM message WHERE user=? AND status=?",
                             {user, kMessageUnread});
  // A failed query counts as 0, so callers cannot tell it from having no unread messages.
  return row.ok() ? row->Int("cnt") : 0;
}

MessagePage GetMessageList(const std::string& user, int64_t status, int64_t limit, int64_t offset) {
  MessagePage page;
  auto db = Db();
  if (!db.ok()) return page;
  std::string where = " FROM message WHERE user=?";
  std::vector<Param> params{user};
  // A status of 0 means no filter, so it lists messages of every status.
  if (status != 0) {
    where += " AND status=?";
    params.emplace_back(status);
  }
  // Has to run before limit and offset join the parameters, as its SQL has no placeholders for
  // them.
  auto count = (*db)->QueryRow("SELECT count(*) AS cnt" + where, params);
  page.total = count.ok() ? count->Int("cnt") : 0;
  params.emplace_back(limit);
  params.emplace_back(offset);
  // Leaves out the content and the other columns not needed for a list; those fields of the
  // returned messages keep their defaults.
  auto rows = (*db)->Query(
      "SELECT id, title, msg_type, status, create_at" + where + " ORDER BY id LIMIT ? OFFSET ?",
      params);
  if (!rows.ok()) return page;
  for (const auto& r : *rows) {
    Message m;
    m.Id = r.Int("id");
    m.Title = r.Text("title");
    m.MsgType = r.Text("msg_type");
    m.Status = r.Int("status");
    m.CreateAt = detail::TimestampToRfc3339(r.Text("create_at"));
    page.list.push_back(std::move(m));
  }
  return page;
}

Status SetMessageStatus(const std::string& user, const std::vector<int64_t>& ids, bool all) {
  auto db = Db();
  if (!db.ok()) return db.status();
  // The order follows the SQL: the new status, the user, then the status a row must have now. Rows
  // already read are not matched, so their update_at is not rewritten.
  std::vector<Param> params{kMessageRead, user, kMessageUnread};
  std::string sql = "UPDATE message SET status=? WHERE user=? AND status=?";
  if (!all) {
    // Without this return the statement would end in an empty IN list; nothing selected is a
    // success.
    if (ids.empty()) return {};
    sql += " AND " + IdsIn(ids, &params);
  }
  return (*db)->Exec(sql, params).status();
}

Status DeleteMessages(const std::string& user, const std::vector<int64_t>& ids, bool all) {
  auto db = Db();
  if (!db.ok()) return db.status();
  std::vector<Param> params{user};
  std::string sql = "DELETE FROM message WHERE user=?";
  if (!all) {
    // Must come before the statement runs: without the id condition it would delete every message
    // of the user.
    if (ids.empty()) return {};
    sql += " AND " + IdsIn(ids, &params);
  }
  return (*db)->Exec(sql, params).status();
}

}  // namespace vireon::models
