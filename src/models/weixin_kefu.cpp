/*
 * Reads and writes weixin_kefu rows through the default database. Single-row lookups share
 * OneKeFu, and both it and the list turn rows into records with KeFuFromRow. The list then joins
 * each row in code to its chatbot, one lookup per row. Updating rows and then deleting by write
 * time form a pair: rows whose update_at was not moved past a chosen moment are the ones removed.
 */
#include "models/weixin_kefu.h"

#include "models/db_util.h"
#include "models/store_common.h"
#include "storage/model.h"

namespace vireon::models {

namespace {

constexpr const char* kKefuColumns =
    "id, user, open_kfid, name, avatar, link, create_at, update_at";

// Fills the struct by position, so the order here must follow the field order of WeiXinKeFu; the
// text fields share a type, and a swap would still compile.
WeiXinKeFu KeFuFromRow(const storage::Row& r) {
  return WeiXinKeFu{r.Int("id"),      r.Text("user"), r.Text("open_kfid"), r.Text("name"),
                    r.Text("avatar"), r.Text("link"), r.Text("create_at"), r.Text("update_at")};
}

// The where text is pasted into the statement, so it must be fixed SQL with ? marks; values go
// through args in the same order.
Result<WeiXinKeFu> OneKeFu(const std::string& where, const std::vector<storage::Param>& args) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto r = (*db)->QueryRow(
      std::string("SELECT ") + kKefuColumns + " FROM weixin_kefu WHERE " + where + " LIMIT 1",
      args);
  if (!r.ok()) return r.status();
  return KeFuFromRow(*r);
}

}  // namespace

Status RegisterWeiXinKeFuModels() {
  using namespace storage;
  return RegisterModel(
      Model("weixin_kefu",
            {BigInt("id").AutoIncrement(), Varchar("user", 100).Default(""),
             Varchar("open_kfid", 255).Default(""), Varchar("name", 255).Default(""),
             Varchar("avatar", 512).Default(""), Varchar("link", 512).Default(""),
             Timestamp("create_at").AutoNowAdd(), Timestamp("update_at").AutoNow()},
            {UniqueKey("weixin_kefu_uniq", {"open_kfid"}), Key({"user"}), Key({"name"})}));
}

Result<ChatbotPage> GetWeiXinKeFuList(const std::string& user, int64_t limit, int64_t offset) {
  auto page = CountAndPage(kKefuColumns, "FROM weixin_kefu WHERE user=?", " ORDER BY id DESC",
                           {user}, limit, offset);
  if (!page.ok()) return page.status();
  ChatbotPage out;
  out.total = page->total;
  for (const auto& r : page->rows) {
    WeiXinKeFu k = KeFuFromRow(r);
    auto bot = GetWeiXinKeFuChatbotByBotId(k.User, k.OpenKfId);
    if (!bot.ok()) {
      // The skipped row still counts in total, so a page can hold fewer rows than its limit
      // without being the last one.
      if (!bot.status().IsNotFound()) continue;
      ChatBot blank;
      blank.Bot = "weixin-kefu";
      blank.User = k.User;
      blank.BotId = k.OpenKfId;
      blank.WorkflowId = 0;
      blank.CredId = 0;
      bot = blank;
    }
    bot->Name = k.Name;
    bot->Avatar = k.Avatar;
    bot->Link = k.Link;
    out.rows.push_back(*std::move(bot));
  }
  return out;
}

Result<WeiXinKeFu> GetWeiXinKeFuByOpenKfId(const std::string& open_kfid) {
  return OneKeFu("open_kfid=?", {open_kfid});
}

Result<WeiXinKeFu> GetUserWeiXinKeFu(const std::string& user, const std::string& open_kfid) {
  return OneKeFu("user=? AND open_kfid=?", {user, open_kfid});
}

Result<int64_t> AddWeiXinKeFuRow(const WeiXinKeFu& k) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto r = (*db)->Exec(
      "INSERT INTO weixin_kefu (user, open_kfid, name, avatar, link) VALUES (?,?,?,?,?)",
      {k.User, k.OpenKfId, k.Name, k.Avatar, k.Link});
  if (!r.ok()) return r.status();
  return r->last_insert_id;
}

// Writes update_at through StoredTime, the same conversion DeleteWeiXinKeFuNotWrittenSince applies
// to its bound, so the two compare alike.
Status UpdateWeiXinKeFuRow(const WeiXinKeFu& k) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  return (*db)
      ->Exec("UPDATE weixin_kefu SET name=?, avatar=?, link=?, update_at=? WHERE id=?",
             {k.Name, k.Avatar, k.Link, StoredTime(**db, utils::Now()), k.Id})
      .status();
}

Status DeleteWeiXinKeFuNotWrittenSince(const std::string& user, utils::TimePoint since) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  // The bound is inclusive: with since at 10:00:00, a row stamped 10:00:00 goes and one stamped
  // 10:00:01 stays.
  return (*db)
      ->Exec("delete from weixin_kefu where user=? and update_at<=?",
             {user, StoredTime(**db, since)})
      .status();
}

Status DeleteWeiXinKeFuRow(const std::string& user, const std::string& open_kfid) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  return (*db)
      ->Exec("delete from weixin_kefu where open_kfid=? and user=?", {open_kfid, user})
      .status();
}

}  // namespace vireon::models
