#pragma once
// The WeChat Work API as the customer-service parts use it (base address: the setting
// WeiXinWorkApiEndpoint): access tokens, the text reply to a customer, temporary media down
// and up. Logs name the called path and the reply, never an access token, a corp secret or a
// sync token; error texts carry none of them either (the HTTP client leaves paths out).
//
// Thread-safe: every call is one exchange of its own.

#include <cstdint>
#include <string>

#include "utils/json.h"
#include "utils/status.h"

namespace vireon::weixin {

// Every call but the sync page's.
inline constexpr int64_t kCallTimeoutMs = 10000;
inline constexpr int64_t kSyncTimeoutMs = 5000;

// The endpoint setting without its trailing "/", then "/" and the path with its query.
std::string ApiUrl(const std::string& path_and_query);

// A fresh token per call: tokens are never cached.
Result<std::string> GetWxWorkAccessToken(const std::string& corp_id, const std::string& corp_secret);

struct ApiReply {
  std::string body;
  json::Json doc;  // the body parsed; an object
};
// POSTs the JSON body to "<path>?access_token=<token>" and answers the reply's body (logged
// with the path); only a transport error is an error.
Result<std::string> PostJsonText(const std::string& path, const std::string& access_token, const std::string& body,
                                 int64_t timeout_ms = kCallTimeoutMs);
// The same, the reply parsed: a reply that is not a JSON object is an error too; errcode is the
// caller's to read.
Result<ApiReply> PostJson(const std::string& path, const std::string& access_token, const json::Json& body,
                          int64_t timeout_ms = kCallTimeoutMs);
// The reply's errcode read as an integer (absent: 0) and the error whose text is its errmsg.
Status ErrcodeStatus(const json::Json& doc);

// Only a transport error is reported: the reply is logged whatever its errcode.
Status SendWeiXinKeFuTextMsg(const std::string& external_userid, const std::string& open_kfid,
                             const std::string& msgid, const std::string& content, const std::string& access_token);
// A message of any type (text, image, voice, video, file, link...) to a customer: body as
// the send call takes it without touser/open_kfid/msgid, which are added here. A non-zero
// errcode is an error.
Status SendWeiXinKeFuMsg(const std::string& external_userid, const std::string& open_kfid, const std::string& msgid,
                         json::Json body, const std::string& access_token);

struct TmpFile {
  std::string file_id;
  std::string path;  // "media/<user>/<file id>", relative to the working folder
};
// Downloads a temporary media file into "media/<user>/<new uuid>" (the folder made when
// missing) and records it as an upload of the user named by the reply's file name. The user
// must be one safe path segment; a failed status or a JSON errcode reply is an error and
// leaves no file behind.
Result<TmpFile> GetWxWorkTmpFile(const std::string& user, const std::string& media_id,
                                 const std::string& access_token);

// Uploads the local file as temporary media of that type ("image", "file", "video", "voice"):
// one multipart part "media" named by the file's base name. Answers the media_id.
Result<std::string> UploadTmpFile(const std::string& path, const std::string& access_token,
                                  const std::string& media_type);

// Tests shorten the limits.
void SetTimeoutsForTest(int64_t call_ms, int64_t sync_ms);
int64_t CallTimeoutMs();
int64_t SyncTimeoutMs();

}  // namespace vireon::weixin
