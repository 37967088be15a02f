/*
 * Sends each Telegram update to the part that handles it. A webhook update is split by kind: a
 * button press goes to the callback handler, a channel post is logged and dropped, and the rest
 * goes on as a message. A message is first offered to a node that waits for a reply, and it is
 * matched and routed as a command only when DeliverReply answers false.
 */
#include "pkg/telegram/updates.h"

#include "global/execution_log.h"
#include "models/app_inst.h"
#include "models/execution.h"
#include "models/wait.h"
#include "pkg/telegram/callback.h"
#include "utils/crypto.h"
#include "utils/json.h"
#include "utils/logger.h"

namespace vireon::telegram {

std::vector<models::ChatBot> EnabledChatbotsOfBot(const std::string& token) {
  auto bots = models::GetEnabledChatBotListFromCache();
  std::vector<models::ChatBot> out;
  if (!bots.ok()) return out;
  // The cached rows carry the MD5 of the bot token in Token, so the raw token would match none of
  // them.
  const std::string bot_id = utils::MD5(token);
  for (auto& b : *bots)
    if (b.Token == bot_id) out.push_back(std::move(b));
  return out;
}

bool DeliverReply(const std::string& token, const Update& update) {
  // A text that starts with "/" is left to command routing even while a node waits, and the wait
  // stays in place.
  if (!update.Message || !update.Message->Chat || update.Message->Text.starts_with("/"))
    return false;
  const Message& m = *update.Message;
  auto wait = models::GetWaitForReplyAppInst(utils::MD5(token), std::to_string(m.Chat->ID));
  if (!wait.ok()) {
    if (!wait.status().IsNotFound()) log::Error("get wait for reply error:", wait.status());
    return false;
  }
  // Of two replies only the one that removes the row goes on.
  auto claimed = models::ClaimWaitForReplyAppInst(wait->Id);
  // A lost claim answers true: another reply took the wait, and this one must not run as a command
  // as well. A failed claim answers false, so the message goes on to command routing.
  if (!claimed.ok() || !*claimed) return claimed.ok();
  const std::string reply = json::Dump(m);
  const std::string engine = models::GetExecutionEngineById(wait->WorkflowUser, wait->ExecutionUid);
  // The turn that waits, when the node loops: an earlier one is done already.
  if (Status st = models::SetTriggerData(wait->WorkflowUser, reply, wait->ExecutionUid,
                                         wait->NodeId, wait->Index, wait->LoopIndex, engine);
      !st.ok()) {
    // The wait is claimed by now, so the message counts as taken even here; false would route it
    // as a command too.
    log::Error("set reply of ", wait->ExecutionUid, "-", wait->NodeId, " error:", st);
    return true;
  }
  auto resumed = models::ResumeWaitingNode(wait->WorkflowUser, wait->ExecutionUid, wait->NodeId,
                                           wait->Index, wait->LoopIndex);
  if (!resumed.pushed.ok())
    log::Error("resume ", wait->ExecutionUid, "-", wait->NodeId, " error:", resumed.pushed);
  global::WorkflowInfo(wait->ExecutionUid, "reply of chat ", m.Chat->ID, " resumes ",
                       wait->NodeId);
  return true;
}

void HandleMessageUpdate(const std::string& token, const std::vector<models::ChatBot>& candidates,
                         const Update& update, Unmatched unmatched) {
  if (DeliverReply(token, update)) return;
  // The match serves the log line only: RouteTelegramUpdate gets the whole candidate list, not
  // this result.
  CmdMatch match = GetMatchedChatBotCmd(candidates, update);
  if (match.bot) {
    // Message is read unchecked, which relies on a match being found only for an update that has
    // one.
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
  // A failed cache read gives an empty list here, and a waiting node can still get its reply,
  // since DeliverReply does not use the candidates.
  HandleMessageUpdate(token, EnabledChatbotsOfBot(token), update, Unmatched::kReply);
}

}  // namespace vireon::telegram
