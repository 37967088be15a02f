#include "pkg/telegram/updates.h"

#include "pkg/telegram/callback.h"
#include "utils/crypto.h"
#include "utils/logger.h"

namespace vireon::telegram {

std::vector<models::ChatBot> EnabledChatbotsOfBot(const std::string& token) {
  auto bots = models::GetEnabledChatBotListFromCache();
  std::vector<models::ChatBot> out;
  if (!bots.ok()) return out;
  const std::string bot_id = utils::MD5(token);
  for (auto& b : *bots)
    if (b.Token == bot_id) out.push_back(std::move(b));
  return out;
}

void HandleMessageUpdate(const std::string& token, const std::vector<models::ChatBot>& candidates,
                         const Update& update, Unmatched unmatched) {
  CmdMatch match = GetMatchedChatBotCmd(candidates, update);
  if (match.bot) {
    const auto& from = update.Message->From;
    log::Info(from ? from->UserName : "", "(", from ? from->ID : 0, ") ", match.bot->KeywordMatch,
              " matched updateId:", update.UpdateID);
  }
  auto routed = RouteTelegramUpdate(candidates, token, update, unmatched);
  if (routed.outcome == Routed::kFailed)
    log::Error("updateId:", update.UpdateID, " not started: ", routed.error);
}

void HandleWebhookUpdate(const std::string& token, const Update& update) {
  if (update.CallbackQuery) {
    auto api = BotAPI::New(token);
    if (!api.ok()) {
      log::Error("handleBotUpdates=>NewBotAPI err:", api.status());
      return;
    }
    if (Status st = HandleCallbackQueryEvent(token, *api, update); !st.ok()) log::Error(st);
    return;
  }
  if (update.ChannelPost) {
    const Message& p = *update.ChannelPost;
    log::Error("in channel ignore updateId:", update.UpdateID, " from:", p.From ? p.From->ID : 0,
               " caption:", p.Caption, " text:", p.Text,
               " animation:", p.Animation ? p.Animation->FileID : "");
    return;
  }
  HandleMessageUpdate(token, EnabledChatbotsOfBot(token), update, Unmatched::kReply);
}

}  // namespace vireon::telegram
