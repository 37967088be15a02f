// "send-telegram-message": a text or a media file (of the owner's space, or fetched for the
// run) through a bot, with an optional inline keyboard whose buttons open an address or pick
// the node that runs next. Buttons or a wait for a reply leave the node waiting; the rows
// that resume it are stored before the send and bound to the message after it.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/telegram/telegram.h"
#include "apps/telegram/telegram_internal.h"
#include "base/app_params.h"
#include "models/app_inst.h"
#include "models/execution.h"
#include "models/user_space.h"
#include "models/wait.h"
#include "pkg/telegram/callback.h"
#include "pkg/telegram/client.h"
#include "utils/crypto.h"
#include "utils/values.h"

namespace vireon::apps::telegram {
namespace {

// Works in up to two passes over one node instance. The first settles the chat, stores a reply
// wait if asked for, then enters SendWithKeyboard(), which stores the button rows, sends, and
// binds the rows to the sent message. A later pass finds trigger data on the instance and returns
// it as the reply without sending again. InlineKeyboards and row_ids_ carry state between the
// steps: BuildKeyboard() fills them, ReplyMarkup() and BindKeyboard() read them, so that order
// must hold. A failed send ends the node instead of leaving it waiting.
struct ButtonData {
  int64_t Index = 0;
  std::string Name, Key, Value, Type;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("index", &ButtonData::Index),
                           json::Field("name", &ButtonData::Name),
                           json::Field("key", &ButtonData::Key),
                           json::Field("value", &ButtonData::Value),
                           json::Field("type", &ButtonData::Type));
  }
};

using base::AppData;
using base::BaseApp;
using base::Json;
using base::RunResult;

// Both keys are present even when a value is null, so a reader can tell "sent, no reply yet" from
// a reply.
Json RespData(Json result, Json reply) { return {{"result", result}, {"reply", reply}}; }

