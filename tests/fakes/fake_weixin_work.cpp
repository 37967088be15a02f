/*
 * Answers the WeChat Work calls for tokens, media, messages and customer-service accounts from
 * state that a test sets. Handle routes each request: gettoken comes first, every other path needs
 * a token issued here and is then checked for a planned failure, and what is not a media call must
 * carry a JSON object. Sync and AccountCall run with mu_ already held by Handle and must not lock
 * it. A separate lock, hold_mu_, lets a test stop one sync request midway by calling HoldNextSync,
 * WaitSyncHeld and ReleaseSync in that order.
 */
#include "fakes/fake_weixin_work.h"

#include <algorithm>

namespace vireon::testing {
namespace {

using nlohmann::json;

HttpResponse WorkJson(const json& body) {
  return {200, {{"Content-Type", "application/json"}}, body.dump()};
}
HttpResponse Errcode(int code, const std::string& msg) {
  return WorkJson({{"errcode", code}, {"errmsg", msg}});
}

// Drops the query and the leading slash: "/cgi-bin/gettoken?corpid=a" becomes "cgi-bin/gettoken",
// the form RequestsTo and FailPath expect. The empty case is kept apart because substr(1) would
// throw on it.
std::string PathOnly(const std::string& path) {
  std::string p = path.substr(0, path.find('?'));
  return p.empty() ? p : p.substr(1);
}

}  // namespace

FakeWeiXinWorkApi::FakeWeiXinWorkApi()
    : server_(
          std::make_unique<FakeHttpServer>([this](const HttpRequest& r) { return Handle(r); })) {}

std::vector<HttpRequest> FakeWeiXinWorkApi::RequestsTo(const std::string& path) const {
  std::vector<HttpRequest> out;
  for (auto& r : server_->requests())
    if (PathOnly(r.path) == path) out.push_back(r);
  return out;
}

// Checked only when a token is fetched; tokens issued under an earlier secret go on working.
void FakeWeiXinWorkApi::SetSecret(std::string corp_secret) {
  std::lock_guard lock(mu_);
  secret_ = std::move(corp_secret);
}
// Replaces the account's whole list. Cursors already handed out are positions in it, so to add
// messages pass the old ones first and the new ones behind them.
void FakeWeiXinWorkApi::SetMessages(const std::string& open_kfid, std::vector<json> messages) {
  std::lock_guard lock(mu_);
  messages_[open_kfid] = std::move(messages);
}
// n has to be at least 1: with 0 Sync would return empty pages that claim more, and the cursor
// would never move.
void FakeWeiXinWorkApi::SetPageSize(int n) {
  std::lock_guard lock(mu_);
  page_size_ = n;
}
// Code 0 lifts the failure. A request with an unknown token gets the token error instead, and
// gettoken is answered before failures are looked up, so it can't be made to fail here.
void FakeWeiXinWorkApi::FailPath(const std::string& path, int errcode, std::string errmsg) {
  std::lock_guard lock(mu_);
  if (errcode == 0) {
    failing_.erase(path);
  } else {
    failing_[path] = {errcode, std::move(errmsg)};
  }
}
// Lets an account listing break partway: with 100, the page at offset 0 is answered and the one at
// 100 fails. A negative offset turns this off.
void FakeWeiXinWorkApi::FailAccountListAt(int offset) {
  std::lock_guard lock(mu_);
  fail_list_at_ = offset;
}
void FakeWeiXinWorkApi::SetAccounts(std::vector<Account> accounts) {
  std::lock_guard lock(mu_);
  accounts_ = std::move(accounts);
}
std::vector<FakeWeiXinWorkApi::Account> FakeWeiXinWorkApi::accounts() const {
  std::lock_guard lock(mu_);
  return accounts_;
}
void FakeWeiXinWorkApi::SetMedia(const std::string& media_id, std::string bytes,
                                 std::string filename) {
  std::lock_guard lock(mu_);
  media_[media_id] = {std::move(bytes), std::move(filename)};
}
std::vector<json> FakeWeiXinWorkApi::replies() const {
  std::lock_guard lock(mu_);
  return replies_;
}
std::vector<std::string> FakeWeiXinWorkApi::uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

// To be called before the request is set off. Both flags are cleared so that a second round
// doesn't run through on the first one's release.
void FakeWeiXinWorkApi::HoldNextSync() {
  std::lock_guard lock(hold_mu_);
  hold_next_ = true;
  held_ = released_ = false;
}
// held_ stays set after the release, so this returns at once if the request has already arrived.
void FakeWeiXinWorkApi::WaitSyncHeld() {
  std::unique_lock lock(hold_mu_);
  hold_cv_.wait(lock, [this] { return held_; });
}
void FakeWeiXinWorkApi::ReleaseSync() {
  std::lock_guard lock(hold_mu_);
  released_ = true;
  hold_cv_.notify_all();
}

HttpResponse FakeWeiXinWorkApi::Handle(const HttpRequest& r) {
  const std::string path = PathOnly(r.path);
  if (path == "cgi-bin/kf/sync_msg") {
    // The hold comes before mu_ is taken, so a test can change the messages and other calls are
    // answered meanwhile; the held request then sees the changed state. The two locks are never
    // held together.
    std::unique_lock hold(hold_mu_);
    if (hold_next_) {
      // Cleared at once, so only one request is stopped and later ones pass.
      hold_next_ = false;
      held_ = true;
      hold_cv_.notify_all();
      hold_cv_.wait(hold, [this] { return released_; });
    }
  }
  std::unique_lock lock(mu_);
  if (path == "cgi-bin/gettoken") {
    int n = ++token_calls_;
    if (QueryValue(r.path, "corpsecret") != secret_) return Errcode(40001, "invalid secret");
    std::string token = "wwtoken-" + std::to_string(n);
    // Tokens are added and never withdrawn, so an older one still works after a new one is
    // fetched.
    tokens_.insert(token);
    return WorkJson({{"errcode", 0}, {"errmsg", "ok"}, {"access_token", token}, {"expires_in", 7200}});
  }
  if (!tokens_.contains(QueryValue(r.path, "access_token")))
    return Errcode(40014, "invalid access_token");
  if (auto f = failing_.find(path); f != failing_.end())
    return Errcode(f->second.first, f->second.second);
  if (path == "cgi-bin/media/get") {
    auto m = media_.find(QueryValue(r.path, "media_id"));
    if (m == media_.end()) return Errcode(40007, "invalid media_id");
    return {200,
            {{"Content-Type", "image/jpeg"},
             {"Content-Disposition", "attachment; filename=\"" + m->second.second + "\""},
             {"filename", m->second.second}},
            m->second.first};
  }
  if (path == "cgi-bin/media/upload") {
    if (r.body.find("name=\"media\"; filename=") == std::string::npos)
      return Errcode(40004, "invalid media");
    // The raw multipart body is kept, with its part headers and boundaries, so a test has to
    // search in it.
    uploads_.push_back(r.body);
    return WorkJson({{"errcode", 0},
                 {"errmsg", "ok"},
                 {"type", QueryValue(r.path, "type")},
                 {"media_id", "wmedia-" + std::to_string(++next_media_)},
                 {"created_at", "1700000000"}});
  }
  // Parsing without exceptions gives a discarded value for bad input, which is not an object; an
  // empty body and a JSON array end up in the same error.
  json body = json::parse(r.body, nullptr, false);
  if (!body.is_object()) return Errcode(47001, "data format error");
  if (path == "cgi-bin/kf/sync_msg") return Sync(body);
  if (path == "cgi-bin/kf/send_msg") {
    // Stored before the id is made, so the first reply is "sent-1".
    replies_.push_back(body);
    return WorkJson(
        {{"errcode", 0}, {"errmsg", "ok"}, {"msgid", "sent-" + std::to_string(replies_.size())}});
  }
  return AccountCall(path, body);
}

// An unknown account gets an empty list and so an empty page. With five messages and a page size
// of 2, the cursors run "cur-2", "cur-4" and "cur-5", and has_more is 0 on the last. Asking again
// from "cur-5" gives an empty page until the list grows.
HttpResponse FakeWeiXinWorkApi::Sync(const json& body) {
  const auto& list = messages_[body.value("open_kfid", "")];
  std::string cursor = body.value("cursor", "");
  // Skips the four characters of "cur-"; the cursor has to be one made below, as stoul throws on
  // text without a number.
  size_t from = cursor.empty() ? 0 : std::stoul(cursor.substr(4));
  size_t to = std::min(list.size(), from + static_cast<size_t>(page_size_));
  json page = json::array();
  for (size_t i = from; i < to; ++i) page.push_back(list[i]);
  return WorkJson({{"errcode", 0},
               {"errmsg", "ok"},
               {"next_cursor", "cur-" + std::to_string(to)},
               {"has_more", to < list.size() ? 1 : 0},
               {"msg_list", page}});
}

HttpResponse FakeWeiXinWorkApi::AccountCall(const std::string& path, const json& body) {
  const std::string kfid = body.value("open_kfid", "");
  auto found = std::find_if(accounts_.begin(), accounts_.end(),
                            [&](const Account& a) { return a.open_kfid == kfid; });
  if (path == "cgi-bin/kf/account/list") {
    int offset = body.value("offset", 0), limit = body.value("limit", 100);
    if (fail_list_at_ >= 0 && offset >= fail_list_at_)
      return Errcode(45009, "api freq out of limit");
    json list = json::array();
    // An offset past the end gives an empty list and no error, which tells a paging client to
    // stop.
    for (int i = offset; i < offset + limit && i < static_cast<int>(accounts_.size()); ++i)
      list.push_back({{"open_kfid", accounts_[i].open_kfid},
                      {"name", accounts_[i].name},
                      {"avatar", accounts_[i].avatar}});
    return WorkJson({{"errcode", 0}, {"errmsg", "ok"}, {"account_list", list}});
  }
  if (path == "cgi-bin/kf/add_contact_way") {
    if (found == accounts_.end()) return Errcode(95000, "invalid open_kfid");
    return WorkJson(
        {{"errcode", 0}, {"errmsg", "ok"}, {"url", "https://work.weixin.qq.com/kf/" + kfid}});
  }
  if (path == "cgi-bin/kf/account/add") {
    std::string id = "wk-new-" + std::to_string(++next_account_);
    // The media id is stored as the avatar just as it came and is not looked up. Growing the
    // vector may invalidate `found`, so it must not be used after this.
    accounts_.push_back({id, body.value("name", ""), body.value("media_id", "")});
    return WorkJson({{"errcode", 0}, {"errmsg", "ok"}, {"open_kfid", id}});
  }
  if (path == "cgi-bin/kf/account/update") {
    if (found == accounts_.end()) return Errcode(95000, "invalid open_kfid");
    // Both fields are overwritten, so one left out of the request is cleared rather than kept.
    found->name = body.value("name", "");
    found->avatar = body.value("media_id", "");
    return WorkJson({{"errcode", 0}, {"errmsg", "ok"}});
  }
  if (path == "cgi-bin/kf/account/del") {
    if (found == accounts_.end()) return Errcode(95000, "invalid open_kfid");
    accounts_.erase(found);
    return WorkJson({{"errcode", 0}, {"errmsg", "ok"}});
  }
  return {404, {}, "not found"};
}

}  // namespace vireon::testing
