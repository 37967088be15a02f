// "weixin-kefu-trigger": the chatbot row that binds the workflow to a WeChat Work
// customer-service account. The account calls run in Prepare, before the save's transaction;
// Store writes the row on it; a save that fails after creating an account deletes it again.

#include "controllers/trigger_kind.h"
#include "models/chatbot.h"
#include "pkg/weixin/kefu_account.h"
#include "pkg/weixin/kefu_bot.h"
#include "utils/logger.h"
#include "utils/thread_group.h"

namespace vireon::controllers {
namespace {

class WeiXinKeFuKind : public TriggerKind {
 public:
  Status Prepare(TriggerSave& s) override {
    auto plan = weixin::PrepareWeiXinKeFuBot(s.user, s.graph, s.creating() ? 0 : s.row.Id);
    if (!plan.ok()) return plan.status();
    s.prepared = std::make_shared<weixin::KeFuBotPlan>(*std::move(plan));
    return {};
  }
  Status Store(storage::Session& tx, TriggerSave& s) override {
    auto* plan = static_cast<const weixin::KeFuBotPlan*>(s.prepared.get());
    if (!plan) return Status::Error("weixin-kefu-trigger: the save was not prepared");
    return weixin::CreateWeiXinWorkBotTrans(tx, s.user, s.row.Enabled, s.row.Id, *plan).status();
  }
  void Abandoned(const TriggerSave& s) override {
    if (auto* plan = static_cast<const weixin::KeFuBotPlan*>(s.prepared.get()))
      weixin::UndoWeiXinKeFuBot(*plan);
  }
  Status Release(storage::Session& tx, TriggerSave& s) override {
    return models::DeleteChatbotTrans(tx, s.row.Id);
  }
  Status Saved(const TriggerSave& s) override {
    SyncKeFuAccountsLater(s.user);
    return {};
  }
};

}  // namespace

void SyncKeFuAccountsLater(const std::string& user) {
  utils::Background().Run([user] {
    auto counts = weixin::SyncKeFuAccountListByUser(user);
    if (!counts.ok()) log::Error("SyncKeFuAccountListByUser user:", user, " ", counts.status());
  });
}

void RegisterWeiXinKeFuKind() {
  RegisterTriggerKind({"weixin-kefu-trigger"}, std::make_shared<WeiXinKeFuKind>());
}

}  // namespace vireon::controllers
