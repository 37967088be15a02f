/*
 * Answers WeChat Official Account callbacks. The GET handler echoes the verification text once the
 * signature matches; the POST handler decrypts a message, builds its database row and picks a
 * reply from the account's settings. Immediate replies are written and stored by the handler
 * itself. A workflow reply instead passes copies of the message and row to a WorkflowReply object,
 * which polls the run on timers and later does the writing and storing. The two paths exclude each
 * other, so one readable message gets one answer and one row.
 */
#include "controllers/wx_official_account_controller.h"

#include <charconv>
#include <memory>
#include <string>

#include "controllers/api_controller.h"
#include "controllers/controller_util.h"
#include "models/credential_cache.h"
#include "models/execution.h"
#include "models/run_factory.h"
#include "models/official_account_msg.h"
#include "models/workflow.h"
#include "pkg/official_account/api.h"
#include "pkg/official_account/encryptor.h"
#include "pkg/wxcrypt/xml.h"
#include "utils/json.h"
#include "utils/logger.h"
#include "utils/time_source.h"
#include "utils/timers.h"

namespace vireon::controllers {
namespace {

constexpr std::string_view kXml = "text/xml; charset=utf-8";

using wxcrypt::XmlElement;

// The message as the decrypted XML gives it (the root's name is not examined).
struct WXSendTextMsg {
  std::string ToUserName, FromUserName, Content, MsgType;
  uint32_t CreateTime = 0;
  int64_t MsgId = 0;
};

// The stored form of an article reply.
struct Article {
  std::string Title, Description, PicUrl, Url;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Title", &Article::Title), json::Field("Description", &Article::Description),
                           json::Field("PicUrl", &Article::PicUrl), json::Field("Url", &Article::Url));
  }
};

