/*
 * Manages WeChat Work customer-service accounts and the local rows that mirror them. An operation
 * on accounts first gets an access token, from a corp id and secret that are either passed in or
 * read from the user's stored credential. Creating and updating share a first stage that uploads
 * the avatar, because the account call refers to it by media id. The rows are written by the sync
 * and by DelWeiXinKeFu, while the other operations change the remote side only.
 */
#include "pkg/weixin/kefu_account.h"

#include <chrono>

#include "models/credential.h"
#include "models/upload_file.h"
#include "models/weixin_kefu.h"
#include "pkg/weixin/client.h"
#include "utils/logger.h"

namespace vireon::weixin {
namespace {

// Serves as both page size and offset step; if the two differed, accounts would be skipped or read
// twice.
constexpr int64_t kPage = 100;

std::string TextOf(const json::Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string AvatarFileId(const std::string& avatar) {
  // The upload's id is the last path segment: "/files/abc" gives "abc", and a plain "abc" stays as
  // it is.
  auto slash = avatar.rfind('/');
  return slash == std::string::npos ? avatar : avatar.substr(slash + 1);
}

// The avatar's upload, a token and the avatar's media id: the first steps of create and update.
struct AvatarMedia {
  std::string access_token;
  std::string media_id;
};
Result<AvatarMedia> UploadAvatar(const char* fn, const std::string& owner, const std::string& avatar,
                                 const std::string& corp_id, const std::string& corp_secret) {
  // The local lookup comes first, so an unknown avatar fails before any request is sent.
  auto file = models::GetUploadFile(AvatarFileId(avatar), owner);
  if (!file.ok()) {
    log::Error(fn, "=>GetUploadFile, fileid:", AvatarFileId(avatar), ", ", file.status());
    return file.status();
  }
  auto token = GetWxWorkAccessToken(corp_id, corp_secret);
  if (!token.ok()) {
    log::Error(fn, "=>GetWxWorkAccessToken, corpId:", corp_id, ", ", token.status());
    return token.status();
  }
  // Content holds the path of the stored file, not its bytes: UploadTmpFile opens it.
  auto media = UploadTmpFile(file->Content, *token, "image");
  if (!media.ok()) {
    log::Error(fn, "=>UploadTmpFile, corpId:", corp_id, ", ", media.status());
    return media.status();
  }
  // The token goes back with the media id, so the account call that follows needs no second one.
  return AvatarMedia{*token, *media};
}

}  // namespace

Result<models::WeiXinWorkCache> GetUserWeiXinWorkCred(const std::string& user) {
  auto cred = models::GetCreditByUserAndTemplate(user, "weixin-work");
  if (!cred.ok()) return cred.status();
  models::WeiXinWorkCache w;
  if (Status s = json::Unmarshal(cred->Parameters, &w); !s.ok()) return s;
  return w;
}

// Copies the remote list into the rows, page by page. An error on the way returns early and keeps
// the rows written so far; only a complete listing reaches the cleanup, which removes rows not
// written for 24 hours, so an account deleted remotely can stay in the mirror for about a day.
Result<MirrorCounts> SyncKeFuAccountListByUser(const std::string& user) {
  MirrorCounts counts;
  auto cred = GetUserWeiXinWorkCred(user);
  if (!cred.ok()) return cred.status();
  auto token = GetWxWorkAccessToken(cred->CorpId, cred->CorpSecret);
  if (!token.ok()) return token.status();
  // A short page does not end the loop, an empty one does: with 150 accounts, offsets 0 and 100
  // bring data and 200 brings the empty page that stops it.
  for (int64_t offset = 0;; offset += kPage) {
    auto reply = PostJson("cgi-bin/kf/account/list", *token, {{"limit", kPage}, {"offset", offset}});
    if (!reply.ok()) return reply.status();
    // An error page would look empty: the listing is incomplete, so nothing is deleted.
    if (Status s = ErrcodeStatus(reply->doc); !s.ok()) return s;
    auto list = reply->doc.find("account_list");
    if (list == reply->doc.end() || !list->is_array() || list->empty()) break;
    for (const auto& account : *list) {
      if (!account.is_object()) continue;
      models::WeiXinKeFu row;
      row.User = user;
      row.OpenKfId = TextOf(account, "open_kfid");
      row.Name = TextOf(account, "name");
      row.Avatar = TextOf(account, "avatar");
      // Without an open_kfid there is no key to find or store the row by.
      if (row.OpenKfId.empty()) continue;
      // Costs one more request per account. A failed lookup does not stop the sync; the row is
      // then written with an empty link.
      auto link = GetWeiXinKeFuContactWay(row.OpenKfId, *token);
      row.Link = link.ok() ? *link : "";
      auto found = models::GetWeiXinKeFuByOpenKfId(row.OpenKfId);
      // The stored row is loaded and changed, so its fields that are not set here keep their
      // values.
      if (found.ok()) {
        found->Name = row.Name;
        found->Avatar = row.Avatar;
        found->Link = row.Link;
        Status s = models::UpdateWeiXinKeFuRow(*found);
        log::Info("update weixin kefu:", row.OpenKfId, ", name:", row.Name, ", res:", s);
        ++counts.updated;
      } else if (found.status().IsNotFound()) {
        // Only a definite "not found" adds a row. After another lookup error the account is passed
        // over, since the row might exist and be added twice.
        auto id = models::AddWeiXinKeFuRow(row);
        log::Info("add new weixin kefu:", row.OpenKfId, ", name:", row.Name, ", res:", id.status());
        ++counts.added;
      }
    }
  }
  (void)models::DeleteWeiXinKeFuNotWrittenSince(user, utils::Now() - std::chrono::hours(24));
  return counts;
}

Result<KeFuLink> AddWeiXinKeFu(const std::string& owner, const std::string& name, const std::string& avatar,
                               const std::string& corp_id, const std::string& corp_secret) {
  auto media = UploadAvatar("AddWeiXinKeFu", owner, avatar, corp_id, corp_secret);
  if (!media.ok()) return media.status();
  auto text = PostJsonText("cgi-bin/kf/account/add", media->access_token,
                           nlohmann::ordered_json{{"name", name}, {"media_id", media->media_id}}.dump());
  if (!text.ok()) return text.status();
  auto reply = json::Parse(*text);
  if (!reply.ok()) return reply.status();
  if (!reply->is_object()) return Status::Error("json: the reply is not an object");
  if (Status s = ErrcodeStatus(*reply); !s.ok()) return s;
  KeFuLink out;
  out.open_kfid = TextOf(*reply, "open_kfid");
  // The account exists remotely by now, so a failed link lookup does not fail the call: the caller
  // gets the new id together with link_error. A plain error would lose that id.
  auto link = GetWeiXinKeFuContactWay(out.open_kfid, media->access_token);
  if (link.ok()) {
    out.link = *link;
  } else {
    out.link_error = link.status();
  }
  return out;
}

Status UpdateWeiXinKeFu(const std::string& owner, const std::string& open_kfid, const std::string& name,
                        const std::string& avatar, const std::string& corp_id, const std::string& corp_secret) {
  // The avatar is uploaded anew on each update, even when only the name changes, because the
  // request always carries a media_id.
  auto media = UploadAvatar("UpdateWeiXinKeFu", owner, avatar, corp_id, corp_secret);
  if (!media.ok()) return media.status();
  auto reply = PostJson("cgi-bin/kf/account/update", media->access_token,
                        {{"open_kfid", open_kfid}, {"name", name}, {"media_id", media->media_id}});
  if (!reply.ok()) return reply.status();
  if (Status s = ErrcodeStatus(reply->doc); !s.ok()) {
    log::Error("UpdateWeiXinKeFu=>Errcode corpId:", corp_id, ", ", s);
    return s;
  }
  return {};
}

// Acts on the remote account only: unlike DelWeiXinKeFu it reports a non-zero errcode and leaves
// the mirrored row alone.
Status DeleteKeFuAccount(const std::string& open_kfid, const std::string& corp_id, const std::string& corp_secret) {
  auto token = GetWxWorkAccessToken(corp_id, corp_secret);
  if (!token.ok()) return token.status();
  auto reply = PostJson("cgi-bin/kf/account/del", *token, {{"open_kfid", open_kfid}});
  if (!reply.ok()) return reply.status();
  return ErrcodeStatus(reply->doc);
}

Status DelWeiXinKeFu(const std::string& user, const std::string& open_kfid) {
  auto cred = GetUserWeiXinWorkCred(user);
  if (!cred.ok()) return cred.status();
  auto token = GetWxWorkAccessToken(cred->CorpId, cred->CorpSecret);
  if (!token.ok()) return token.status();
  json::Json body{{"open_kfid", open_kfid}};
  auto reply = PostJsonText("cgi-bin/kf/account/del", *token, body.dump());
  // A missing credential, a failed token or a transport error keeps the row, so the deletion can
  // be tried again.
  if (!reply.ok()) return reply.status();
  // Whatever WeChat Work answers, the mirror forgets the account.
  Status del = models::DeleteWeiXinKeFuRow(user, open_kfid);
  // The caller gets the status of the row's deletion; a refusal by WeChat Work shows in the log
  // alone.
  log::Warn("DelWeiXinKeFuContactWay=>open_kfid:", open_kfid, ", rsp:", *reply);
  return del;
}

Result<std::string> GetWeiXinKeFuContactWay(const std::string& open_kfid, const std::string& access_token) {
  auto reply = PostJson("cgi-bin/kf/add_contact_way", access_token, {{"open_kfid", open_kfid}});
  if (!reply.ok()) return reply.status();
  if (Status s = ErrcodeStatus(reply->doc); !s.ok()) {
    // Logged here because the callers above carry on without a link, and the sync drops this
    // status altogether.
    log::Error("GetWeiXinKeFuContactWay=> open_kfid:", open_kfid, " ", s);
    return s;
  }
  return TextOf(reply->doc, "url");
}

}  // namespace vireon::weixin
