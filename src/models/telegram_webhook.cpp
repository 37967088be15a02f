/*
 * Registers bot webhooks through form posts to the Bot API, and keeps a process-wide list of the
 * bindings read from the database. The URL and secret are derived from the token and settings on
 * each use, so nothing about them is stored here. Registration removes the old webhook before
 * setting the new one. The list is loaded by a query outside the mutex and swapped in as a whole,
 * so readers wait for no database work.
 */
#include "models/telegram_webhook.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "env/settings.h"
#include "models/http_exchange.h"
#include "models/store_common.h"
#include "storage/database.h"
#include "utils/crypto.h"
#include "utils/json.h"
#include "utils/logger.h"
#include "utils/thread_group.h"

namespace vireon::models {
namespace {

// The parts of the setWebhook answer that decide success; "result" is read as a boolean.
struct TelegramResp {
  bool Ok = false;
  bool Result = false;
  std::string Description;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("ok", &TelegramResp::Ok), json::Field("result", &TelegramResp::Result),
                           json::Field("description", &TelegramResp::Description));
  }
};

// Atomic because the limit can be changed while other threads are posting.
std::atomic<int64_t> timeout_ms{5000};

// Both methods get the same form, so deleteWebhook carries the URL and secret as well.
Result<HttpAnswer> PostWebhookForm(const std::string& token, const std::string& method) {
  HttpCall call;
  call.url = TelegramMethodUrl(token, method);
  call.form = {{"url", TelegramWebhookUrl(token)}, {"secret_token", TelegramWebhookSecret(token)}};
  call.timeout_ms = timeout_ms.load();
  return HttpExchange(call);
}

}  // namespace

std::string TelegramWebhookUrl(const std::string& token) {
  std::string host = env::RunTimeCmdFlag.PublicHost;
  // A host of slashes only has no other character to find and becomes empty; "/host//" becomes
  // "host".
  size_t b = host.find_first_not_of('/');
  host = b == std::string::npos ? "" : host.substr(b);
  while (host.ends_with('/')) host.pop_back();
  return host + "/v1/webhook/telegram/" + token;
}

// The first 32 of the 64 hex digits of an HMAC keyed with Salt. The same token and Salt give the
// same secret, so it can be recomputed for comparison; after a change of Salt, webhooks must be
// set again to match.
std::string TelegramWebhookSecret(const std::string& token) {
  return utils::HexEncode(utils::HmacSha256(env::RunTimeCmdFlag.Salt, "telegram-webhook:" + token))
      .substr(0, 32);
}

std::string TelegramMethodUrl(const std::string& token, const std::string& method) {
  return env::RunTimeCmdFlag.TelegramApiEndpoint + "/bot" + token + "/" + method;
}

// The error reports a failed exchange only; a refusal by the API shows in the body alone.
WebhookAnswer DeleteTelegramWebhook(const std::string& token) {
  auto answer = PostWebhookForm(token, "deleteWebhook");
  if (!answer.ok()) {
    log::Error("DeleteTelegramWebhook ", answer.status());
    return {"", answer.status()};
  }
  log::Warn("DeleteTelegramWebhook ", answer->body);
  return {answer->body, {}};
}

WebhookAnswer SetTelegramWebhook(const std::string& token) {
  // The result is ignored, so a failed removal does not keep the new webhook from being tried.
  // Without the removal, an unchanged URL could be answered with "Webhook is already set", which
  // the check below does not accept.
  DeleteTelegramWebhook(token);
  auto answer = PostWebhookForm(token, "setWebhook");
  if (!answer.ok()) {
    log::Error("SetTelegramWebhook ", answer.status());
    return {"", answer.status()};
  }
  TelegramResp resp;
  if (Status s = json::Unmarshal(answer->body, &resp); !s.ok()) {
    log::Error("SetTelegramWebhook ", s);
    return {answer->body, s};
  }
  if (resp.Ok && resp.Result && resp.Description == "Webhook was set") {
    log::Warn("SetTelegramWebhook ", answer->body);
    return {answer->body, {}};
  }
  // The URL's last element is the bot token: the error names the address without it.
  return {answer->body, Status::Error("Webhook:" + TelegramWebhookUrl("***") + "Error:" +
                                      resp.Description)};
}