template <class T>
bool ReadNumber(const std::string& text, T* out) {
  // An empty text reads as 0 instead of failing, so a message whose MsgId text is empty still
  // parses and is stored with the id "0".
  if (text.empty()) {
    *out = 0;
    return true;
  }
  // The number must fill the whole text: "12x" stops at the x and is refused, and so is a leading
  // space. A value too large for T is refused as well, for example 4294967296 for the 32-bit
  // CreateTime.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// An error from here makes Callback answer "fail" and store no row, because there is no message to
// build one from.
Result<WXSendTextMsg> ParseMessage(const std::string& plain) {
  auto doc = wxcrypt::ReadFlatXml(plain);
  if (!doc.ok()) return doc.status();
  WXSendTextMsg m;
  m.ToUserName = doc->Text("ToUserName");
  m.FromUserName = doc->Text("FromUserName");
  m.Content = doc->Text("Content");
  m.MsgType = doc->Text("MsgType");
  if (!ReadNumber(doc->Text("CreateTime"), &m.CreateTime)) return Status::Error("strconv.ParseUint: parsing CreateTime: invalid syntax");
  if (!ReadNumber(doc->Text("MsgId"), &m.MsgId)) return Status::Error("strconv.ParseInt: parsing MsgId: invalid syntax");
  return m;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(utils::Now().time_since_epoch()).count();
}

// The head every reply shares: sender and receiver swapped, the current time.
XmlElement ReplyHead(const WXSendTextMsg& m, const char* type) {
  // The initialisers are positional: name, text, a flag, children. The four head elements come
  // first, and the reply builders append their own elements to children afterwards.
  return {"xml",
          "",
          false,
          {{"ToUserName", m.FromUserName, false, {}},
           {"FromUserName", m.ToUserName, false, {}},
           {"CreateTime", std::to_string(NowSeconds()), false, {}},
           {"MsgType", type, false, {}}}};
}

XmlElement TextReply(const WXSendTextMsg& m, const std::string& content) {
  XmlElement x = ReplyHead(m, "text");
  x.children.push_back({"Content", content, false, {}});
  return x;
}

// Each outcome in this file goes out through here with status 200, failures included, so the body
// alone tells them apart.
void Answer(http::Context& ctx, std::string_view type, std::string body) {
  ctx.Write(200, std::string(type), std::move(body));
}

// ResponseMsg and ExecutionUid are left unset here; the reply code fills them in when it has a
// reply text or a run, before the row is stored.
models::WeiXinOfficialAccountMsg RowOf(const credentials::WeiXinOfficialAccount& a, const WXSendTextMsg& m) {
  models::WeiXinOfficialAccountMsg row;
  row.AppId = a.AppID;
  row.MsgId = std::to_string(m.MsgId);
  row.CreateTime = m.CreateTime;
  row.MsgType = m.MsgType;
  row.ReceiveMsg = m.Content;
  row.FromUserName = m.FromUserName;
  row.ToUserName = m.ToUserName;
  return row;
}

// Writes the reply as the whole answer.
void WriteReply(http::Context& ctx, const XmlElement& reply) {
  std::string xml = wxcrypt::WriteXml(reply);
  // Logged before the next line, which moves the string away.
  log::Debug("wx msg reply:", xml);
  Answer(ctx, kXml, std::move(xml));
}

// A "workflow" reply that waits for its run: whichever reading ends the wait writes the
// answer, stores the row and finishes the deferred response.
class WorkflowReply : public std::enable_shared_from_this<WorkflowReply> {
 public:
  // Deferring in the constructor, before the first timer is set, lets the handler return while the
  // response stays open. From then on this object owes done_ one Finish call, which each way out
  // of Tick ends in.
  WorkflowReply(http::Context& ctx, WXSendTextMsg msg, models::WeiXinOfficialAccountMsg row, std::string owner,
                std::string uid, std::string engine)
      : ctx_(ctx),
        done_(ctx.Defer()),
        msg_(std::move(msg)),
        row_(std::move(row)),
        owner_(std::move(owner)),
        uid_(std::move(uid)),
        engine_(std::move(engine)) {
    // Reads the member uid_, because the parameter uid has already been moved from.
    row_.ExecutionUid = uid_;
  }

  // Kept apart from the constructor because shared_from_this needs a shared_ptr that already owns
  // the object; inside the constructor it would throw std::bad_weak_ptr.
  void Start() { Schedule(); }

 private:
  utils::Timers& TheTimers() {
    auto* t = OfficialAccountWaitSettings().timers;
    return t ? *t : utils::ProcessTimers();
  }
  void Schedule() {
    // The captured pointer is what keeps this object alive between ticks, as StartWorkflowReply
    // drops its own at once. When a tick does not schedule another, the last reference goes and
    // the object is freed.
    TheTimers().After(OfficialAccountWaitSettings().poll, [self = shared_from_this()] { self->Tick(); });
  }

  // One poll step. A status that cannot be read becomes an empty string and counts as still
  // running, so a failed read costs one more step rather than ending the wait.
  void Tick() {
    const auto& wait = OfficialAccountWaitSettings();
    auto status = models::GetExecutionCacheStatus(uid_, engine_);
    const std::string s = status.ok() ? *status : std::string();
    if (s == "doing" || s == "todo" || s.empty()) {
      // Adds up planned steps, not measured time, so slow status reads lengthen the real wait.
      // With a poll of 100 and a limit of 4000, tick 40 reaches exactly 4000 and goes on; tick 41
      // reaches 4100 and times out.
      waited_ms_ += wait.poll.count();
      if (waited_ms_ > wait.limit.count()) return TimedOut();
      return Schedule();
    }
    Ended();
  }

  // The result of the stop is dropped, so the sender is answered either way. The row is stored
  // with its run id but without a reply text.
  void TimedOut() {
    log::Warn("weixin-official-account " + uid_ + " execute timeout, stop it");
    (void)models::UpdateExecutionStatus(owner_, uid_, "stop", engine_, nullptr);
    Finish("success");
  }

  void Ended() {
    auto output = models::GetExecutionOutput(owner_, uid_, engine_);
    if (!output.ok() || output->empty()) {
      log::Error("weixin-official-account ", uid_, " ", output.ok() ? "no workflow output" : output.status().message());
      return Finish("success");
    }
    // Set before the row is stored below, so that the row records the text that was sent.
    row_.ResponseMsg = *output;
    WriteReply(ctx_, TextReply(msg_, *output));
    models::AddWeiXinOfficialAccountMsg(row_);
    done_->Finish();
  }

  // Ends the wait without a workflow output; both callers leave ResponseMsg unset. The response is
  // completed last, after the body is written and the row stored.
  void Finish(std::string body) {
    Answer(ctx_, kTextContentType, std::move(body));
    models::AddWeiXinOfficialAccountMsg(row_);
    done_->Finish();
  }

  // Not owned: the context has to outlive the handler and stay valid until done_ is finished. The
  // message and row below are copies, since Callback's locals are gone by the time a tick runs.
  http::Context& ctx_;
  std::shared_ptr<http::Completion> done_;
  const WXSendTextMsg msg_;
  models::WeiXinOfficialAccountMsg row_;
  const std::string owner_, uid_, engine_;
  int64_t waited_ms_ = 0;
};

// What an immediate reply gave: none, a reply written, or an error ("success" is answered).
struct Replied {
  // False makes Callback write "success"; true means a body has already gone out and nothing may
  // be added.
  bool written = false;
  Status error;
};

Replied ImageReply(http::Context& ctx, const models::OfficialAccountCache& account, const WXSendTextMsg& m,
                   models::WeiXinOfficialAccountMsg& row) {
  const auto& a = account.Account;
  // Keeps what follows the last slash, so "/files/abc.png" gives "abc.png"; a text without a slash
  // is used whole.
  const std::string file_id = a.Image.substr(a.Image.rfind('/') == std::string::npos ? 0 : a.Image.rfind('/') + 1);
  // Must succeed before anything is written: on failure no body has gone out yet, so Callback can
  // still answer "success".
  auto media = official_account::GetImageId(file_id, account.User, a.AppID, a.AppSecret);
  if (!media.ok()) {
    log::Error("GetImageId error:", media.status());
    return {false, media.status()};
  }
  XmlElement x = ReplyHead(m, "image");
  x.children.push_back({"Image", "", false, {{"MediaId", *media, false, {}}}});
  WriteReply(ctx, x);
  // The row keeps the configured image path, not the media id that was sent.
  row.ResponseMsg = a.Image;
  return {true, {}};
}

Replied ArticleReply(http::Context& ctx, const credentials::WeiXinOfficialAccount& a, const WXSendTextMsg& m,
                     models::WeiXinOfficialAccountMsg& row) {
  XmlElement x = ReplyHead(m, "news");
  x.children.push_back({"ArticleCount", "1", false, {}});
  x.children.push_back({"Articles",
                        "",
                        false,
                        {{"Title", a.ArticleTitle, false, {}},
                         {"Description", a.ArticleDescription, false, {}},
                         {"PicUrl", a.ArticlePicUrl, false, {}},
                         {"Url", a.ArticleUrl, false, {}}}});
  WriteReply(ctx, x);
  // The row keeps the article as JSON rather than the XML sent. If encoding fails, the stored
  // reply is empty although the sender already has the article.
  auto text = json::Marshal(Article{a.ArticleTitle, a.ArticleDescription, a.ArticlePicUrl, a.ArticleUrl});
  row.ResponseMsg = text.ok() ? *text : std::string();
  return {true, {}};
}

// The "workflow" reply: true when the answer was deferred to the run's end (the row is stored
// then); false when the reply is over here, with the answer still to write.
bool StartWorkflowReply(BaseController& c, const models::OfficialAccountCache& account, const WXSendTextMsg& m,
                        models::WeiXinOfficialAccountMsg& row, Replied* replied) {
  const auto& a = account.Account;
  auto w = models::GetWorkflow(a.WorkflowId);
  // A credential runs its owner's workflows only.
  if (w.ok() && w->User != account.User) w = Status::Error("workflow " + std::to_string(a.WorkflowId) + " not found");
  if (!w.ok()) {
    *replied = {false, w.status()};
    return false;
  }
  // A disabled workflow is answered with an empty body; written is set so that Callback does not
  // add "success" to it. The row is still stored.
  if (!w->Enabled) {
    *replied = {true, {}};
    Answer(c.ctx, kTextContentType, "");
    return false;
  }
  auto [uid, created] = models::CreateExecution(models::NewRun(models::RunStart::kTrigger, models::RunWorkflow::Of(*w), m.Content));
  if (!created.ok()) {
    log::Error("add execution with workflow id:", w->Id, ", name:", w->Name, ", error:", created.message());
    // The uid comes back even when creation fails, so the stored row can still name the run.
    row.ExecutionUid = uid;
    *replied = {false, created};
    return false;
  }
  // The object gets its own copy of the row and stores that one. Callback must therefore return at
  // once on true, or the message would be stored twice.
  std::make_shared<WorkflowReply>(c.ctx, m, row, w->User, uid, w->Engine)->Start();
  return true;
}

}  // namespace

