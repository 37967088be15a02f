// "send-weixin-work-bot-message": one POST of a text or markdown message to a group bot's
// webhook; the reply is the output, whatever its status. The webhook address holds the bot's
// key, so it reaches no log line, error or diagnostic text.

#include "apps/weixin-work/weixin_work.h"
#include "base/app_params.h"
#include "credentials/base_credential.h"
#include "credentials/kinds.h"
#include "models/credential.h"
#include "models/http_exchange.h"
#include "utils/values.h"

namespace vireon::apps::weixin_work {
namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;

// Split at every "|", untrimmed: "" gives one empty text.
std::vector<std::string> MentionedList(const std::string& text) {
  // "a|b" is cut at index 1: "a" goes in, start becomes 2, no further bar is found and "b" ends
  // the list. "a|" gives "a" and an empty text.
  std::vector<std::string> list;
  std::string::size_type start = 0;
  for (;;) {
    auto bar = text.find('|', start);
    list.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return list;
    start = bar + 1;
  }
}

// The request bodies, keys in the order the group bot documents them.
struct BotContent {
  // Shared by both message types: the two bodies below differ in the key that holds it, "text" or
  // "markdown", which has to match msgtype.
  std::string content;
  std::vector<std::string> mentioned_list;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("content", &BotContent::content),
                           json::Field("mentioned_list", &BotContent::mentioned_list));
  }
};
struct TextBody {
  std::string chatid, msgtype;
  BotContent text;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("chatid", &TextBody::chatid), json::Field("msgtype", &TextBody::msgtype),
                           json::Field("text", &TextBody::text));
  }
};
struct MarkdownBody {
  std::string chatid, msgtype;
  BotContent markdown;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("chatid", &MarkdownBody::chatid),
                           json::Field("msgtype", &MarkdownBody::msgtype),
                           json::Field("markdown", &MarkdownBody::markdown));
  }
};

// A text parameter: absent gives "", anything else its formatted text.
std::string TextParam(const Json& params, std::string_view key) {
  // A null passed on to ParamFormatted would come back as "%!s(<nil>)" and be sent as if it were
  // content.
  return base::ParamValue(params, key).is_null() ? std::string() : base::ParamFormatted(params, key);
}

// NewSendBotMessage finds the credential, builds the node and runs Check, so Run can count on a
// webhook address that is not empty. The message type is not tested until Run.
class SendBotMessage : public IApp {
 public:
  SendBotMessage(BaseApp base, const Json& params, credentials::WeiXinWorkBot cred)
      : IApp(std::move(base)), Cred(std::move(cred)) {
    ChatId = TextParam(params, "chat_id");
    MsgType = TextParam(params, "msg_type");
    Content = TextParam(params, "content");
    MentionedListText = TextParam(params, "mentioned_list");
    WebhookUrl = Cred.WebHookUrl;
  }

  Status Check() override {
    if (WebhookUrl.empty()) return Status::Error("webhook_url should be set");
    return {};
  }

  RunResult Run() override {
    // Tested before anything is built or sent. The type decides the body's shape, and the
    // comparison is exact, so "Text" is refused.
    if (MsgType != "text" && MsgType != "markdown") return {true, Json(), Status::Error(" invalid message type")};
    BotContent message{Content, MentionedList(MentionedListText)};
    // Only one branch of the conditional runs, so message is moved from once.
    auto text = MsgType == "text" ? json::Marshal(TextBody{ChatId, MsgType, std::move(message)})
                                  : json::Marshal(MarkdownBody{ChatId, MsgType, std::move(message)});
    if (!text.ok()) {
      // Logged through the node's own line, and also returned so that the run fails.
      base_.WorkflowError("new request error", text.status().message());
      return {true, Json(), text.status()};
    }
    models::HttpCall call;
    call.url = WebhookUrl;
    call.method = "POST";
    call.body = *text;
    call.has_body = true;  // without a Content-Type: the exchange removes libcurl's default
    // Read at each run, so a value changed through BotMessageTimeout applies from the next message
    // on.
    call.timeout_ms = BotMessageTimeout().count();
    // No redirect is followed: the message goes to the configured address alone.
    call.max_redirects = 0;
    auto answer = models::HttpExchange(call);
    if (!answer.ok()) {
      // The detailed cause goes to the log only. The run's error is a fixed general text.
      base_.WorkflowError("request error", answer.status().message());
      return {true, Json(), Status::Error("接口执行错误")};
    }
    // An HTTP error status does not fail the node: its body is parsed and recorded like a
    // successful answer.
    return {true, utils::StrToJsonObj(answer->body), {}};
  }

  // Leaves out both WebhookUrl and Cred, as each of them holds the webhook address. A field added
  // to the class has to be weighed against that before it is listed here.
  std::string String() const {
    Json j = {{"BaseApp", base::BaseAppJson(Base())},
              {"ChatId", ChatId},
              {"MsgType", MsgType},
              {"Content", Content},
              {"MentionedList", MentionedListText}};
    return j.dump();
  }

  credentials::WeiXinWorkBot Cred;
  std::string ChatId, MsgType, Content, MentionedListText;
  std::string WebhookUrl;
};

Result<std::unique_ptr<IApp>> NewSendBotMessage(const AppData* data, BaseApp base) {
  if (!data) return base::NilAppData();
  const Json& params = base::ResolvedParams(*data);
  // A missing or unreadable "cred" gives 0, and the lookup below receives that 0 as its id.
  const int64_t id = base::ParamInt(params, "cred");
  auto cred = models::GetCreditByIdOrDefaultCred(base.User, "weixin-work-bot", id);
  // Has to come before cred is dereferenced below: a lookup that gave no usable credential returns
  // from here.
  if (Status refused = models::CheckNodeCredential(cred, "weixin-work-bot", id, data->name); !refused.ok())
    return refused;
  auto kind = credentials::NewCredentialFromText(cred->Template, cred->Parameters);
  if (!kind.ok()) {
    base.WorkflowError("NewCredential error:", kind.status().message());
    return kind.status();
  }
  // Null when the credential was built as another kind. The pointer refers into kind, so the node
  // gets a copy of the credential.
  const auto* bot = credentials::As<credentials::WeiXinWorkBot>(*kind);
  if (!bot) return Status::Error("weixin work bot credential should be set");
  // base is moved only here, because the lookup and the error line above still use it.
  auto node = std::make_unique<SendBotMessage>(std::move(base), params, *bot);
  // The failure is wrapped with the node's name and template, so the reader can tell which node of
  // the workflow lacks its address.
  if (Status st = node->Check(); !st.ok()) return base::CheckFailure(*data, st);
  return std::unique_ptr<IApp>(std::move(node));
}

}  // namespace

// One value for the whole process, returned by reference so that a caller can assign to it.
std::chrono::milliseconds& BotMessageTimeout() {
  static std::chrono::milliseconds timeout{5000};
  return timeout;
}

// SendBotMessage is local to this file, so callers hold an IApp and the cast here finds out
// whether it is this type.
std::string SendBotMessageString(const IApp& app) {
  const auto* n = dynamic_cast<const SendBotMessage*>(&app);
  return n ? n->String() : "";
}

std::span<const base::NodeType> WeiXinWorkApps() {
  // The sample's owner has no weixin-work-bot credential: the node fails on it.
  static constexpr base::NodeType kRows[] = {
      {.template_ = "send-weixin-work-bot-message",
       .construct = &NewSendBotMessage,
       .sample = {R"({"cred":0,"chat_id":"","msg_type":"text","content":"hi","mentioned_list":""})", true}},
  };
  return kRows;
}

}  // namespace vireon::apps::weixin_work
