#pragma once
// The chatbots' daily figures (active users, new users, received messages), counted from the
// message logs ("telegram_msg", "weixin_work_msg") and kept once a day is over in
// "daily_active_users", "daily_new_users" and "daily_received_msg". Today and later days are
// counted on every call, so the charts always show the current state of today.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace vireon::models {

inline constexpr std::string_view kDailyActiveUsers = "daily_active_users";
inline constexpr std::string_view kDailyNewUsers = "daily_new_users";
inline constexpr std::string_view kDailyReceivedMsg = "daily_received_msg";

// The three tables, with the same columns and no unique key (rows are only inserted).
Status RegisterChatbotDailyModels();

// The caching steps shared by every figure. table: one of the three names above; kind:
// "telegram" or "weixin-kefu"; count_sql: the log's count for one bot and day, with the
// placeholders bot id, lower and upper bound and, when it has a fourth, the lower bound again.
// The bounds are the local day's "00:00:00" and "23:59:59" as the log's create_at holds times
// (StoredTime). Days already kept are read; the others are counted, and those before today
// (local date) kept. A failed count gives 0 and keeps nothing; a day that is no date counts 0.
std::map<std::string, int64_t> CachedDailyCounts(std::string_view table, std::string_view kind,
                                                 std::string_view count_sql,
                                                 const std::string& user, const std::string& bot_id,
                                                 const std::vector<std::string>& dates);

// "Never before" looks at the whole log of the platform, not only this bot's.
std::map<std::string, int64_t> GetTelegramDailyNewUserCountList(
    const std::string& user, const std::string& bot_id, const std::vector<std::string>& dates);
std::map<std::string, int64_t> GetTelegramDailyReceivedMsgCountList(
    const std::string& user, const std::string& bot_id, const std::vector<std::string>& dates);

// The same of WeChat Work customer-service accounts, by open_kfid, from "weixin_work_msg".
std::map<std::string, int64_t> GetWxDailyActiveUserCountList(const std::string& user,
                                                             const std::string& open_kfid,
                                                             const std::vector<std::string>& dates);
std::map<std::string, int64_t> GetWxDailyNewUserCountList(const std::string& user,
                                                          const std::string& open_kfid,
                                                          const std::vector<std::string>& dates);
std::map<std::string, int64_t> GetWxDailyReceivedMsgCountList(
    const std::string& user, const std::string& open_kfid, const std::vector<std::string>& dates);

// A local "YYYY-MM-DD hh:mm:ss" time as the database's time columns hold it; an error when the
// text is no such time or no database is open.
Result<std::string> StoredLocalBound(const std::string& local);

}  // namespace vireon::models
