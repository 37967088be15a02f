#pragma once
// The log of routed Telegram commands ("telegram_msg", one row per bot and update) and the
// counts the chatbot figures read from it (the daily ones cached as chatbot_daily.h tells).
// A bot is named by the lowercase hex MD5 of its token.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "utils/status.h"

namespace vireon::models {

struct TelegramMsg {
  int64_t Id = 0;
  std::string ExecutionUid;
  int64_t UpdateId = 0;
  std::string MsgType;
  std::string Msg;  // the update as trigger data
  int64_t Date = 0;
  std::string UserId;
  std::string UserFirstName;  // the sender's username
  std::string ChatId;
  std::string BotId;
};

Status RegisterTelegramMsgModels();

// Inserts the row. (bot_id, update_id) is unique: an update delivered again is refused.
Status AddTelegramMsg(const TelegramMsg& msg);
// Claims the bot's update for one run: inserts the row with an empty execution uid. False
// when the update was claimed before; an error when the insert failed otherwise.
Result<bool> ClaimTelegramMsg(const TelegramMsg& msg);
// The run started for a claimed update.
Status SetTelegramMsgExecution(const std::string& bot_id, int64_t update_id, const std::string& uid);

// Distinct senders; start and end are "YYYY-MM-DD hh:mm:ss" local texts (bounds that are no
// such text count 0). The user argument takes no part in the queries; a failed query counts 0.
int64_t GetTelegramTotalUserCount(const std::string& user, const std::string& bot_id);
int64_t GetTelegramActiveUserCount(const std::string& user, const std::string& bot_id, const std::string& start,
                                   const std::string& end);
// Senders of the period who wrote to no bot before it.
int64_t GetTelegramNewUserCount(const std::string& user, const std::string& bot_id, const std::string& start,
                                const std::string& end);
// Date ("YYYY-MM-DD") to active senders. Days before today are counted once and kept in
// "daily_active_users"; today, later days and failed counts are counted on every call.
std::map<std::string, int64_t> GetTelegramDailyActiveUserCountList(const std::string& user,
                                                                   const std::string& bot_id,
                                                                   const std::vector<std::string>& dates);

}  // namespace vireon::models
