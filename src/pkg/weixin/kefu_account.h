#pragma once
// A user's WeChat Work customer-service accounts: created, renamed, re-imaged and deleted at
// WeChat Work, and mirrored into "weixin_kefu" (models/weixin_kefu.h). The mirror deletes its
// stale rows only after a complete listing without error, so a failed page loses nothing.

#include <cstdint>
#include <string>

#include "models/credential_cache.h"
#include "utils/status.h"

namespace vireon::weixin {

// The user's first "weixin-work" credential's parameters.
Result<models::WeiXinWorkCache> GetUserWeiXinWorkCred(const std::string& user);

struct MirrorCounts {
  int64_t added = 0;
  int64_t updated = 0;
};
// Lists the accounts of the user's credential by pages of 100, adds or rewrites their rows
// (a row found by open_kfid keeps its user) and, after a complete listing, drops the user's
// rows not written for a day. An error (transport, parse, errcode) ends the listing and keeps
// every row; the counts so far come with it.
Result<MirrorCounts> SyncKeFuAccountListByUser(const std::string& user);

// The avatar names an upload of owner's: its text after the last "/" (or the whole text) is
// the file id. A missing upload fails before any call to WeChat Work. The contact link's
// error is answered together with the new id.
struct KeFuLink {
  std::string open_kfid;
  std::string link;
  Status link_error;
};
Result<KeFuLink> AddWeiXinKeFu(const std::string& owner, const std::string& name, const std::string& avatar,
                               const std::string& corp_id, const std::string& corp_secret);
Status UpdateWeiXinKeFu(const std::string& owner, const std::string& open_kfid, const std::string& name,
                        const std::string& avatar, const std::string& corp_id, const std::string& corp_secret);
// Deletes the account at WeChat Work and the user's mirror row, whatever WeChat Work answers.
Status DelWeiXinKeFu(const std::string& user, const std::string& open_kfid);
// Deletes an account by the credential's parameters (undoing a create whose save failed).
Status DeleteKeFuAccount(const std::string& open_kfid, const std::string& corp_id, const std::string& corp_secret);
Result<std::string> GetWeiXinKeFuContactWay(const std::string& open_kfid, const std::string& access_token);

}  // namespace vireon::weixin