OfficialAccountWait& OfficialAccountWaitSettings() {
  // Created on first use and handed out by reference, so a change made by a caller is seen at the
  // next tick.
  static OfficialAccountWait wait;
  return wait;
}

void WeiXinOfficialAccountController::CallbackGet(BaseController& c) {
  const http::Request& r = c.ctx.request;
  const std::string appid = Param(c, "appId");
  const std::string signature = r.QueryValue("signature"), timestamp = r.QueryValue("timestamp"),
                    nonce = r.QueryValue("nonce"), echostr = r.QueryValue("echostr");
  log::Debug("CallbackGet appId:", appid, ", path:", r.path, ", ip:", r.Header("X-Real-Ip"), ", signature:", signature,
             ", timestamp:", timestamp, ", nonce:", nonce, ", echostr:", echostr);
  auto account = models::GetWeiXinOfficialAccount(appid);
  if (!account) {
    log::Error(appid, " weixin official account not found");
    return Answer(c.ctx, kTextContentType, "");
  }
  // The echo text goes back only after this check passes; an unknown account and a wrong signature
  // both get an empty body.
  if (official_account::CheckSignature(signature, account->Account.Token, timestamp, nonce)) {
    return Answer(c.ctx, kTextContentType, echostr);
  }
  log::Error("CheckSignature failed appId:", appid, ", signature:", signature, ", timestamp:", timestamp,
             ", nonce:", nonce);
  Answer(c.ctx, kTextContentType, "");
}

