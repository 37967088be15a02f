/*
 * Pulls announced customer messages from WeChat Work and turns the newly stored ones into workflow
 * runs or a short reply. SyncWeiXinWorkMsg picks SyncRedis or SyncLocal, which let one caller work
 * on an account and leave later announcements to it as a mark; RunPasses walks the pages and
 * SyncMsg handles one of them. Within a page the message row is inserted before a run is started
 * or an answer sent, because that insert is what recognises a message already handled. The cursor
 * is carried in memory between pages and read from the store at the start of a pass.
 */
#include "pkg/weixin/kefu_sync.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "env/settings.h"
#include "global/identity.h"
#include "models/chatbot.h"
#include "models/execution.h"
#include "models/run_factory.h"
#include "models/store_common.h"
#include "models/weixin_work_msg.h"
#include "models/workflow.h"
#include "pkg/lock/lock.h"
#include "pkg/weixin/client.h"
#include "utils/logger.h"
#include "utils/redis_pool.h"

namespace vireon::weixin {
namespace {

constexpr int kLockSeconds = 30;

// The account's binding: the enabled chatbot of this corp's callback and owner, and its workflow.
struct Binding {
  // Only Id, WorkflowId and MsgType are filled by FindBinding; the other fields keep their
  // defaults and must not be relied on.
  models::ChatBot bot;
  models::Workflow workflow;
};
Result<Binding> FindBinding(const std::string& open_kfid, const KeFuCorp& corp) {
  auto db = models::Db();
  if (!db.ok()) return db.status();
  // Callback and owner are compared as well as the account id, so the row must carry exactly the
  // text KeFuCallbackPath gives for the announcing credential. Ordering by id makes the choice
  // stable if several rows match.
  auto row = (*db)->QueryRow(
      "select id, workflow_id, msg_type from chatbot where bot=? and enabled=1 and bot_id=? and "
      "callback=? and "
      "user=? order by id limit 1",
      {"weixin-kefu", open_kfid, KeFuCallbackPath(corp.corp_id, corp.agent_id), corp.owner});
  if (!row.ok()) return row.status();
  Binding b;
  b.bot.Id = row->Int("id");
  b.bot.WorkflowId = row->Int("workflow_id");
  b.bot.MsgType = row->Text("msg_type");
  auto wf = models::GetWorkflowById(b.bot.WorkflowId);
  if (!wf.ok()) return wf.status();
  b.workflow = *std::move(wf);
  return b;
}

// The allowed types: a JSON list of texts, or a single type as plain text.
Result<std::vector<std::string>> AllowedTypes(const std::string& msg_type) {
  auto doc = json::Parse(msg_type);
  if (!doc.ok()) {
    // A bare word such as text is not valid JSON, so it fails to parse and is taken here as a
    // single type. An empty value, or one with brackets, braces or quotes such as ["text" cut
    // short, is a damaged list and stays an error.
    if (!msg_type.empty() && msg_type.find_first_of("[]{}\"") == std::string::npos)
      return std::vector<std::string>{msg_type};
    return doc.status();
  }
  std::vector<std::string> out;
  if (doc->is_string()) return std::vector<std::string>{doc->get<std::string>()};
  if (!doc->is_array()) return Status::Error("json: msg_type is not a list");
  // Entries that are not texts are skipped; an empty list is valid and allows no text or event
  // message.
  for (const auto& t : *doc)
    if (t.is_string()) out.push_back(t.get<std::string>());
  return out;
}

bool Allowed(const std::vector<std::string>& allowed, const std::string& type) {
  return std::find(allowed.begin(), allowed.end(), type) != allowed.end();
}

// The default value means "stop": SyncMsg returns it when a page can't be fetched or parsed, and
// has_more being false ends RunPasses.
struct Page {
  std::string next_cursor;
  bool has_more = false;
};

// One page: fetch, filter, store, start or answer.
Page SyncMsg(const std::string& sync_token, const std::string& open_kfid, std::string cursor,
             const std::string& access_token, const KeFuCorp& corp) {
  // An empty cursor marks the start of a pass, which resumes from the stored position. If none can
  // be read, the request goes out with an empty cursor.
  if (cursor.empty()) {
    auto stored = models::GetNextCursor(open_kfid);
    if (stored.ok()) cursor = *stored;
  }
  nlohmann::ordered_json req{{"cursor", cursor},
                             {"token", sync_token},
                             {"limit", 0},
                             {"voice_format", 0},
                             {"open_kfid", open_kfid}};
  auto reply = PostJsonText("cgi-bin/kf/sync_msg", access_token, req.dump(), SyncTimeoutMs());
  if (!reply.ok()) return {};
  auto parsed = json::Parse(*reply);
  if (!parsed.ok() || !parsed->is_object()) return {};
  const json::Json& page = *parsed;
  // Built before the binding is looked up, so a page that is passed over below still reports its
  // cursor and has_more and the pass moves on to the next one.
  Page out{TextOf(page, "next_cursor"), IntOf(page, "has_more") != 0};
  // Looked up anew for each page, so a chatbot or workflow changed during a long sync takes effect
  // from the next page.
  auto binding = FindBinding(open_kfid, corp);
  if (!binding.ok()) {
    // No account of this corp's owner is bound: the page is passed over.
    log::Debug("syncMsg=>", open_kfid, " no bound chatbot: ", binding.status());
    return out;
  }
  auto allowed = AllowedTypes(binding->bot.MsgType);
  if (!allowed.ok()) {
    log::Error("syncMsg=>", open_kfid, " msg_type:", allowed.status());
    return out;
  }
  auto list = page.find("msg_list");
  if (list == page.end() || !list->is_array()) return out;
  const models::Workflow& wf = binding->workflow;
  // Copied by value because the message is altered below, while the parsed page stays as received.
  for (json::Json msg : *list) {
    if (!msg.is_object()) continue;
    const std::string msgtype = TextOf(msg, "msgtype");
    const json::Json* event = ObjectOf(msg, "event");
    // An event carries its account and customer ids inside the event object. They are lifted to
    // the top level, where the row and the run's input read them.
    if (msgtype == "event" && event) {
      msg["open_kfid"] = TextOf(*event, "open_kfid");
      msg["external_userid"] = TextOf(*event, "external_userid");
    }
    if (TextOf(msg, "open_kfid").empty()) msg["open_kfid"] = open_kfid;
    // Only text and event messages are checked against the list; other types, images among them,
    // pass whatever it says. An event is matched with its subtype, so event_type enter_session
    // needs the entry "event/enter_session".
    bool pass = true;
    if (msgtype == "text") pass = Allowed(*allowed, "text");
    if (msgtype == "event")
      pass = Allowed(*allowed, "event/" + (event ? TextOf(*event, "event_type") : ""));
    if (!pass) {
      log::Debug("workflowId:", binding->bot.WorkflowId, ", chatbot:", binding->bot.Id,
                 ", msgType:", msgtype, " not in allowed:", binding->bot.MsgType, ", ignore");
      continue;
    }
    models::WeiXinWorkMsg row;
    row.MsgId = TextOf(msg, "msgid");
    row.SendTime = IntOf(msg, "send_time");
    row.Origin = IntOf(msg, "origin");
    row.ExternalUserId = TextOf(msg, "external_userid");
    row.OpenKfId = TextOf(msg, "open_kfid");
    row.ServicerUserId = TextOf(msg, "servicer_userid");
    // Every row of a page holds the cursor of the page after it, not a position of its own.
    row.NextCursor = out.next_cursor;
    row.MsgType = msgtype;
    row.Msg = KeFuMessageJson(msg).dump();
    // Must come before the reply and the run. A message delivered again is refused here as a
    // duplicate, and the continue below keeps it from being answered or run twice; any other
    // storage error also skips the message, but is logged.
    auto id = models::AddWeiXinWorkMsg(row);
    if (!id.ok()) {
      if (!models::IsDuplicateWeiXinWorkMsg(id.status()))
        log::Error("syncMsg=>AddWeiXinWorkMsg ", id.status());
      continue;
    }
    if (!wf.Enabled) {
      log::Error("syncMsg=>", open_kfid, " no enabled workflow");
      (void)SendWeiXinKeFuTextMsg(row.ExternalUserId, open_kfid, row.MsgId, "service not enabled",
                                  access_token);
      continue;
    }
    if (msgtype == "image") {
      if (const json::Json* image = ObjectOf(msg, "image")) {
        const std::string media_id = TextOf(*image, "media_id");
        auto file = GetWxWorkTmpFile(wf.User, media_id, access_token);
        if (!file.ok()) {
          // A failed download doesn't hold the message back: the run still starts, with the
          // media_id but no media_url set here.
          log::Error("syncMsg=>GetWxWorkTmpFile=>", open_kfid, ", mediaId:", media_id,
                     ", err:", file.status());
        } else {
          std::string host = env::RunTimeCmdFlag.PublicHost;
          while (host.ends_with('/')) host.pop_back();
          // Added after the row was stored, so the link reaches the run's input but not
          // weixin_work_msg. Trailing slashes were cut from the host because the path brings its
          // own.
          msg["image"]["media_url"] = host + "/v1/user/download/" + file->file_id;
        }
      }
    }
    models::Execution e =
        models::NewRun(models::RunStart::kTrigger, models::RunWorkflow::Of(wf), KeFuMessageJson(msg).dump());
    e.Executor = row.ExternalUserId;  // the customer who wrote
    e.Status = "doing";               // as a chat's run: running from the moment it is asked for
    auto [uid, created] = models::CreateExecution(std::move(e));
    log::Info("create weixin kefu execution ", uid,
              " error:", created.ok() ? "<nil>" : created.message());
    // The row is linked in a second step because it had to exist before the run, whose uid is
    // known only now.
    if (Status s = models::SetWeiXinWorkMsgExecution(*id, uid); !s.ok())
      log::Error("syncMsg=>SetWeiXinWorkMsgExecution ", s);
  }
  return out;
}

// Passes until a page says there is no more.
void RunPasses(const std::string& sync_token, const std::string& open_kfid,
               const std::string& access_token, const KeFuCorp& corp) {
  // Left empty so that the first page starts from the stored cursor; later pages continue from the
  // cursor just received.
  std::string cursor;
  for (;;) {
    Page p = SyncMsg(sync_token, open_kfid, cursor, access_token, corp);
    if (!p.has_more) return;
    cursor = p.next_cursor;
  }
}

// In process: per account, whether a sync runs and the newest token announced meanwhile.
struct LocalAccount {
  // An entry exists only while a sync for the account runs. Announcements arriving meanwhile share
  // the one flag and overwrite the token: with A running and B then C announced, one more pass
  // follows, using C.
  bool running = false;
  bool again = false;
  std::string token;
};
// Guards the map and its entries. It is held only for short looks, not during token fetches or
// page requests.
std::mutex local_mu;
std::map<std::string, LocalAccount>& LocalAccounts() {
  // Allocated once and not freed, so threads still syncing at process exit don't meet a destroyed
  // map.
  static auto* m = new std::map<std::string, LocalAccount>;
  return *m;
}

std::string LockKey(const std::string& open_kfid) { return "SyncWeiXinWorkMsg#" + open_kfid; }
std::string MarkKey(const std::string& open_kfid) { return "SyncWeiXinWorkMsg#again#" + open_kfid; }

Status SyncLocal(const std::string& sync_token, const std::string& open_kfid,
                 const KeFuCorp& corp) {
  std::string token = sync_token;
  {
    std::lock_guard lock(local_mu);
    LocalAccount& a = LocalAccounts()[open_kfid];
    if (a.running) {
      a.again = true;
      a.token = sync_token;
      return {};
    }
    a.running = true;
  }
  auto access = GetWxWorkAccessToken(corp.corp_id, corp.corp_secret);
  for (;;) {
    if (access.ok()) RunPasses(token, open_kfid, *access, corp);
    // Looking at the flag and removing the entry happen under one lock. Otherwise an announcement
    // could set the flag just after the look and be erased with the entry.
    std::lock_guard lock(local_mu);
    LocalAccount& a = LocalAccounts()[open_kfid];
    if (!access.ok() || !a.again) {
      // The reference a is dead after this, so nothing below may read it. A failed token fetch
      // also ends here, dropping any mark left meanwhile.
      LocalAccounts().erase(open_kfid);
      return access.status();
    }
    a.again = false;
    token = a.token;
  }
}

// The newest token marked for the account, taken off the mark; "" without one.
std::string TakeMark(utils::RedisPool& pool, const std::string& open_kfid) {
  // GETDEL reads and removes in one step; with a separate GET and DEL, a mark written between the
  // two would be deleted unread. A Redis error looks the same as no mark.
  auto r = pool.Borrow().Command({"GETDEL", MarkKey(open_kfid)});
  return r.ok() && r->type == utils::RedisReply::Type::kString ? r->str : "";
}

Status SyncRedis(utils::RedisPool& pool, const std::string& sync_token,
                 const std::string& open_kfid, const KeFuCorp& corp) {
  std::string token = sync_token;
  for (;;) {
    auto lock = lock::NewDistributedLock(lock::kLockKindRedis, LockKey(open_kfid),
                                         lock::NewLockToken(), kLockSeconds, true);
    if (!lock->TryLock().held) {
      // Marked first, then tried once more: the holder may have let go in between.
      (void)pool.Borrow().Command({"SET", MarkKey(open_kfid), token, "EX", "600"});
      if (!lock->TryLock().held) {
        log::Debug("SyncWeiXinWorkMsg node:", global::LocalIp, " lock fail");
        return {};
      }
      // The mark just set is taken back, as this caller now does the work itself. It may hold a
      // newer token from another announcer, which then replaces this one.
      if (std::string marked = TakeMark(pool, open_kfid); !marked.empty()) token = marked;
    }
    log::Debug("SyncWeiXinWorkMsg node:", global::LocalIp, " lock success");
    auto access = GetWxWorkAccessToken(corp.corp_id, corp.corp_secret);
    if (!access.ok()) {
      (void)lock->UnLock();
      return access.status();
    }
    // Marks found while the lock is held are worked off here without letting go of it, reusing the
    // access token fetched above.
    for (;;) {
      RunPasses(token, open_kfid, *access, corp);
      std::string marked = TakeMark(pool, open_kfid);
      if (marked.empty()) break;
      token = marked;
    }
    (void)lock->UnLock();
    // A mark set between the last look and the release: its sync found the lock taken.
    std::string marked = TakeMark(pool, open_kfid);
    if (marked.empty()) return {};
    // The outer loop competes for the lock again with this token. If another node took it
    // meanwhile, the token is marked for that holder and this call returns.
    token = marked;
  }
}

}  // namespace

// The same text is stored by CreateWeiXinWorkBotTrans and compared for equality in FindBinding, so
// changing its form cuts off the rows already stored until they are written again.
std::string KeFuCallbackPath(const std::string& corp_id, const std::string& agent_id) {
  return "/v1/weixin_work/callback/" + corp_id + "/" + agent_id;
}

Status SyncWeiXinWorkMsg(const std::string& sync_token, const std::string& open_kfid,
                         const KeFuCorp& corp) {
  // The in-process flag covers this process alone; syncs in several processes exclude each other
  // only through Redis.
  if (auto pool = utils::RdsPool()) return SyncRedis(*pool, sync_token, open_kfid, corp);
  return SyncLocal(sync_token, open_kfid, corp);
}

nlohmann::ordered_json KeFuMessageJson(const json::Json& msg) {
  // ordered_json keeps the keys in the order they are set, so the order of the statements below is
  // the order of the stored text.
  nlohmann::ordered_json out;
  out["msgid"] = TextOf(msg, "msgid");
  out["open_kfid"] = TextOf(msg, "open_kfid");
  out["external_userid"] = TextOf(msg, "external_userid");
  out["send_time"] = IntOf(msg, "send_time");
  out["origin"] = IntOf(msg, "origin");
  out["servicer_userid"] = TextOf(msg, "servicer_userid");
  out["msgtype"] = TextOf(msg, "msgtype");
  auto object = [&](const char* key, std::initializer_list<const char*> fields) {
    const json::Json* o = ObjectOf(msg, key);
    if (!o) {
      out[key] = nullptr;
      return;
    }
    nlohmann::ordered_json part = nlohmann::ordered_json::object();
    for (const char* f : fields) part[f] = TextOf(*o, f);
    out[key] = std::move(part);
  };
  object("text", {"content", "menu_id"});
  object("event", {"event_type", "scene", "open_kfid", "external_userid", "welcome_code"});
  // media_url is filled only once SyncMsg has put it into the message, which is why this function
  // is called twice there: for the row before the download, for the run after it.
  object("image", {"media_id", "media_url"});
  return out;
}

}  // namespace vireon::weixin
