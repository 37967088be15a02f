/*
 * Answers WeChat Work with the credential that the corp and agent in the path lead to. Both
 * handlers build a WXBizMsgCrypt from that credential and go on only with text it has verified and
 * opened. The GET side returns this text as it is, while the POST side reads it as XML and passes
 * the sync token and account id to a background task. No state is kept here between calls.
 */
#include "controllers/weixin_work_controller.h"

#include <string>

#include "controllers/controller_util.h"
#include "models/credential.h"
#include "models/credential_cache.h"
#include "pkg/weixin/kefu_sync.h"
#include "pkg/wxcrypt/work_crypt.h"
#include "pkg/wxcrypt/xml.h"
#include "utils/logger.h"
#include "utils/thread_group.h"
#include "utils/url_query.h"

namespace vireon::controllers {
namespace {

// Status 200 goes out with the failure texts too, so only the body tells them from a success.
void AnswerText(BaseController& c, std::string body) {
  c.ctx.Write(200, std::string(kTextContentType), std::move(body));
}

// Decoded once more, as WeChat Work's own examples do; a value that does not decode is empty.
std::string Unescaped(const std::string& v) { return utils::QueryUnescape(v).value_or(""); }

// The decrypted event with its sync token masked, for the log.
std::string Masked(const wxcrypt::FlatXml& event) {
  // Builds a copy and leaves the event unchanged, since Callback still needs the real token for
  // the sync. With Token "abc" and OpenKfId "wk1", the log shows "******" and "wk1".
  wxcrypt::XmlElement root{event.root, "", false, {}};
  for (const auto& [name, text] : event.fields)
    root.children.push_back({name, name == "Token" ? "******" : text, false, {}});
  return wxcrypt::WriteXml(root);
}

}  // namespace

void WeiXinWorkController::CallbackGet(BaseController& c) {
  const http::Request& r = c.ctx.request;
  const std::string corp = Param(c, "corpId"), agent = Param(c, "agentID");
  std::string signature = r.QueryValue("msg_signature"), timestamp = r.QueryValue("timestamp"),
              nonce = r.QueryValue("nonce"), echostr = r.QueryValue("echostr");
  log::Debug("CallbackGet corpId:", corp, ", agentId:", agent, ", path:", r.path,
             ", from:", r.Header("X-Real-Ip"), ", msg_signature:", signature,
             ", timestamp:", timestamp, ", nonce:", nonce);
  // All four are decoded before VerifyURL because the signature is computed over the timestamp,
  // nonce and echo text: a value still escaped would not match. For example, "a%2Bb" becomes "a+b"
  // here.
  signature = Unescaped(signature);
  timestamp = Unescaped(timestamp);
  nonce = Unescaped(nonce);
  echostr = Unescaped(echostr);
  auto cred = models::GetWeiXinWork(corp, agent);
  if (!cred) return AnswerText(c, "not exist");
  wxcrypt::WXBizMsgCrypt crypt(cred->Token, cred->EncodingAESKey, cred->CorpId);
  auto echo = crypt.VerifyURL(signature, timestamp, nonce, echostr);
  if (!echo.ok()) {
    log::Error("corpId:", corp, ", agentId:", agent, ", err:", echo.error->ErrMsg);
    return AnswerText(c, "fail");
  }
  // WeChat Work expects exactly the decrypted text, so it is sent without quotes or a JSON
  // wrapper.
  AnswerText(c, std::move(echo.value));
}

void WeiXinWorkController::Callback(BaseController& c) {
  const http::Request& r = c.ctx.request;
  const std::string corp = Param(c, "corpId"), agent = Param(c, "agentID");
  if (corp.empty() || agent.empty())
    return c.ResponseJsonError(kInvalidParams, "invalid corpId/agentID");
  const std::string signature = r.QueryValue("msg_signature"),
                    timestamp = r.QueryValue("timestamp"), nonce = r.QueryValue("nonce");
  // The body is still encrypted at this point; the opened event is logged further down, through
  // Masked.
  log::Warn("Callback, corpId:", corp, ", agentID:", agent, ", trigger data:", r.body,
            ",from:", r.Header("X-Real-Ip"));
  auto cred = models::GetWeiXinWork(corp, agent);
  if (!cred) return AnswerText(c, "not exist");
  wxcrypt::WXBizMsgCrypt crypt(cred->Token, cred->EncodingAESKey, cred->CorpId);
  auto plain = crypt.DecryptMsg(signature, timestamp, nonce, r.body);
  if (!plain.ok()) {
    log::Error("Callback=>DecryptMsg error:", plain.error->ErrMsg);
    return AnswerText(c, "fail");
  }
  // Only text that passed DecryptMsg is parsed, so the fields read below come from a verified
  // message.
  auto event = wxcrypt::ReadFlatXml(plain.value);
  if (!event.ok()) {
    log::Error("Callback=>Unmarshal ", event.status());
    return AnswerText(c, "fail");
  }
  log::Warn("Callback=>after decrypt app msg: ", Masked(*event));
  // The owner of the announcing credential: only its chatbots may take these customers.
  auto owner = models::GetCreditByOthers("/" + corp + "/" + agent, "weixin-work");
  // The sync needs owner->User, so a credential without a readable owner ends like a missing one.
  // The lookup name is built from the path: corp "ww1" and agent "7" give "/ww1/7".
  if (!owner.ok()) {
    log::Error("Callback=>credential owner of corpId:", corp, ", agentId:", agent, " ",
               owner.status());
    return AnswerText(c, "not exist");
  }
  weixin::KeFuCorp who{cred->CorpId, cred->CorpSecret, agent, owner->User};
  // Everything is captured by value because the task may run after this handler has returned and
  // event is gone. Its error can only be logged, as the reply does not wait for it.
  utils::Background().Run([token = event->Text("Token"), kfid = event->Text("OpenKfId"), who] {
    if (Status s = weixin::SyncWeiXinWorkMsg(token, kfid, who); !s.ok())
      log::Error("SyncWeiXinWorkMsg corpId:", who.corp_id, " ", s);
  });
  c.ResponseJsonOK(json::Json::object());
}

}  // namespace vireon::controllers