namespace {

struct HeldWebhooks {
  std::mutex mu;
  std::shared_ptr<const std::vector<TelegramWebhook>> rows =
      std::make_shared<std::vector<TelegramWebhook>>();
};
HeldWebhooks& Held() {
  // Never freed, so threads still running at process exit can use it.
  static HeldWebhooks* h = new HeldWebhooks;
  return *h;
}

}  // namespace

// The inner join drops bindings whose workflow is disabled or gone.
Result<std::vector<TelegramWebhook>> GetAllTelegramWebHook() {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto rows = (*db)->Query(
      "SELECT t.id, t.token, t.cred_id, t.workflow_id, t.last_update_id, t.parameters FROM "
      "telegram_webhook t "
      "JOIN workflow w ON w.id=t.workflow_id WHERE w.enabled=1 ORDER BY t.id");
  if (!rows.ok()) return rows.status();
  std::vector<TelegramWebhook> out;
  for (const auto& r : *rows)
    out.push_back({r.Int("id"), r.Text("token"), r.Int("cred_id"), r.Int("workflow_id"),
                   r.Int("last_update_id"), r.Text("parameters")});
  return out;
}

// No matching row is not an error: the answer is then 0.
Result<int64_t> UpdateLastUpdateId(int64_t cred_id, int64_t workflow_id, int64_t last_update_id) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto r = (*db)->Exec(
      "UPDATE telegram_webhook SET last_update_id=?, update_at=? WHERE cred_id=? AND workflow_id=?",
      {last_update_id, NowText(), cred_id, workflow_id});
  if (!r.ok()) return r.status();
  return r->affected_rows;
}

// Nothing is committed here; the deletion stands or falls with the caller's transaction.
Result<int64_t> DeleteTelegramWebHook(storage::Session& tx, int64_t workflow_id) {
  auto r = tx.Exec("DELETE FROM telegram_webhook WHERE workflow_id=?", {workflow_id});
  if (!r.ok()) return r.status();
  return r->affected_rows;
}

std::vector<TelegramWebhook> TelegramAccessTokenToWorkflowIds() {
  // The list is copied under the mutex, so the caller can go through it while a reload replaces
  // the held one.
  std::lock_guard lock(Held().mu);
  return *Held().rows;
}

void ReloadTelegramAccessTokenToWorkflowIds() {
  auto rows = GetAllTelegramWebHook();
  if (!rows.ok()) log::Error("GetAllTelegramWebHook ", rows.status());
  // A failed read also replaces the list, so bindings from an earlier load do not stay in use.
  auto fresh = std::make_shared<const std::vector<TelegramWebhook>>(
      rows.ok() ? std::move(*rows) : std::vector<TelegramWebhook>{});
  std::lock_guard lock(Held().mu);
  Held().rows = std::move(fresh);
}

void UpdateTelegramAccessTokenToWorkflowIds() {
  // Works on its own copy, so no mutex is held during the updates; a failed row is logged and the
  // next one follows.
  for (const auto& row : TelegramAccessTokenToWorkflowIds()) {
    auto changed = UpdateLastUpdateId(row.CredId, row.WorkflowId, row.LastUpdateId);
    log::Warn("UpdateLastUpdateId cred_id:", row.CredId, " workflow_id:", row.WorkflowId,
              " last_update_id:", row.LastUpdateId, " rows:", changed.ok() ? *changed : 0,
              " err:", changed.ok() ? Status{} : changed.status());
  }
}

// The task may run after the caller has returned, so it must own what it captures.
void RunInBackground(std::function<void()> task) { utils::Background().Run(std::move(task)); }

void SetTelegramTimeoutMs(int64_t ms) { timeout_ms.store(ms); }

}  // namespace vireon::models