bool IsWebAddress(std::string uri) {
  std::transform(uri.begin(), uri.end(), uri.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return uri.starts_with("http://") || uri.starts_with("https://");
}

// The Bot API's method kind of a message kind; "" for a kind not sent.
std::string MediaKind(const std::string& msg_type) {
  if (msg_type == "image") return "photo";
  if (msg_type == "video") return "video";
  if (msg_type == "gif") return "animation";
  if (msg_type == "audio") return "audio";
  if (msg_type == "file") return "document";
  return "";
}

class SendTelegramMessage : public TelegramNode {
 public:
  SendTelegramMessage(BaseApp base, const Json& params, credentials::TelegramToken cred,
                      std::vector<ButtonData> buttons)
      : TelegramNode(std::move(base), std::move(cred)), ButtonList(std::move(buttons)) {
    ChatIdType = base::ParamFormatted(params, "chatid_type");
    ChatId = base::ParamInt(params, "chat_id");
    Caption = base::ParamFormatted(params, "caption");
    Ranges = base::FormattedList(base::ParamValue(params, "ranges"));
    MsgType = base::ParamFormatted(params, "msg_type");
    Text = base::ParamFormatted(params, "text");
    Uri = base::ParamFormatted(params, "uri");
    ParseMode = base::ParamText(params, "parse_mode");
    const Json& preview = base::ParamValue(params, "webpage_preview");
    // A missing webpage_preview means previews are on; only a value that is present can turn them
    // off.
    WebPagePreview = preview.is_null() || base::ParamBool(params, "webpage_preview");
    WaitForReply = base::ParamBool(params, "wait_for_reply");
  }

  Status Check() override {
    // The match is exact, so "html" is refused. The mode is required for media messages too,
    // although only SendText() uses it.
    if (ParseMode != "Markdown" && ParseMode != "Html" && ParseMode != "InlineKeyboard")
      return Status::Error("parse mode should be set, only Markdown/Html/InlineKeyboard is required");
    if (Cred.AccessToken.empty()) return Status::Error("access token should be set");
    return {};
  }

  RunResult Send() override {
    // Buttons alone are enough to keep the node waiting after a good send; WaitForReply below does
    // the same without buttons.
    bool finished = ButtonList.empty();
    if (Status st = Check(); !st.ok()) return {finished, Json(), st};
    // The chat has to be settled before the wait is stored and before media is sent, as both use
    // ChatId.
    if (ChatIdType == "Message") {
      auto chat = vireon::telegram::GetChatIdFromTelegramUpdate(base_.User, base_.ExecutionUid);
      if (!chat.ok()) return {finished, Json(), chat.status()};
      ChatId = *chat;
    }
    // A reply stored by the poller or the webhook: the node resumed with it.
    auto inst = models::GetAppInst(base_.User, base_.ExecutionUid, base_.AppInstId, base_.Index,
                                   base_.LoopIndex, base_.Engine);
    // This test comes before anything is stored or sent, so a resumed node hands over its reply
    // and does not send the message twice.
    if (inst.ok() && !inst->TriggerData.empty())
      return {true, RespData("ok", utils::StrToJsonObj(inst->TriggerData)), {}};
    // Nothing to send leaves nothing to press or answer: the node finishes.
    if (MsgType == "text" && Text.empty())
      return {true, RespData("empty message, ignore", Json()), {}};
    // A bare "/" names the root folder and no file, so it counts as empty.
    if (MsgType != "text" && (Uri.empty() || Uri == "/"))
      return {true, Json("empty filepath, ignore"), {}};
    // Leaving here, before the wait is stored, keeps an unsupported kind from waiting for an
    // answer to a message that was never sent.
    if (MsgType != "text" && MediaKind(MsgType).empty()) return {true, RespData("ok", Json()), {}};

    // The wait is stored first because a reply can arrive before the send call returns. If it
    // cannot be stored, nothing is sent.
    if (WaitForReply) {
      finished = false;
      models::WaitForReplyAppInst w;
      w.WorkflowUser = base_.User;
      w.ExecutionUid = base_.ExecutionUid;
      w.NodeId = base_.AppInstId;
      w.Index = base_.Index;
      w.LoopIndex = base_.LoopIndex;
      // The row holds a hash of the token, not the token itself; BindKeyboard() uses the same hash
      // for the buttons.
      w.CredHash = utils::MD5(Cred.AccessToken);
      w.Receiver = std::to_string(ChatId);
      if (auto added = models::AddWaitForReplyAppInst(w); !added.ok())
        return {true, Json(), added.status()};
    }
    RunResult r = SendWithKeyboard(finished);
    // A failed send leaves nothing to answer.
    if (WaitForReply && !r.error.ok())
      (void)models::CloseWaitForReplyAppInst(base_.ExecutionUid, base_.AppInstId, base_.Index,
                                            base_.LoopIndex);
    // Overrides whatever flag the send path returned: with an error there is no message to press
    // or answer, or its buttons could not be bound.
    if (!r.error.ok()) r.finished = true;
    return r;
  }

  std::string String() const override {
    Json buttons = Json::array();
    for (const auto& b : ButtonList)
      buttons.push_back(
          {{"index", b.Index}, {"name", b.Name}, {"key", b.Key}, {"value", b.Value}, {"type", b.Type}});
    // Cred is left out of these fields. InlineKeyboards stays an empty array until BuildKeyboard()
    // has run.
    return FieldsText({{"ChatIdType", ChatIdType},
                       {"ChatId", ChatId},
                       {"Caption", Caption},
                       {"Ranges", Ranges},
                       {"MsgType", MsgType},
                       {"Text", Text},
                       {"Uri", Uri},
                       {"InlineKeyboards", InlineKeyboards},
                       {"ButtonList", buttons},
                       {"ParseMode", ParseMode},
                       {"WebPagePreview", WebPagePreview},
                       {"WaitForReply", WaitForReply}});
  }

  // The ids of the nodes the "appinst" buttons lead to, in list order.
  std::vector<std::string> GetInlineKeyboardButtonAppInstIds() const {
    std::vector<std::string> out;
    // A "site" button is skipped because its value is an address: a site button followed by an
    // appinst button with value "n7" gives just "n7".
    for (const auto& b : ButtonList)
      if (b.Type == "appinst") out.push_back(b.Value);
    return out;
  }

  std::string ChatIdType;
  int64_t ChatId = 0;
  std::string Caption;
  std::vector<std::string> Ranges;
  std::string MsgType, Text, Uri;
  Json InlineKeyboards = Json::array();
  std::vector<ButtonData> ButtonList;
  std::string ParseMode;
  bool WebPagePreview = true;
  bool WaitForReply = false;

 private:
  // Stores a row per button and builds the keyboard; a row that cannot be stored fails the
  // run, since a press on its button would find nothing.
  Status BuildKeyboard() {
    // Both lists start afresh, so a repeated send cannot carry over buttons or row ids from an
    // earlier one.
    InlineKeyboards = Json::array();
    row_ids_.clear();
    for (const auto& b : ButtonList) {
      models::InlineKeyboardAppInst row;
      row.WorkflowId = base_.WorkflowId;
      row.WorkflowUser = base_.User;
      row.ExecutionUid = base_.ExecutionUid;
      row.NodeId = base_.AppInstId;
      row.Index = base_.Index;
      row.BtnName = b.Name;
      row.BtnType = b.Type;
      row.BtnKey = b.Key;
      row.BtnValue = b.Value;
      const int64_t id = models::AddInlineKeyboardAppInst(row);
      // An id of 0 signals that the insert failed. Rows stored for earlier buttons stay unbound,
      // since the send is given up here.
      if (id == 0) return Status::Error("store inline keyboard button " + b.Name + " failed");
      row_ids_.push_back(id);
      // Each button gets an array of its own, which Telegram shows as a separate line: two buttons
      // give [[a],[b]], stacked and not side by side.
      Json line = Json::array();
      if (b.Type == "site") line.push_back({{"text", b.Name}, {"url", b.Value}});
      // The callback data is made from the row's id, so the row has to exist before the keyboard
      // can be built.
      if (b.Type == "appinst")
        line.push_back(
            {{"text", b.Name}, {"callback_data", vireon::telegram::InlineKeyboardCallbackData(id)}});
      InlineKeyboards.push_back(std::move(line));
    }
    return {};
  }

  Json ReplyMarkup() const {
    // Without buttons the markup is null, not an object holding an empty keyboard.
    if (InlineKeyboards.empty()) return Json();
    return {{"inline_keyboard", InlineKeyboards}};
  }

  // Binds the stored buttons to the message they went with.
  Status BindKeyboard(const vireon::telegram::Message& sent) {
    if (row_ids_.empty()) return {};
    // The chat Telegram reports is preferred, as SendText() may have sent to the chat of the
    // trigger's update; ChatId is the fallback.
    const int64_t chat = sent.Chat ? sent.Chat->ID : ChatId;
    return models::SetInlineKeyboardMessage(row_ids_, utils::MD5(Cred.AccessToken), chat,
                                            sent.MessageID);
  }

  RunResult SendWithKeyboard(bool finished) {
    // Runs before the text and media branches split, so both find the markup ready.
    if (Status st = BuildKeyboard(); !st.ok()) return {true, Json(), st};
    if (MsgType == "text") {
      auto [result, st] = SendText();
      return {finished, RespData(result, Json()), st};
    }
    const std::string kind = MediaKind(MsgType);
    std::string fetched_folder;
    struct Cleanup {
      std::string& folder;
      ~Cleanup() {
        std::error_code ec;
        if (!folder.empty()) std::filesystem::remove_all(folder, ec);
      }
    } cleanup{fetched_folder};
    std::string content, name;
    if (IsWebAddress(Uri)) {
      auto local = FetchForRun(base_, Uri);
      if (!local.ok()) return {finished, Json(), local.status()};
      // Setting this arms Cleanup, which removes the whole download folder on every return from
      // here on. The bytes are therefore read into memory before the upload.
      fetched_folder = std::filesystem::path(*local).parent_path().string();
      std::ifstream in(*local, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      // A file that cannot be opened fails this test. An empty one passes with empty content,
      // because inserting no characters marks the output stream as failed, not the input.
      if (!in) return {finished, Json(), Status::Error("read " + Uri + " failed")};
      content = bytes.str();
      name = std::filesystem::path(*local).filename().string();
      Uri = *local;
    } else {
      const std::string relative = OwnerRelativePath(base_.User, Uri);
      auto bytes = models::ReadUserSpaceFile(base_.User, relative);
      if (!bytes.ok()) return {finished, Json(), bytes.status()};
      content = std::move(*bytes);
      name = std::filesystem::path(relative).filename().string();
    }
    auto api = vireon::telegram::BotAPI::New(Cred.AccessToken);
    if (!api.ok()) return {finished, Json(), api.status()};
    if (kind == "photo") base_.WorkflowDebug("upload file size:0 reuse:false");
    vireon::telegram::MediaConfig m;
    m.ChatID = ChatId;
    m.Kind = kind;
    m.Upload = true;
    m.FileName = name;
    m.Content = std::move(content);
    m.Caption = Caption;
    m.ReplyMarkup = ReplyMarkup();
    auto sent = api->SendMedia(m);
    // The flag given here does not matter on failure, since Send() sets it to finished for any
    // error.
    if (!sent.ok()) return {finished, RespData("ok", Json()), sent.status()};
    if (Status st = BindKeyboard(*sent); !st.ok()) return {true, RespData("ok", Json()), st};
    return {finished, RespData("ok", "ok"), {}};
  }

  std::pair<Json, Status> SendText() {
    auto api = vireon::telegram::BotAPI::New(Cred.AccessToken);
    if (!api.ok()) return {Json(), api.status()};
    vireon::telegram::MessageConfig msg;
    msg.ChatID = ChatId;
    msg.Text = Text;
    // "InlineKeyboard" names no Bot API parse mode: the text goes plain.
    if (ParseMode != "InlineKeyboard") msg.ParseMode = ParseMode;
    // The Bot API's switch is the reverse of the node's: previews on means disable is false.
    msg.DisableWebPagePreview = !WebPagePreview;
    msg.ReplyMarkup = ReplyMarkup();
    if (ChatIdType == "Message") {
      // Replying to "the message" makes sense only when a Telegram update started the run, so any
      // other trigger, or empty data, is an error.
      auto trigger = models::GetExecutionTriggerDataById(base_.User, base_.ExecutionUid);
      if (!trigger.ok() || trigger->first != "telegram-bot-trigger" || trigger->second.empty())
        return {Json(), Status::Error("Invalid UpdateID")};
      vireon::telegram::Update update;
      if (Status st = json::Unmarshal(trigger->second, &update); !st.ok()) return {Json(), st};
      if (update.UpdateID == 0) return {Json(), {}};
      if (update.Message && update.Message->Chat) {
        // Group chats have negative ids: in chat -1001 the text quotes the message it answers,
        // while in private chat 42 it goes out plain.
        if (update.Message->Chat->ID < 0) msg.ReplyToMessageID = update.Message->MessageID;
        msg.ChatID = update.Message->Chat->ID;
      }
    }
    auto sent = api->Send(msg);
    if (!sent.ok()) return {Json(), sent.status()};
    // The message is already out at this point, but unbound buttons could not be matched to it, so
    // the run still reports an error.
    if (Status st = BindKeyboard(*sent); !st.ok()) return {Json(), st};
    return {"ok", {}};
  }

  // Ids of the stored button rows, in ButtonList order; empty when there are no buttons, which
  // makes BindKeyboard() do nothing.
  std::vector<int64_t> row_ids_;
};

}  // namespace

Result<std::unique_ptr<base::IApp>> NewSendTelegramMessage(const AppData* data, BaseApp base) {
  if (!data) return base::NilAppData();
  const Json& params = base::ResolvedParams(*data);
  std::vector<ButtonData> buttons;
  const Json& list = base::ParamValue(params, "button_list");
  // A missing list means no buttons; a list that does not parse stops the node from being built.
  if (!list.is_null()) {
    if (Status st = json::FromJson(list, &buttons); !st.ok()) return st;
  }
  // The credential is looked up while base is still whole, since the construction below moves it
  // away.
  auto cred = NodeTelegramCredential(*data, base, params);
  if (!cred.ok()) return cred.status();
  return base::Checked(*data, std::make_unique<SendTelegramMessage>(
                                  std::move(base), params, std::move(*cred), std::move(buttons)));
}

}  // namespace vireon::apps::telegram
