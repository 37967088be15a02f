/*
 * Turns a saved workflow's customer-service trigger into its chatbot row, in steps around the
 * save's transaction. PrepareWeiXinKeFuBot does the reading, the checks and the calls to WeChat
 * Work and gathers the outcome in a KeFuBotPlan; CreateWeiXinWorkBotTrans then writes that plan
 * through the caller's session without calling WeChat Work. When the save fails afterwards,
 * UndoWeiXinKeFuBot takes the same plan and removes the account if the preparation created it. The
 * plan is what links the three, so it must reach the later calls unchanged.
 */
#include "pkg/weixin/kefu_bot.h"

#include "base/app_params.h"
#include "models/credential.h"
#include "models/credential_cache.h"
#include "models/db_util.h"
#include "models/store_common.h"
#include "models/weixin_kefu.h"
#include "pkg/weixin/client.h"
#include "pkg/weixin/kefu_account.h"
#include "pkg/weixin/kefu_sync.h"
#include "storage/database.h"
#include "utils/logger.h"

namespace vireon::weixin {
namespace {

constexpr const char* kTrigger = "weixin-kefu-trigger";
// The command word of every customer-service row.
constexpr const char* kKeyword = "*";

// A text as it stands, any other present value as its JSON text (a list of message types
// stays a list), a missing one as "".
std::string StoredText(const json::Json& params, std::string_view key) {
  const json::Json& v = base::ParamValue(params, key);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  // For msg_type this is the form AllowedTypes in kefu_sync.cpp reads back: a list becomes a text
  // such as ["text","event/x"], while a plain string param was returned above without quotes.
  return v.dump();
}

std::string Trimmed(std::string s) {
  const char* ws = " \t\r\n\f\v";
  // A text of blanks only gives npos here, which erases everything; the next line then finds npos
  // again, and npos + 1 wraps to 0, so the empty text stays empty. " ab " becomes "ab".
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

// Whether the account is one of the user's: a mirror row, else listed by the credential.
Result<bool> IsUsersAccount(const std::string& user, const KeFuBotPlan& p) {
  // Any failure of the mirror look-up, not just a missing row, falls through to the listing, which
  // costs a token and at least one remote call.
  if (models::GetUserWeiXinKeFu(user, p.open_kfid).ok()) return true;
  auto token = GetWxWorkAccessToken(p.corp_id, p.corp_secret);
  if (!token.ok()) return token.status();
  for (int64_t offset = 0;; offset += 100) {
    auto reply = PostJson("cgi-bin/kf/account/list", *token, {{"limit", 100}, {"offset", offset}});
    if (!reply.ok()) return reply.status();
    if (Status s = ErrcodeStatus(reply->doc); !s.ok()) return s;
    auto list = reply->doc.find("account_list");
    // An empty or absent page is the end of the listing and the sole way to answer false.
    // Transport and errcode failures return a status instead, so the caller can tell "not yours"
    // from "could not ask".
    if (list == reply->doc.end() || !list->is_array() || list->empty()) return false;
    for (const auto& a : *list)
      if (a.is_object() && a.value("open_kfid", "") == p.open_kfid) return true;
  }
}

}  // namespace

Result<KeFuBotPlan> PrepareWeiXinKeFuBot(const std::string& user, const base::WorkflowData& graph,
                                         int64_t workflow_id) {
  const base::AppData* node = nullptr;
  for (const auto& a : graph.apps)
    if (a.template_ == kTrigger && !node) node = &a;
  if (!node) return Status::Error("weixin-kefu-trigger app not exist");
  KeFuBotPlan p;
  bool create_new = false;
  for (const auto& a : graph.apps) {
    if (a.template_ != kTrigger) continue;
    const json::Json& params = base::OwnParams(a);
    p.msg_type = StoredText(params, "msg_type");
    p.open_kfid = Trimmed(StoredText(params, "open_kfid"));
    p.name = StoredText(params, "open_kf_name");
    p.avatar = StoredText(params, "open_kf_avatar");
    create_new = base::ParamBool(params, "create_new_open_kfid");
  }
  const int64_t id = base::ParamInt(base::OwnParams(*node), "cred");
  auto cred = models::GetCreditByIdOrDefaultCred(user, "weixin-work", id);
  if (!cred.ok()) {
    log::Debug("GetWeiXinWorkCredInfo user:", user, " ", cred.status());
    return cred.status();
  }
  models::WeiXinWorkCache w;
  if (Status s = json::Unmarshal(cred->Parameters, &w); !s.ok()) return s;
  p.cred_id = cred->Id;
  // The flag follows what the node asked for: a missing, zero or negative "cred" means the default
  // credential, while cred_id above keeps the id of the one actually found.
  p.is_default_cred = id <= 0;
  p.corp_id = w.CorpId;
  p.corp_secret = w.CorpSecret;
  p.agent_id = w.AgentID;
  log::Debug("CreateWeiXinWorkBotTrans user:", user, ", corpId:", p.corp_id,
             ", agentId:", p.agent_id);

  auto db = models::Db();
  if (!db.ok()) return db.status();
  // Starting as NotFound lets an unsaved workflow (workflow_id 0) take the same path as one whose
  // query finds no row.
  Result<storage::Row> existing = Status::NotFound("no row");
  if (workflow_id > 0)
    existing = (*db)->QueryRow("select * from chatbot where workflow_id=? limit 1", {workflow_id});
  const bool has_row = existing.ok();
  // Only NotFound may count as "no row". Treating a database error that way would let create_new
  // make a second account for a workflow that already has one.
  if (!has_row && !existing.status().IsNotFound()) return existing.status();
  if (create_new) {
    if (has_row) {
      // Saving again with create_new still set reuses the account in the row, so repeated saves
      // rename one account rather than pile up new ones. The node's own open_kfid is replaced by
      // the row's.
      const std::string bot_id = existing->Text("bot_id");
      if (Status s = UpdateWeiXinKeFu(user, bot_id, p.name, p.avatar, p.corp_id, p.corp_secret);
          !s.ok()) {
        log::Error("CreateWeiXinWorkBotTrans=>UpdateWeiXinKeFu, BotId:", bot_id,
                   ", openKfName:", p.name, ", openKfAvatar:", p.avatar, ", corpId:", p.corp_id,
                   ", error:", s);
        return s;
      }
      p.open_kfid = bot_id;
      p.link = existing->Text("link");
      return p;
    }
    auto made = AddWeiXinKeFu(user, p.name, p.avatar, p.corp_id, p.corp_secret);
    if (!made.ok()) {
      log::Error("CreateWeiXinWorkBotTrans=>AddWeiXinKeFu, openKfName:", p.name,
                 ", openKfAvatar:", p.avatar, ", corpId:", p.corp_id, ", error:", made.status());
      return made.status();
    }
    p.open_kfid = made->open_kfid;
    p.link = made->link;
    // Set on this path alone, after the account exists; it is what permits UndoWeiXinKeFuBot to
    // delete it.
    p.created_account = true;
    return p;
  }
  if (p.open_kfid.empty()) return Status::Error("open_kfid is required");
  // This check spans all users but only enabled chatbots. Excluding workflow_id lets a workflow be
  // saved again with the account it already holds; for a new workflow the id is 0.
  auto used = (*db)->QueryRow(
      "select name from chatbot where bot=? and enabled=1 and bot_id=? and workflow_id<>? "
      "limit 1",
      {"weixin-kefu", p.open_kfid, workflow_id});
  if (used.ok())
    return Status::Error("OpenKfId is already used by:" + used->Text("name") +
                         ", do not duplicated");
  if (!used.status().IsNotFound()) return used.status();
  // The store keeps one row per account, command word and owner: a disabled workflow of the
  // same owner holds the account too, and is named rather than the store's refusal.
  auto held = (*db)->QueryRow(
      "select c.workflow_id, w.name from chatbot c left join workflow w on w.id=c.workflow_id "
      "where c.user=? and c.bot_id=? and c.keyword=? and c.workflow_id<>? limit 1",
      {user, p.open_kfid, kKeyword, workflow_id});
  if (held.ok())
    return Status::Error("OpenKfId " + p.open_kfid + " is already bound to the workflow \"" +
                         held->Text("name") + "\" (id " + std::to_string(held->Int("workflow_id")) +
                         "), do not duplicated");
  if (!held.status().IsNotFound()) return held.status();
  // Comes after the database checks because it may have to page through WeChat Work's account
  // list.
  auto mine = IsUsersAccount(user, p);
  if (!mine.ok()) return mine.status();
  if (!*mine)
    return Status::Error("open_kfid " + p.open_kfid + " is not an account of this credential");
  // An account known only from the credential's listing has no mirror row, so its link stays empty
  // in the plan.
  if (auto row = models::GetUserWeiXinKeFu(user, p.open_kfid); row.ok()) p.link = row->Link;
  return p;
}

Result<int64_t> CreateWeiXinWorkBotTrans(storage::Session& tx, const std::string& user,
                                         bool enabled, int64_t workflow_id, const KeFuBotPlan& p) {
  // Looked up again inside the transaction, since the preparation read the table outside it and
  // the row may have come or gone since. Here too an error other than NotFound must stop the
  // write, or a duplicate insert could follow.
  auto existing = tx.QueryRow("select id from chatbot where workflow_id=? limit 1", {workflow_id});
  if (!existing.ok() && !existing.status().IsNotFound()) return existing.status();
  const std::string now = models::StoredTime(tx.dialect(), utils::Now());
  const std::string callback = KeFuCallbackPath(p.corp_id, p.agent_id);
  if (existing.ok()) {
    // The user, keyword, targets and enabled columns are left as they are; the enabled argument
    // matters to the insert only.
    auto up = tx.Exec(
        "UPDATE chatbot SET bot=?, bot_id=?, name=?, avatar=?, msg_type=?, callback=?, cred_id=?, "
        "is_default_cred=?, link=?, update_at=? WHERE id=?",
        {"weixin-kefu", p.open_kfid, p.name, p.avatar, p.msg_type, callback, p.cred_id,
         p.is_default_cred, p.link, now, existing->Int("id")});
    if (!up.ok()) {
      log::Error("add weixin kefu bot webhook fail:", up.status());
      return up.status();
    }
    log::Info("add bot chatbot success 0");
    return int64_t{0};
  }
  auto ins = tx.Exec(
      "INSERT INTO chatbot (user, workflow_id, bot, bot_id, name, avatar, link, msg_type, targets, "
      "keyword, callback, "
      "cred_id, enabled, is_default_cred, create_at, update_at) VALUES "
      "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {user, workflow_id, "weixin-kefu", p.open_kfid, p.name, p.avatar, p.link, p.msg_type, "[]",
       kKeyword, callback, p.cred_id, enabled, p.is_default_cred, now, now});
  if (!ins.ok()) {
    log::Error("add weixin kefu bot webhook fail:", ins.status());
    return ins.status();
  }
  log::Info("add bot chatbot success ", ins->last_insert_id);
  return ins->last_insert_id;
}

void UndoWeiXinKeFuBot(const KeFuBotPlan& p) {
  // Without this guard a failed save would delete an account that existed before it, such as one
  // that was merely renamed or picked by open_kfid. A rename is not reverted.
  if (!p.created_account) return;
  if (Status s = DeleteKeFuAccount(p.open_kfid, p.corp_id, p.corp_secret); !s.ok())
    log::Error("UndoWeiXinKeFuBot=>delete open_kfid:", p.open_kfid, " ", s);
}

}  // namespace vireon::weixin
