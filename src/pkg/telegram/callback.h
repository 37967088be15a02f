#pragma once
// Telegram button presses: the callback data the senders write, an approver's yes or no,
// and an inline-keyboard button that completes its waiting send node and queues the node it
// names. A press counts only from the bot, chat and message its buttons went to (approval
// buttons: from the approval credential's bot and the operation's approver); other presses
// change nothing. Of two presses of one message exactly one wins.
//
// Thread-safety: every function may be called from any thread.

#include <cstdint>
#include <string>

#include "pkg/telegram/client.h"
#include "pkg/telegram/types.h"
#include "utils/status.h"

namespace vireon::telegram {

inline constexpr const char* kApprovalData = "vireonhub#";
inline constexpr const char* kInlineKeyboardData = "inlinekeyboard#";

// "vireonhub#<operation id>#yes" or "...#no".
std::string ApprovalCallbackData(int64_t operation_id, bool yes);
// "inlinekeyboard#<row id>".
std::string InlineKeyboardCallbackData(int64_t row_id);

// Dispatches one press of the bot whose token is given; api is a client of that token.
// Malformed data is ignored without an error.
Status HandleCallbackQueryEvent(const std::string& token, const BotAPI& api, const Update& update);

// The approver's decision (1 yes, -1 no) on an approval operation.
Status DoApprovalUpdate(const std::string& token, const BotAPI& api, const Update& update,
                        int64_t operation_id, int64_t decision);

// The chat of the message that started a Telegram-triggered execution of the user.
Result<int64_t> GetChatIdFromTelegramUpdate(const std::string& user,
                                            const std::string& execution_uid);

// "2024-05-01 10:20:30.5 +0800 CST" of an RFC 3339 time, in the server's zone.
std::string PressTimeText(const std::string& rfc3339);

}  // namespace vireon::telegram