void WeiXinOfficialAccountController::Callback(BaseController& c) {
  const http::Request& r = c.ctx.request;
  const std::string appid = Param(c, "appId");
  // The POST reads msg_signature, not the signature parameter that CallbackGet uses; it is handed
  // to Decrypt together with the body.
  const std::string signature = r.QueryValue("msg_signature"), timestamp = r.QueryValue("timestamp"),
                    nonce = r.QueryValue("nonce");
  auto account = models::GetWeiXinOfficialAccount(appid);
  if (!account) return Answer(c.ctx, kTextContentType, "");
  const auto& a = account->Account;
  log::Debug("Callback appId:", appid, ", ip:", r.Header("X-Real-Ip"), ", msg_signature:", signature,
             ", timestamp:", timestamp, ", nonce:", nonce, ", body:", r.body);
  auto encryptor = official_account::Encryptor::NewEncryptor(a.AppID, a.Token, a.EncodingAESKey);
  if (!encryptor.ok()) return Answer(c.ctx, kTextContentType, "");
  // Here nonce comes before timestamp, the reverse of CheckSignature. Both are strings, so a swap
  // would compile and only show up as failed decryption.
  auto plain = encryptor->Decrypt(r.body, signature, nonce, timestamp);
  if (!plain.ok()) {
    log::Error("encryptor.Decrypt error: ", plain.error->ErrCode, " ", plain.error->ErrMsg);
    return Answer(c.ctx, kTextContentType, "");
  }
  log::Debug("Callback plain:", plain.value);
  auto msg = ParseMessage(plain.value);
  if (!msg.ok()) {
    log::Error("Callback=>Unmarshal, ", msg.status());
    return Answer(c.ctx, kTextContentType, "fail");
  }
  models::WeiXinOfficialAccountMsg row = RowOf(a, *msg);
  Replied replied;
  // With replies switched off nothing is written here, so the message gets "success" below and is
  // stored without a reply text.
  if (!a.EnableReplyMsg) {
    replied.written = false;
  } else if (a.MsgType == "text") {
    WriteReply(c.ctx, TextReply(*msg, a.Text));
    row.ResponseMsg = a.Text;
    replied.written = true;
  } else if (a.MsgType == "image") {
    replied = ImageReply(c.ctx, *account, *msg, row);
  } else if (a.MsgType == "text+image") {
    replied = ArticleReply(c.ctx, a, *msg, row);
  } else if (a.MsgType == "workflow" && a.WorkflowId > 0) {
    // True means the answer and the row now belong to the WorkflowReply. A "workflow" type without
    // a positive WorkflowId does not get here and falls to the empty answer below.
    if (StartWorkflowReply(c, *account, *msg, row, &replied)) return;
  } else {
    // No reply kind configured: an empty answer.
    Answer(c.ctx, kTextContentType, "");
    replied.written = true;
  }
  // WeChat takes "success" as received with no reply to show. Failed image and workflow replies
  // end here too, so the sender sees no error.
  if (!replied.written) Answer(c.ctx, kTextContentType, "success");
  models::AddWeiXinOfficialAccountMsg(row);
}

}  // namespace vireon::controllers
