/*
 * Logs bot updates and counts distinct senders from that log. An update is first claimed by
 * inserting its row, and the uid of its run is written to the row afterwards. The unique key on
 * bot and update decides which of several deliveries wins, so no lock is needed here. The period
 * counts compare create_at with bounds converted to the stored time form, which is why inserts
 * write that form themselves.
 */
#include "models/telegram_msg.h"

#include "models/chatbot_daily.h"
#include "models/db_util.h"
#include "models/store_common.h"
#include "storage/database.h"
#include "storage/model.h"
#include "utils/logger.h"
#include "utils/time_source.h"
#include "utils/timefmt.h"

namespace vireon::models {
namespace {

// A missing database, a failed query and a true count of zero all answer 0; callers cannot tell
// them apart.
int64_t TelegramCountOrZero(const std::string& sql, const std::vector<storage::Param>& args) {
  auto db = Db();
  if (!db.ok()) return 0;
  auto row = (*db)->QueryRow(sql, args);
  if (!row.ok() || row->size() == 0) return 0;
  return (*row)[0].Int();
}

// Shared by the period count and the daily list, so both count alike. It takes the bot id, the
// start and the end in that order, and both bounds are inclusive.
constexpr const char* kActiveCount =
    "select count(distinct user_id) from telegram_msg where bot_id=? and create_at>=? and create_at<=?";

}  // namespace

Status RegisterTelegramMsgModels() {
  using namespace storage;
  const Column id = BigInt("id").AutoIncrement();
  const Column created = Timestamp("create_at").AutoNowAdd();
  // Update ids are counted per bot: the key names both.
  return RegisterModel(Model(
          "telegram_msg",
          {id, Varchar("execution_uid", 32).Default(""), BigInt("update_id").Default("0"),
           Varchar("msgtype", 128).Default(""), MediumText("msg").Null(), BigInt("date").Default("0"),
           Varchar("user_id", 128).Default(""), Varchar("user_first_name", 128).Default(""),
           Varchar("chat_id", 128).Default(""), Varchar("bot_id", 128).Default(""), created,
           Timestamp("update_at").AutoNow()},
          {UniqueKey("telegram_msg_uniq", {"bot_id", "update_id"}), Key({"execution_uid"}), Key({"msgtype"}),
           Key({"user_id"}), Key({"user_first_name"}), Key({"chat_id"}), Key({"bot_id"})}));
}

Status AddTelegramMsg(const TelegramMsg& m) {
  auto db = Db();
  if (!db.ok()) return db.status();
  // As the database writes its own times: the figures' day bounds are turned into that form.
  const std::string now = StoredTime(**db, utils::Now());
  // Both times are bound explicitly from one clock reading, so a fresh row has equal create_at and
  // update_at.
  return (*db)
      ->Exec("INSERT INTO telegram_msg (execution_uid, update_id, msgtype, msg, date, user_id, user_first_name, "
             "chat_id, bot_id, create_at, update_at) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
             {m.ExecutionUid, m.UpdateId, m.MsgType, m.Msg, m.Date, m.UserId, m.UserFirstName, m.ChatId, m.BotId,
              now, now})
      .status();
}

// Inserts first and looks only after a refusal: of two deliveries arriving together, one insert
// succeeds and answers true, the other finds the row and answers false. Looking first would let
// both through.
Result<bool> ClaimTelegramMsg(const TelegramMsg& msg) {
  TelegramMsg claim = msg;
  // No run exists yet; SetTelegramMsgExecution fills the uid in later.
  claim.ExecutionUid.clear();
  Status st = AddTelegramMsg(claim);
  if (st.ok()) return true;
  // A refused insert whose row exists is the update seen before.
  auto db = Db();
  if (!db.ok()) return st;
  auto row = (*db)->QueryRow("SELECT id FROM telegram_msg WHERE bot_id=? AND update_id=?", {msg.BotId, msg.UpdateId});
  if (row.ok()) return false;
  // The row was not found or could not be looked up, so the insert's own error is returned, not
  // the lookup's.
  return st;
}

// An update without a row changes nothing and still answers ok, since the affected rows are not
// examined.
Status SetTelegramMsgExecution(const std::string& bot_id, int64_t update_id, const std::string& uid) {
  auto db = Db();
  if (!db.ok()) return db.status();
  return (*db)
      ->Exec("UPDATE telegram_msg SET execution_uid=?, update_at=? WHERE bot_id=? AND update_id=?",
             {uid, StoredTime(**db, utils::Now()), bot_id, update_id})
      .status();
}

int64_t GetTelegramTotalUserCount(const std::string& /*user*/, const std::string& bot_id) {
  return TelegramCountOrZero("select count(distinct user_id) from telegram_msg where bot_id=?",
                             {bot_id});
}

int64_t GetTelegramActiveUserCount(const std::string& /*user*/, const std::string& bot_id, const std::string& start,
                                   const std::string& end) {
  auto from = StoredLocalBound(start);
  auto to = StoredLocalBound(end);
  if (!from.ok() || !to.ok()) return 0;
  return TelegramCountOrZero(kActiveCount, {bot_id, *from, *to});
}

// The inner select has no bot condition: someone who wrote to another bot before the start is not
// new here. The start is bound twice, as the lower bound of the period and as the limit of the
// earlier messages.
int64_t GetTelegramNewUserCount(const std::string& /*user*/, const std::string& bot_id, const std::string& start,
                                const std::string& end) {
  auto from = StoredLocalBound(start);
  auto to = StoredLocalBound(end);
  if (!from.ok() || !to.ok()) return 0;
  return TelegramCountOrZero(
      "select count(distinct user_id) from telegram_msg where bot_id=? and create_at>=? and create_at<=? and user_id "
      "not in (select distinct user_id from telegram_msg where create_at<?)",
      {bot_id, *from, *to, *from});
}

std::map<std::string, int64_t> GetTelegramDailyActiveUserCountList(const std::string& user,
                                                                   const std::string& bot_id,
                                                                   const std::vector<std::string>& dates) {
  // Each day counts its own distinct senders: one active on two days adds 1 to both, so the sum of
  // the days can exceed GetTelegramActiveUserCount for the same period.
  return CachedDailyCounts(kDailyActiveUsers, "telegram", kActiveCount, user, bot_id, dates);
}

}  // namespace vireon::models
