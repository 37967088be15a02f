/*
 * Serves per-day chatbot figures through a read-through cache kept in the database. Five getters
 * each pair a cache table with a counting statement and hand both to CachedDailyCounts, which
 * reads the days already kept, counts the others from the message log and writes back finished
 * ones. StoredLocalBound turns the edges of a local day into the form the log's time column is
 * compared in. No state is held in memory, so the getters can be called in any order once the
 * tables exist.
 */
#include "models/chatbot_daily.h"

#include <algorithm>

#include "models/db_util.h"
#include "models/store_common.h"
#include "storage/database.h"
#include "storage/model.h"
#include "utils/logger.h"
#include "utils/time_source.h"
#include "utils/timefmt.h"

namespace vireon::models {

namespace {
// Goes into bot_type when a count is kept and is matched again when it is read, so changing the
// text would leave the kept rows unfound.
constexpr std::string_view kWeiXinKeFu = "weixin-kefu";
}  // namespace

Status RegisterChatbotDailyModels() {
  using namespace storage;
  for (std::string_view table : {kDailyActiveUsers, kDailyNewUsers, kDailyReceivedMsg}) {
    // The four keys are plain indexes, so the schema allows two rows for the same bot and day; the
    // reader below has to cope with that.
    Status st =
        RegisterModel(Model(std::string(table),
                            {BigInt("id").AutoIncrement(), Varchar("bot_type", 128).Default(""),
                             Varchar("user", 128).Default(""), Varchar("bot_id", 255).Default(""),
                             BigInt("count").Default("0"), Varchar("date", 64).Default(""),
                             Timestamp("create_at").AutoNowAdd()},
                            {Key({"bot_type"}), Key({"user"}), Key({"bot_id"}), Key({"date"})}));
    if (!st.ok()) return st;
  }
  return {};
}

Result<std::string> StoredLocalBound(const std::string& local) {
  auto db = DefaultDb();
  // StoredTime needs the open database for its conversion, so without one even a well-formed text
  // gives an error.
  if (!db.ok()) return db.status();
  // A bare date would parse as midnight: a bound must name its time.
  if (local.size() != 19) return Status::Error("not a time: " + local);
  auto t = utils::ParseLocalTime(local);
  if (!t.ok()) return t.status();
  return StoredTime(**db, *t);
}

std::map<std::string, int64_t> CachedDailyCounts(std::string_view table, std::string_view kind,
                                                 std::string_view count_sql,
                                                 const std::string& user, const std::string& bot_id,
                                                 const std::vector<std::string>& dates) {
  std::map<std::string, int64_t> out;
  // With no dates the IN list would have no placeholders, so the empty map is returned before any
  // SQL is built.
  if (dates.empty()) return out;
  auto db = Db();
  if (!db.ok()) return out;
  const std::string name(table);
  // The order must follow the placeholders of the query below: three fixed values, then one per
  // date.
  std::vector<storage::Param> args{std::string(kind), user, bot_id};
  for (const auto& d : dates) args.emplace_back(d);
  // A table name cannot be a bound parameter, so it is joined into the text and must be one of the
  // constants. Rows come in id order and each overwrites the map entry of its date, so of two rows
  // for one day the one with the higher id wins.
  auto rows = (*db)->Query("SELECT date, count FROM " + name +
                               " WHERE bot_type=? AND user=? AND bot_id=? AND date IN (" +
                               InPlaceholders(dates.size()) + ") ORDER BY id",
                           args);
  if (rows.ok())
    for (const auto& r : *rows) out[r.Text("date")] = r.Int("count");
  // Tells the two statement shapes apart by counting question marks: three means bot and day
  // bounds, four means a new-user statement with its subquery. A question mark inside a literal of
  // count_sql would be counted too.
  const bool inner_bound = std::count(count_sql.begin(), count_sql.end(), '?') > 3;
  // The first ten characters are the date. Zero-padded year-month-day texts sort by time, so a
  // plain string comparison works: "2024-03-09" < "2024-03-10".
  const std::string today = utils::FormatLocalTime(utils::Now()).substr(0, 10);
  for (const auto& date : dates) {
    // Skips kept days, and also a date given twice, which the first pass has already filled in.
    if (out.count(date)) continue;
    auto from = StoredLocalBound(date + " 00:00:00");
    auto to = StoredLocalBound(date + " 23:59:59");
    if (!from.ok() || !to.ok()) {
      out[date] = 0;
      continue;
    }
    std::vector<storage::Param> bounds{bot_id, *from, *to};
    if (inner_bound) bounds.emplace_back(*from);
    auto row = (*db)->QueryRow(std::string(count_sql), bounds);
    const int64_t count = row.ok() && row->size() > 0 ? (*row)[0].Int() : 0;
    // Only a successful count of a finished day is kept. A kept row is not counted again, so
    // storing today's partial figure, or a 0 from a failed query, would freeze it.
    if (row.ok() && date < today) {
      auto ins = (*db)->Exec(
          "INSERT INTO " + name +
              " (bot_type, user, bot_id, count, date, create_at) VALUES (?,?,?,?,?,?)",
          {std::string(kind), user, bot_id, count, date, StoredTime(**db, utils::Now())});
      // Written after every attempt, with "<nil>" as the error on success. A failed insert does
      // not change the answer; the day is simply counted again on the next call.
      log::Warn("add ", name, " bot:", kind, ", user:", user, ", date:", date, ", cnt:", count,
                ", err:", ins.ok() ? std::string("<nil>") : ins.status().message());
    }
    out[date] = count;
  }
  return out;
}

// A user counts on the day of the first message only: someone who writes on the 3rd and the 5th is
// new on the 3rd, and the subquery excludes them on the 5th.
std::map<std::string, int64_t> GetTelegramDailyNewUserCountList(
    const std::string& user, const std::string& bot_id, const std::vector<std::string>& dates) {
  return CachedDailyCounts(
      kDailyNewUsers, "telegram",
      "select count(distinct user_id) from telegram_msg where bot_id=? and create_at>=? and "
      "create_at<=? and user_id not in (select distinct user_id from telegram_msg where "
      "create_at<?)",
      user, bot_id, dates);
}

// Counts log rows, not people: one user sending five messages adds five.
std::map<std::string, int64_t> GetTelegramDailyReceivedMsgCountList(
    const std::string& user, const std::string& bot_id, const std::vector<std::string>& dates) {
  return CachedDailyCounts(
      kDailyReceivedMsg, "telegram",
      "select count(*) from telegram_msg where bot_id=? and create_at>=? and create_at<=?", user,
      bot_id, dates);
}

// Each sender counts once a day however many messages they send, and again on every other day they
// write.
std::map<std::string, int64_t> GetWxDailyActiveUserCountList(
    const std::string& user, const std::string& open_kfid, const std::vector<std::string>& dates) {
  return CachedDailyCounts(
      kDailyActiveUsers, kWeiXinKeFu,
      "select count(distinct external_userid) from weixin_work_msg where open_kfid=? and "
      "create_at>=? and create_at<=?",
      user, open_kfid, dates);
}

// The last placeholder makes four, which is what has CachedDailyCounts bind the start of the day a
// second time.
std::map<std::string, int64_t> GetWxDailyNewUserCountList(const std::string& user,
                                                          const std::string& open_kfid,
                                                          const std::vector<std::string>& dates) {
  return CachedDailyCounts(
      kDailyNewUsers, kWeiXinKeFu,
      "select count(distinct external_userid) from weixin_work_msg where open_kfid=? and "
      "create_at>=? and create_at<=? and external_userid not in (select distinct "
      "external_userid from weixin_work_msg where create_at<?)",
      user, open_kfid, dates);
}

std::map<std::string, int64_t> GetWxDailyReceivedMsgCountList(
    const std::string& user, const std::string& open_kfid, const std::vector<std::string>& dates) {
  return CachedDailyCounts(
      kDailyReceivedMsg, kWeiXinKeFu,
      "select count(*) from weixin_work_msg where open_kfid=? and create_at>=? and create_at<=?",
      user, open_kfid, dates);
}

}  // namespace vireon::models
