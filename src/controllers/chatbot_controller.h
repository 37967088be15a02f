#pragma once
// The editor's chatbot pages under "/v1/chatbot": the Telegram chatbots and WeChat Work
// customer-service accounts of the signed-in user, their tags, switching and deleting them,
// and their day-by-day figures (new users, active users, received messages) with an overview.

#include "controllers/base_controller.h"

namespace vireon::controllers {

// A longer explicit range keeps its last days: every uncached past day costs a count query
// per figure.
inline constexpr size_t kMaxChatbotRangeDays = 366;

struct ChatBotController {
  static void Tags(BaseController& c);
  static void Telegram(BaseController& c);
  static void WeixinKefu(BaseController& c);
  static void Delete(BaseController& c);
  static void Enabled(BaseController& c);
  static void List(BaseController& c);
  static void DailyNewUsers(BaseController& c);
  static void DailyActiveUsers(BaseController& c);
  static void DailyReceivedMsg(BaseController& c);
  static void BotUserOverview(BaseController& c);
};

}  // namespace vireon::controllers
