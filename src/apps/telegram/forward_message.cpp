// "forward-telegram-message": forwardMessage of one message, from_chat_id to chat_id.

#include <exception>

#include "apps/telegram/telegram.h"
#include "apps/telegram/telegram_internal.h"
#include "base/app_params.h"
#include "pkg/telegram/client.h"

namespace vireon::apps::telegram {
namespace {

using base::AppData;
using base::BaseApp;
using base::Json;
using base::RunResult;

// Forwards one existing message from one chat to another and is done in a single run.
// NewForwardMessage builds the node, and TelegramNode::Run() calls Send(), which repeats Check()
// before it creates the client, so an unset id is refused before the forward is tried. Each
// outcome is final: the output is "ok" on success and null beside an error.
class ForwardMessage : public TelegramNode {
 public:
  ForwardMessage(BaseApp base, const Json& params, credentials::TelegramToken cred)
      : TelegramNode(std::move(base), std::move(cred)) {
    ChatId = base::ParamInt(params, "chat_id");
    FromChatId = base::ParamInt(params, "from_chat_id");
    MessageId = base::ParamInt(params, "message_id");
  }

  Status Check() override {
    // Zero means unset. Negative ids pass, since Telegram gives groups negative chat ids: a
    // forward from -1001 to 42 is accepted.
    if (ChatId == 0 || FromChatId == 0 || MessageId == 0)
      return Status::Error("chat_id/from_chat_id/message_id should be set");
    if (Cred.AccessToken.empty()) return Status::Error("access token should be set");
    return {};
  }

  RunResult Send() override {
    if (Status st = Check(); !st.ok()) return {true, Json(), st};
    auto api = vireon::telegram::BotAPI::New(Cred.AccessToken);
    if (!api.ok()) return {true, Json(), api.status()};
    auto sent = api->ForwardMessage(ChatId, FromChatId, MessageId);
    if (!sent.ok()) return {true, Json(), sent.status()};
    // The forwarded message's own id is not passed on; later nodes see only that it worked.
    return {true, Json("ok"), {}};
  }

  std::string String() const override {
    return FieldsText({{"ChatId", ChatId}, {"FromChatId", FromChatId}, {"MessageId", MessageId}});
  }

  int64_t ChatId = 0, FromChatId = 0, MessageId = 0;
};

}  // namespace

Result<std::unique_ptr<base::IApp>> NewForwardMessage(const AppData* data, BaseApp base) {
  return NewTelegramNode<ForwardMessage>(
      data, std::move(base), 4,
      "invalid parameters, credential/chat_id/from_chat_id/message_id is required");
}

}  // namespace vireon::apps::telegram
