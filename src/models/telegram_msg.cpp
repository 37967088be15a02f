#include "models/telegram_msg.h"

#include "models/store_common.h"
#include "storage/database.h"
#include "storage/model.h"
#include "utils/logger.h"
#include "utils/timefmt.h"

namespace vireon::models {
namespace {

int64_t CountOrZero(const std::string& sql, const std::vector<storage::Param>& args) {
  auto db = Db();
  if (!db.ok()) return 0;
  auto row = (*db)->QueryRow(sql, args);
  if (!row.ok() || row->size() == 0) return 0;
  return (*row)[0].Int();
}

constexpr const char* kActiveCount =
    "select count(distinct user_id) from telegram_msg where bot_id=? and create_at>=? and create_at<=?";

}  // namespace

Status RegisterTelegramMsgModels() {
  using namespace storage;
  const Column id = BigInt("id").AutoIncrement();
  const Column created = Timestamp("create_at").AutoNowAdd();
  // Update ids are counted per bot: the key names both.
  if (Status st = RegisterModel(Model(
          "telegram_msg",
          {id, Varchar("execution_uid", 32).Default(""), BigInt("update_id").Default("0"),
           Varchar("msgtype", 128).Default(""), MediumText("msg").Null(), BigInt("date").Default("0"),
           Varchar("user_id", 128).Default(""), Varchar("user_first_name", 128).Default(""),
           Varchar("chat_id", 128).Default(""), Varchar("bot_id", 128).Default(""), created,
           Timestamp("update_at").AutoNow()},
          {UniqueKey("telegram_msg_uniq", {"bot_id", "update_id"}), Key({"execution_uid"}), Key({"msgtype"}),
           Key({"user_id"}), Key({"user_first_name"}), Key({"chat_id"}), Key({"bot_id"})}));
      !st.ok())
    return st;
  return RegisterModel(Model("daily_active_users",
                             {id, Varchar("bot_type", 128).Default(""), Varchar("user", 128).Default(""),
                              Varchar("bot_id", 255).Default(""), BigInt("count").Default("0"),
                              Varchar("date", 64).Default(""), created},
                             {Key({"bot_type"}), Key({"user"}), Key({"bot_id"}), Key({"date"})}));
}

Status AddTelegramMsg(const TelegramMsg& m) {
  auto db = Db();
  if (!db.ok()) return db.status();
  // Local times, as the figures' bounds are written.
  const std::string now = NowText();
  return (*db)
      ->Exec("INSERT INTO telegram_msg (execution_uid, update_id, msgtype, msg, date, user_id, user_first_name, "
             "chat_id, bot_id, create_at, update_at) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
             {m.ExecutionUid, m.UpdateId, m.MsgType, m.Msg, m.Date, m.UserId, m.UserFirstName, m.ChatId, m.BotId,
              now, now})
      .status();
}

Result<bool> ClaimTelegramMsg(const TelegramMsg& msg) {
  TelegramMsg claim = msg;
  claim.ExecutionUid.clear();
  Status st = AddTelegramMsg(claim);
  if (st.ok()) return true;
  // A refused insert whose row exists is the update seen before.
  auto db = Db();
  if (!db.ok()) return st;
  auto row = (*db)->QueryRow("SELECT id FROM telegram_msg WHERE bot_id=? AND update_id=?", {msg.BotId, msg.UpdateId});
  if (row.ok()) return false;
  return st;
}

Status SetTelegramMsgExecution(const std::string& bot_id, int64_t update_id, const std::string& uid) {
  auto db = Db();
  if (!db.ok()) return db.status();
  return (*db)
      ->Exec("UPDATE telegram_msg SET execution_uid=?, update_at=? WHERE bot_id=? AND update_id=?",
             {uid, NowText(), bot_id, update_id})
      .status();
}

int64_t GetTelegramTotalUserCount(const std::string& /*user*/, const std::string& bot_id) {
  return CountOrZero("select count(distinct user_id) from telegram_msg where bot_id=?", {bot_id});
}

int64_t GetTelegramActiveUserCount(const std::string& /*user*/, const std::string& bot_id, const std::string& start,
                                   const std::string& end) {
  return CountOrZero(kActiveCount, {bot_id, start, end});
}

int64_t GetTelegramNewUserCount(const std::string& /*user*/, const std::string& bot_id, const std::string& start,
                                const std::string& end) {
  return CountOrZero(
      "select count(distinct user_id) from telegram_msg where bot_id=? and create_at>=? and create_at<=? and user_id "
      "not in (select distinct user_id from telegram_msg where create_at<?)",
      {bot_id, start, end, start});
}

std::map<std::string, int64_t> GetTelegramDailyActiveUserCountList(const std::string& user,
                                                                   const std::string& bot_id,
                                                                   const std::vector<std::string>& dates) {
  std::map<std::string, int64_t> out;
  if (dates.empty()) return out;
  auto db = Db();
  if (!db.ok()) return out;
  std::vector<storage::Param> args{"telegram", user, bot_id};
  for (const auto& d : dates) args.emplace_back(d);
  auto rows = (*db)->Query("SELECT date, count FROM daily_active_users WHERE bot_type=? AND user=? AND bot_id=? AND "
                           "date IN (" + InPlaceholders(dates.size()) + ") ORDER BY id",
                           args);
  if (rows.ok())
    for (const auto& r : *rows) out[r.Text("date")] = r.Int("count");
  const std::string today = utils::FormatLocalTime(utils::Now()).substr(0, 10);
  for (const auto& date : dates) {
    if (out.count(date)) continue;
    auto row = (*db)->QueryRow(kActiveCount, {bot_id, date + " 00:00:00", date + " 23:59:59"});
    const int64_t count = row.ok() && row->size() > 0 ? (*row)[0].Int() : 0;
    if (row.ok() && date < today) {
      auto ins = (*db)->Exec(
          "INSERT INTO daily_active_users (bot_type, user, bot_id, count, date, create_at) VALUES (?,?,?,?,?,?)",
          {"telegram", user, bot_id, count, date, NowText()});
      log::Warn("add daily_active_users bot:telegram, user:", user, ", date:", date, ", cnt:", count,
                ", err:", ins.ok() ? std::string("<nil>") : ins.status().message());
    }
    out[date] = count;
  }
  return out;
}

}  // namespace vireon::models
