/*
 * Turns calls from outside into queued work: a published endpoint's POST becomes an execution, a
 * callback's body is stored before its waiting node is resumed, and a Telegram update is parsed
 * and then handed on once its secret matches. The checks stand in order and each refusal returns
 * at once, so a later step may rely on all the earlier ones. Helpers hand a refusal back as a
 * value and leave the reply to the handler.
 */
#include "controllers/webhook_controller.h"

#include <openssl/crypto.h>

#include <variant>

#include "controllers/api_controller.h"
#include "controllers/api_request.h"
#include "controllers/controller_util.h"
#include "global/execution_log.h"
#include "models/api.h"
#include "models/app_inst.h"
#include "models/chatbot.h"
#include "models/execution.h"
#include "models/run_factory.h"
#include "models/telegram_webhook.h"
#include "pkg/telegram/callback.h"
#include "pkg/telegram/updates.h"
#include "utils/crypto.h"
#include "utils/logger.h"
#include "utils/queue.h"

namespace vireon::controllers {

namespace {

// The success reply of AsyncApiPost. The JSON key is "Uid" with a capital letter, which is what
// clients read.
struct HookUidAnswer {
  std::string Uid;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Uid", &HookUidAnswer::Uid));
  }
};

// The run of a published endpoint's workflow with the raw body, for a caller that passes the
// endpoint's own checks (as on /v1/api): the uid, or why it was refused.
std::variant<std::string, CallerRefusal> AddApiWebHookExecution(const http::Request& r,
                                                                const std::string& method,
                                                                const std::string& token) {
  const std::string key = method + " " + token;
  if (!models::IsWebHookTokenValid(key).ok())
    return CallerRefusal{kInvalidParams, "workflow not exist"};
  // w below is reached through found, so found has to stay in scope until the execution is
  // created.
  auto found = models::Endpoints().GetWebHookByToken(key);
  if (!found.ok()) return CallerRefusal{kInvalidParams, std::string(kInvalidParams)};
  const models::Workflow& w = **found;
  // Without its row the endpoint's protection is unknown: nobody is let in.
  auto api = models::Endpoints().GetAPIByWorkflowId(w.Id);
  if (!api.ok()) {
    // A missing row is the caller's error; a failed read is reported as internal, without its
    // details.
    if (api.status().IsNotFound()) return CallerRefusal{kInvalidParams, "API Not Exist"};
    return CallerRefusal{kInternalError, std::string(kInternalError)};
  }
  // An empty result means the caller passed. This must stay ahead of CreateExecution, which starts
  // the run.
  if (auto refused = CheckEndpointCaller(r, **api)) return std::move(*refused);
  auto [uid, st] = models::CreateExecution(
      models::NewRun(models::RunStart::kTrigger, models::RunWorkflow::Of(w), r.body));
  if (!st.ok()) {
    log::Error("add execution with workflow id:", w.Id, ", name:", w.Name, ", error:", st.message());
    return CallerRefusal{RunRefusalCode(st, kInvalidParams), st.message()};
  }
  return uid;
}

}  // namespace

void WebHookController::AsyncApiPost(BaseController& c) {
  const std::string token = Param(c, "token");
  if (token.empty()) return c.ResponseJsonError(kInvalidParams, "Invalid token");
  auto added = AddApiWebHookExecution(c.ctx.request, "POST", token);
  // get_if gives null when the variant holds the uid, so the std::get below cannot throw.
  if (auto* refused = std::get_if<CallerRefusal>(&added))
    return c.ResponseJsonError(refused->code, refused->message);
  c.ResponseJsonOK(HookUidAnswer{std::get<std::string>(added)});
}

void WebHookController::SyncApiPost(BaseController& /*c*/) {}

void WebHookController::CallbackPost(BaseController& c) {
  const std::string id = Param(c, "callback_id");
  if (id.empty()) return c.ResponseJsonError(kInvalidParams, "Invalid callback_id");
  const std::string& body = c.ctx.request.body;
  auto found = models::FindCallbackInst(c.User, id);
  if (!found.ok()) {
    if (found.status().IsNotFound()) return c.ResponseJsonError(kNotExist, kNotExist);
    return c.ResponseJsonError(kInternalError, found.status().message());
  }
  const models::AppInst& inst = found->inst;
  // Only "doing" gets past these tests. "done", "error" and "cancel" count as repeated, the last
  // with its own text (node "n1" named "Ask" gives "n1-Ask is canceled"), and any other status is
  // not ready yet.
  if (inst.Status == "done" || inst.Status == "error") return c.ResponseJsonError(kRepeatedOperation, kRepeatedOperation);
  if (inst.Status == "cancel") {
    return c.ResponseJsonError(kRepeatedOperation, inst.NodeId + "-" + inst.Name + " is canceled");
  }
  if (inst.Status != "doing") return c.ResponseJsonError(kNotReady, kNotReady);
  // The status was read earlier, so two callbacks may both have seen "doing"; the stored result
  // tells which one won. A false value is no error: it skips the queueing and is still answered
  // with OK.
  auto claimed = models::StoreCallbackData(*found, body);
  if (!claimed.ok()) return c.ResponseJsonError(kInvalidParams, claimed.status().message());
  // Only the callback whose write decided queues the node; the others change nothing.
  if (*claimed && !inst.ExecutionUid.empty() && !inst.NodeId.empty() && inst.Index >= 0 && inst.LoopIndex >= 0) {
    // Counting and pushing report separately, and a failure of either is only logged: the body is
    // already stored, so the caller still gets OK.
    auto r = models::ResumeWaitingNode(inst.User, inst.ExecutionUid, inst.NodeId, inst.Index, inst.LoopIndex);
    log::Info("CallbackPost=>INCR inqueue appinst, after:", r.count.ok() ? *r.count : 0, " ",
              r.count.ok() ? std::string("<nil>") : r.count.status().message());
    global::WorkflowInfo(inst.ExecutionUid, "push callback appinst(", inst.Name, ":", inst.NodeId, ") back to ",
                         models::kAppInstQueue, " queue, result:",
                         r.pushed.ok() ? std::string("<nil>") : r.pushed.message());
  }
  c.ResponseJsonOK();
}

namespace {

// The lengths are compared first because CRYPTO_memcmp reads want.size() bytes of both texts. Its
// running time does not depend on where they differ, which a plain == would not promise.
bool SameSecret(const std::string& given, const std::string& want) {
  return given.size() == want.size() && CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

}  // namespace

void WebHookController::Telegram(BaseController& c) {
  const std::string token = Param(c, "token");
  if (token.empty()) return c.ResponseJsonError(kInvalidParams, "Invalid Token");
  const std::string& body = c.ctx.request.body;
  log::Debug("telegram webhook body:", body, " X-Real-Ip:", c.ctx.request.Header("X-Real-Ip"));
  // Parsing comes before the secret check, but the update is used only after it. An unreadable
  // body gets the same text as an empty token.
  auto update = telegram::ParseUpdate(body);
  if (!update.ok()) return c.ResponseJsonError(kInvalidParams, "Invalid Token");
  // Nothing is sent on a refusal: the body, and the chat it names, are the caller's.
  if (!SameSecret(c.ctx.request.Header("X-Telegram-Bot-Api-Secret-Token"),
                  models::TelegramWebhookSecret(token)))
    return c.ResponseJsonError(kPermissionDenied, kPermissionDenied);
  telegram::HandleWebhookUpdate(token, *update);
  c.ResponseJsonOK();
}

}  // namespace vireon::controllers
