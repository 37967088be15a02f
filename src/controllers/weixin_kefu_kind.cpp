// "weixin-kefu-trigger": the chatbot row that binds the workflow to a WeChat Work
// customer-service account. The account calls run in Prepare, before the save's transaction;
// Store writes the row on it; a save that fails after creating an account deletes it again.

#include "controllers/trigger_hooks.h"
#include "controllers/trigger_kind.h"
#include "pkg/weixin/kefu_bot.h"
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
    if (auto* plan = static_cast<const weixin::KeFuBotPlan*>(s.prepared.get())) weixin::UndoWeiXinKeFuBot(*plan);
  }
  Status Release(storage::Session& tx, TriggerSave& s) override {
    return Triggers().chatbot.DeleteChatbotTrans(tx, s.row.Id);
  }
  Status Saved(const TriggerSave& s) override {
    utils::Background().Run([sync = Triggers().chatbot.SyncKeFuAccountListByUser, user = s.user] { sync(user); });
    return {};
  }
};

}  // namespace

void RegisterWeiXinKeFuKind() { RegisterTriggerKind({"weixin-kefu-trigger"}, std::make_shared<WeiXinKeFuKind>()); }

}  // namespace vireon::controllers
