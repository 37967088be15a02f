#pragma once
// Chatbot rows: one workflow bound to a chat entry point (a Telegram command or an "rpa-cmd"
// command), the typed options of a command, the two link tables, the registration made when
// a workflow with a chat trigger is saved, and the list of enabled Telegram bots that incoming
// messages are matched against.

#include <cstdint>
#include <string>
#include <vector>

#include "base/workflow.h"
#include "utils/status.h"

namespace vireon::storage {
class Session;
}

namespace vireon::models {

struct ChatBot {
  int64_t Id = 0;
  std::string User;
  int64_t WorkflowId = -1;
  std::string Bot;
  std::string BotId;
  std::string Name;
  std::string MsgType;
  std::string Targets;
  std::string KeywordMatch;
  std::string Keyword;
  // The bot id (lowercase hex MD5 of the token), never the token itself.
  std::string Token;
  std::string Callback;
  int64_t CredId = -1;
  std::string ReceiveMessage;
  bool Enabled = false;
  bool IsDefaultCred = false;
};

struct ChatBotParameter {
  int64_t BotId = -1;
  int64_t WorkflowId = -1;
  std::string Keyword;
  std::string Short;
  std::string Type;
  std::string StringValue;
  bool BooleanValue = false;
  int64_t IntegerValue = 0;
  double FloatValue = 0;
  std::string Description;
};

Status RegisterChatbotModels();

// Deletes the workflow's chatbot and option rows; either statement's failure is returned.
Status DeleteChatbotTrans(storage::Session& tx, int64_t workflow_id);
// One multi-row insert; an empty list touches nothing.
Status AddChatBotParameters(storage::Session& tx, const std::vector<ChatBotParameter>& params);
Result<std::vector<ChatBotParameter>> GetChatBotParametersByCmd(const std::string& keyword,
                                                                int64_t workflow_id);

struct TelegramWebHook {
  int64_t cred_id = 0;
  std::string access_token;
  std::string webhook_url;
  std::string receive_message;
  bool is_default = false;
};
Result<TelegramWebHook> GetTelegramWebHook(storage::Session& tx, const std::string& user,
                                           const List<base::AppData>& nodes);
// Writes the chatbot row (and the Telegram command's options) of a workflow whose trigger is
// "telegram-bot-trigger" or "rpa-cmd-trigger"; answers the new row's id.
Result<int64_t> CreateChatbotTrans(storage::Session& tx, const std::string& user, bool enabled,
                                   const base::WorkflowData& workflow, const std::string& trigger);

// The first chatbot row of the workflow, of any owner.
Result<ChatBot> GetChatBotByWorkflowId(int64_t workflow_id);

// Rebuilds the list of enabled Telegram chatbots; a failed read stores the empty list.
Status CacheEnabledChatBotList();
std::vector<ChatBot> GetEnabledChatBotListFromCache();

}  // namespace vireon::models
