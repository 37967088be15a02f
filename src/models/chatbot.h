#pragma once
// Chatbot rows: one workflow bound to a chat entry point (a Telegram command or an "rpa-cmd"
// command), the typed options of a command, the two link tables, the registration made when
// a workflow with a chat trigger is saved, and the list of enabled Telegram bots that incoming
// messages are matched against.

#include <cstdint>
#include <string>
#include <vector>

#include "base/workflow.h"
#include "utils/json.h"
#include "utils/status.h"

namespace vireon::storage {
class Session;
}

namespace vireon::models {

// One row of "chatbot". Its JSON form (the cluster's copy of the enabled-bot list) takes the
// field names as keys and the two times as RFC 3339 texts.
struct ChatBot {
  int64_t Id = 0;
  std::string User;
  int64_t WorkflowId = -1;
  std::string Bot;    // "telegram", "weixin-kefu" or "rpa-cmd"
  std::string BotId;  // the kind's own id of the bot ("weixin-kefu": the open_kfid)
  std::string Name;
  std::string Avatar;
  std::string Description;
  std::string MsgType;
  std::string Targets;  // JSON list of the user names allowed to give the command
  std::string KeywordMatch;
  std::string Keyword;
  // The bot id (lowercase hex MD5 of the token), never the token itself: code that needs the
  // token reads it by CredId from the encrypted token cache.
  std::string Token;
  std::string Callback;
  std::string Link;
  std::string ExecuteIp;
  int64_t CredId = -1;
  std::string ReceiveMessage;  // "pull" or "callback"
  bool Enabled = false;
  bool IsDefaultCred = false;
  std::string CreateAt = "0001-01-01T00:00:00Z";
  std::string UpdateAt = "0001-01-01T00:00:00Z";
  static constexpr auto JsonFields() {
    using C = ChatBot;
    return std::make_tuple(
        json::Field("Id", &C::Id), json::Field("User", &C::User), json::Field("WorkflowId", &C::WorkflowId),
        json::Field("Bot", &C::Bot), json::Field("BotId", &C::BotId), json::Field("Name", &C::Name),
        json::Field("Avatar", &C::Avatar), json::Field("Description", &C::Description),
        json::Field("MsgType", &C::MsgType), json::Field("Targets", &C::Targets),
        json::Field("KeywordMatch", &C::KeywordMatch), json::Field("Keyword", &C::Keyword),
        json::Field("Token", &C::Token), json::Field("Callback", &C::Callback), json::Field("Link", &C::Link),
        json::Field("ExecuteIp", &C::ExecuteIp), json::Field("CredId", &C::CredId),
        json::Field("ReceiveMessage", &C::ReceiveMessage), json::Field("Enabled", &C::Enabled),
        json::Field("IsDefaultCred", &C::IsDefaultCred), json::Field("CreateAt", &C::CreateAt),
        json::Field("UpdateAt", &C::UpdateAt));
  }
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
// One multi-row insert; an empty list touches nothing. Without a session, on a connection of
// the default database.
Status AddChatBotParameters(storage::Session& tx, const std::vector<ChatBotParameter>& params);
Status AddChatBotParameters(const std::vector<ChatBotParameter>& params);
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

// Every row of the user with only Id and Name, enabled rows first; a failed query gives none.
std::vector<ChatBot> ChatbotList(const std::string& user);
struct ChatbotPage {
  std::vector<ChatBot> rows;
  int64_t total = 0;
};
// The user's rows, newest first: a search text keeps the rows whose name or description
// contains it (and then the kinds do not count), else a non-empty kinds list keeps those
// kinds; tags keep the rows carrying one of them, unless no row carries any.
Result<ChatbotPage> GetChatbotList(const std::string& user, int64_t limit, int64_t offset,
                                   const std::string& search, const std::vector<std::string>& kinds,
                                   const std::vector<std::string>& tags);
Result<ChatBot> GetChatbot(const std::string& user, int64_t id);
Result<ChatBot> GetLatestChatBot(const std::string& user);
Result<ChatBot> GetWeiXinKeFuChatbotByBotId(const std::string& user, const std::string& bot_id);
// The corp id and agent id of the callback path "/v1/weixin_work/callback/<corp>/<agent>";
// two empty texts for an empty callback, "invalid callback" for another shape.
Result<std::pair<std::string, std::string>> GetCorpIdAndAgentIdByWorkflowId(int64_t workflow_id);
// Deletes the user's workflow, its chatbot rows and their link rows in one transaction
// (none of them without a chatbot row); then refreshes the enabled-bot list in the background.
Status DeleteChatbots(const std::string& user, int64_t workflow_id);
// Sets the enabled flag of the workflow's chatbot rows and of the workflow itself; then
// refreshes the enabled-bot list in the background.
Status EnableChatbot(const std::string& user, int64_t workflow_id, bool enabled);
// The chatbot ids that carry one of the tags, each once, in the order found.
Result<std::vector<int64_t>> GetChatbotIdByTags(const std::string& user, const std::vector<std::string>& tags);
// The tags of the user's chatbots, once per chatbot that carries them.
Result<std::vector<std::string>> GetTagsByUser(const std::string& user);

// The Redis key of the cluster's copy of the enabled-bot list.
inline constexpr const char* kEnabledTelegramChatbotList = "enabled_telegram_chatbot_list";
// Rebuilds the list of enabled Telegram chatbots: the in-process list is replaced whole and,
// with Redis, the JSON copy under kEnabledTelegramChatbotList. A failed read stores the empty
// list (every bot counts as disabled until the next refresh) and is returned.
Status CacheEnabledChatBotList();
// With Redis the cluster's copy (a missing key or an unreachable Redis is an error), else the
// in-process list.
Result<std::vector<ChatBot>> GetEnabledChatBotListFromCache();
// The enabled Telegram chatbots of one bot (token = the MD5 of its token) that receive by
// "pull", read from the store now rather than from the list above.
Result<std::vector<ChatBot>> GetEnabledPullChatbotsOfBot(const std::string& bot_id);

}  // namespace vireon::models
