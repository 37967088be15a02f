#include "controllers/webhook_controller.h"

#include <openssl/crypto.h>

#include "controllers/api_controller.h"
#include "controllers/controller_util.h"

#include "global/execution_log.h"
#include "models/api.h"
#include "models/app_inst.h"
#include "models/chatbot.h"
#include "models/execution.h"
#include "models/telegram_webhook.h"
#include "pkg/telegram/callback.h"
#include "pkg/telegram/updates.h"
#include "utils/crypto.h"
#include "utils/concurrent_maps.h"
#include "utils/logger.h"
#include "utils/queue.h"
#include "utils/redis_pool.h"

namespace vireon::controllers {

namespace {

struct HookUidAnswer {
  std::string Uid;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Uid", &HookUidAnswer::Uid));
  }
};

std::pair<std::string, Status> AddApiWebHookExecution(const std::string& method, const std::string& token,
                                                      const std::string& body) {
  const std::string key = method + " " + token;
  if (!models::IsWebHookTokenValid(key).ok()) return {"", Status::Error("workflow not exist")};
  auto found = models::Endpoints().GetWebHookByToken(key);
  if (!found.ok()) return {"", Status::Error(std::string(kInvalidParams))};
  const models::Workflow& w = **found;
  auto [uid, st] = models::CreateExecution(NewOutsideRun(w, body));
  // Nobody waits here for a synchronous endpoint's run: its result slot would stay for ever.
  if (utils::RdsPool() == nullptr) (void)utils::FastExecutionMapChannel().Remove(uid);
  if (!st.ok()) {
    log::Error("add execution with workflow id:", w.Id, ", name:", w.Name, ", error:", st.message());
    return {"", st};
  }
  return {uid, {}};
}

}  // namespace

void WebHookController::AsyncApiPost(BaseController& c) {
  const std::string token = Param(c, "token");
  if (token.empty()) return c.ResponseJsonError(kInvalidParams, "Invalid token");
  auto [uid, st] = AddApiWebHookExecution("POST", token, c.ctx.request.body);
  if (!st.ok()) return c.ResponseJsonError(RunRefusalCode(st, kInvalidParams), st.message());
  c.ResponseJsonOK(HookUidAnswer{uid});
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
  if (inst.Status == "done" || inst.Status == "error") return c.ResponseJsonError(kRepeatedOperation, kRepeatedOperation);
  if (inst.Status == "cancel") {
    return c.ResponseJsonError(kRepeatedOperation, inst.NodeId + "-" + inst.Name + " is canceled");
  }
  if (inst.Status != "doing") return c.ResponseJsonError(kNotReady, kNotReady);
  auto claimed = models::StoreCallbackData(*found, body);
  if (!claimed.ok()) return c.ResponseJsonError(kInvalidParams, claimed.status().message());
  // Only the callback whose write decided queues the node; the others change nothing.
  if (*claimed && !inst.ExecutionUid.empty() && !inst.NodeId.empty() && inst.Index >= 0 && inst.LoopIndex >= 0) {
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

bool SameSecret(const std::string& given, const std::string& want) {
  return given.size() == want.size() && CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

}  // namespace

void WebHookController::Telegram(BaseController& c) {
  const std::string token = Param(c, "token");
  if (token.empty()) return c.ResponseJsonError(kInvalidParams, "Invalid Token");
  const std::string& body = c.ctx.request.body;
  log::Debug("telegram webhook body:", body, " X-Real-Ip:", c.ctx.request.Header("X-Real-Ip"));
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
