#pragma once
// What the poller and the webhook endpoint do with an update once they took it: presses to
// the press handling, channel posts logged, other messages routed as commands among the
// candidate chatbots. Thread-safety: may be called from any thread.

#include <string>
#include <vector>

#include "models/chatbot.h"
#include "pkg/telegram/routing.h"
#include "pkg/telegram/types.h"

namespace vireon::telegram {

// The enabled chatbots of the bot (the cache's entries of its bot id, in cache order); none
// when the cache cannot be read.
std::vector<models::ChatBot> EnabledChatbotsOfBot(const std::string& token);

// A message that is no command, from a chat a send node of this bot waits on: it becomes that
// node's trigger data, the wait is removed and the node queued again. False when no wait took
// it.
bool DeliverReply(const std::string& token, const Update& update);

// A message update: a reply to a waiting send node, else routed as a command among the candidates; a matched one is logged.
void HandleMessageUpdate(const std::string& token, const std::vector<models::ChatBot>& candidates,
                         const Update& update, Unmatched unmatched);

// An update posted to the bot's webhook, its secret checked: handled to its end, any age,
// failures logged (the service is answered {} whatever happens).
void HandleWebhookUpdate(const std::string& token, const Update& update);

}  // namespace vireon::telegram
