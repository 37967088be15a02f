#include "apps/telegram/telegram.h"

#include <exception>

#include "apps/telegram/telegram_internal.h"
#include "base/app_params.h"
#include "credentials/base_credential.h"
#include "models/app_inst.h"
#include "models/credential.h"
#include "utils/values.h"

namespace vireon::apps::telegram {
namespace {

using base::Json;
using base::RunResult;

// Its output is the press the button handling stored as its trigger data; without one it waits.
class ReceiveInlineKeyboardEvent : public base::IApp {
 public:
  ReceiveInlineKeyboardEvent(const base::AppData&, base::BaseApp base) : IApp(std::move(base)) {}
  RunResult Resume(const Json&) override { return {false, Json(), {}}; }
  RunResult Run() override {
    const base::BaseApp& b = Base();
    // The button handling queues its instances at loop index 0, whatever this one's; a fast
    // run holds them in the process.
    auto inst = models::GetAppInst(b.User, b.ExecutionUid, b.AppInstId, b.Index, 0, b.Engine);
    if (!inst.ok() || inst->TriggerData.empty()) return {false, Json(), {}};
    return {true, utils::StrToJsonObj(inst->TriggerData), {}};
  }
  std::string String() const { return Json{{"BaseApp", base::BaseAppJson(Base())}}.dump(); }
};

}  // namespace

Result<credentials::TelegramToken> NodeTelegramCredential(const base::AppData& data,
                                                          const base::BaseApp& base,
                                                          const Json& params) {
  const int64_t id = base::ParamInt(params, "cred");
  auto cred = models::GetCreditByIdOrDefaultCred(base.User, "telegram", id);
  if (Status refused = models::CheckNodeCredential(cred, "telegram", id, data.name); !refused.ok())
    return refused;
  auto kind = credentials::NewCredentialFromText(cred->Template, cred->Parameters);
  if (!kind.ok()) {
    base.WorkflowError("NewCredential error:", kind.status().message());
    return kind.status();
  }
  const auto* token = credentials::As<credentials::TelegramToken>(*kind);
  if (!token) return Status::Error("Telegram credential should be set");
  return *token;
}

Result<std::unique_ptr<base::IApp>> NewReceiveInlineKeyboardEvent(const base::AppData* data,
                                                                  base::BaseApp base) {
  return base::New<ReceiveInlineKeyboardEvent>(data, std::move(base));
}

RunResult TelegramNode::Run() {
  try {
    return Send();
  } catch (const std::exception&) {
    return {true, Json(), TelegramPanic(Base())};
  }
}

std::string TelegramNode::FieldsText(const Json& fields) const {
  Json j = {{"BaseApp", base::BaseAppJson(Base())}};
  for (const auto& [k, v] : fields.items()) j[k] = v;
  return j.dump();
}

Status TelegramPanic(const base::BaseApp& base) {
  return Status::Error("Telegram panic occurred" + base.Error);
}

std::string TelegramNodeString(const base::IApp& app) {
  if (const auto* n = dynamic_cast<const TelegramNode*>(&app)) return n->String();
  if (const auto* r = dynamic_cast<const ReceiveInlineKeyboardEvent*>(&app)) return r->String();
  return "";
}

std::span<const base::NodeType> TelegramApps() {
  static constexpr base::NodeType kRows[] = {
      // The sample's owner has no Telegram credential: the node fails on it.
      {.template_ = "send-telegram-message",
       .construct = &NewSendTelegramMessage,
       .awaits = base::Awaits::kChatReply,
       .closes_reply_wait = true,
       .sample = {R"({"cred":0,"chat_id":1,"msg_type":"text","text":"hi","parse_mode":"Html"})",
                  true}},
      // The sample's owner has no Telegram credential: the node fails on it.
      {.template_ = "forward-telegram-message",
       .construct = &NewForwardMessage,
       .sample = {R"({"cred":0,"chat_id":1,"from_chat_id":2,"message_id":3})", true}},
      // The sample's owner has no Telegram credential: the node fails on it.
      {.template_ = "download-telegram-file-to-local",
       .construct = &NewDownloadFile,
       .sample = {R"({"cred":0,"file_id":"f","level":"high","storage_path":"in"})", true}},
      // The sample's owner has no Telegram credential: the node fails on it.
      {.template_ = "upload-local-file-to-telegram",
       .construct = &NewUploadLocalFile,
       .sample = {R"({"cred":0,"chat_id":1,"filepath":"a.txt"})", true}},
      // No press stored: it waits.
      {.template_ = "receive-inline-keyboard-event",
       .construct = &NewReceiveInlineKeyboardEvent,
       .awaits = base::Awaits::kButtonPress},
  };
  return kRows;
}

}  // namespace vireon::apps::telegram
