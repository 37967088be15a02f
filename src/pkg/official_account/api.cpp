/*
 * Gets access tokens and media ids for reply images from the Official Account API, and checks the
 * signature of an address verification. GetImageId is the longest path: on a cache miss it looks
 * up the upload's record, then UploadImage takes a token from GetAccessTokenFromCache and posts
 * the file. Both caches stand in front of an HTTP call, and a cache read that fails counts as a
 * miss, not as an error. Failed calls come back as a Status, so the text may be used after ok()
 * only.
 */
#include "pkg/official_account/api.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "env/settings.h"
#include "models/http_exchange.h"
#include "models/upload_file.h"
#include "pkg/wxcrypt/wxcrypt.h"
#include "utils/cache.h"
#include "utils/json.h"
#include "utils/logger.h"
#include "utils/redis_pool.h"

namespace vireon::official_account {
namespace {

constexpr int64_t kTokenTimeoutMs = 5000;

std::string ApiUrl(const std::string& path_and_query) {
  std::string base = env::RunTimeCmdFlag.WeiXinOfficialAccountApiEndpoint;
  while (base.ends_with('/')) base.pop_back();
  return base + "/" + path_and_query;
}

// The reply as logged: the token replaced.
std::string WithoutToken(const std::string& body) {
  auto doc = json::Parse(body);
  if (!doc.ok() || !doc->is_object()) return body;
  if (doc->contains("access_token")) (*doc)["access_token"] = "******";
  // Serialised again from the parsed copy, so spacing may differ from what the server sent; body
  // itself keeps the token for the caller to read.
  return doc->dump();
}

// Readings that never throw on an unexpected type.
std::string TextOf(const json::Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t IntOf(const json::Json& o, const char* key) {
  auto it = o.find(key);
  // Goes through double, so 7200.9 becomes 7200. A missing member and a number sent as a string
  // both read as 0.
  return it != o.end() && it->is_number() ? static_cast<int64_t>(it->get<double>()) : 0;
}

}  // namespace

std::string AccessTokenKey(const std::string& appid) { return "access_token#" + appid; }

std::string ImageIdKey(const std::string& appid, const std::string& file_id) {
  return "wx_official_account_imageid#" + appid + "#" + file_id;
}

Result<std::string> GetAccessTokenFromCache(const std::string& appid, const std::string& app_secret) {
  auto pool = utils::RdsPool();
  const std::string key = AccessTokenKey(appid);
  // Without a pool the token is fetched on each call and not stored.
  if (pool) {
    auto cached = utils::RedisGetText(*pool, key);
    if (cached.ok() && !cached->empty()) return *cached;
  }
  models::HttpCall call;
  // Both values are escaped, so a '&' or '=' inside one cannot split the query.
  call.url = ApiUrl("cgi-bin/token?grant_type=client_credential&appid=" + models::UrlEncode(appid) +
                    "&secret=" + models::UrlEncode(app_secret));
  call.timeout_ms = kTokenTimeoutMs;
  auto answer = models::HttpExchange(call);
  if (!answer.ok()) {
    log::Error("GetAccessTokenFromCache=> request error:", answer.status());
    return answer.status();
  }
  log::Warn("GetAccessTokenFromCache=> appid:", appid, " reply:", WithoutToken(answer->body));
  auto doc = json::Parse(answer->body);
  if (!doc.ok()) return doc.status();
  if (!doc->is_object()) return Status::Error("json: the token reply is not an object");
  std::string token = TextOf(*doc, "access_token");
  // An expires_in of 7200 is stored for 7200 - 1800 = 5400 s. At 1800 or less, or when it is
  // missing and reads as 0, the token is still returned but not stored.
  const int64_t expires = IntOf(*doc, "expires_in");
  // An expiry that is not positive leaves the token uncached.
  if (pool && !token.empty() && expires - kTokenMarginSeconds > 0) {
    (void)pool->Borrow().Command({"SET", key, token, "EX", std::to_string(expires - kTokenMarginSeconds)});
  }
  return token;
}

Result<std::string> UploadImage(const std::string& display_name, const std::string& path, const std::string& appid,
                                const std::string& app_secret) {
  // The token comes first, so a failed token call ends here before the file is opened.
  auto token = GetAccessTokenFromCache(appid, app_secret);
  if (!token.ok()) return token.status();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error("open " + path + ": no such file or directory");
  std::ostringstream content;
  // The file is held whole in memory, because the form field takes its bytes as a string.
  content << in.rdbuf();
  if (in.bad()) return Status::Error("read " + path + ": input/output error");
  models::HttpCall call;
  call.url = ApiUrl("cgi-bin/media/upload?access_token=" + models::UrlEncode(*token) + "&type=image");
  // The name sent is taken from path, so "/data/a/b.png" goes out as "b.png"; display_name reaches
  // the log line only.
  call.form_files = {{"media", std::filesystem::path(path).filename().string(), content.str()}};
  call.timeout_ms = kUploadTimeoutMs;
  auto answer = models::HttpExchange(call);
  if (!answer.ok()) return answer.status();
  auto doc = json::Parse(answer->body);
  if (!doc.ok() || !doc->is_object()) {
    log::Error("UploadImage=> appid:", appid, " reply is no JSON object: ", answer->body);
    return doc.ok() ? Status::Error("json: the upload reply is not an object") : doc.status();
  }
  // A reply without errcode reads as 0 and so passes as a success.
  if (IntOf(*doc, "errcode") != 0) return Status::Error(TextOf(*doc, "errmsg"));
  std::string media = TextOf(*doc, "media_id");
  log::Info("UploadImage  filename:", display_name, ", filePath:", path, ", appID:", appid, ",", answer->body);
  return media;
}

Result<std::string> GetImageId(const std::string& file_id, const std::string& owner, const std::string& appid,
                               const std::string& app_secret) {
  const std::string key = ImageIdKey(appid, file_id);
  if (auto cached = utils::GetCacheValueString(key); cached.ok() && !cached->empty()) return *cached;
  auto file = models::GetUploadFile(file_id, owner);
  if (!file.ok()) return file.status();
  // Content is handed over as the path that UploadImage opens, not as the image's bytes.
  auto media = UploadImage(file->Name, file->Content, appid, app_secret);
  if (!media.ok()) return media.status();
  // A failed store is logged and the new id still returned; the cost is another upload at the next
  // miss. kImageIdSeconds is 259200 - 3600 = 255600.
  if (Status s = utils::SetCacheValue(key, *media, kImageIdSeconds); !s.ok()) {
    log::Error("GetImageId=> cache ", key, " ", s);
  }
  return *media;
}

bool CheckSignature(const std::string& signature, const std::string& token, const std::string& timestamp,
                    const std::string& nonce) {
  // Three texts are signed here, while the encrypted mode's Encryptor::Signature adds the
  // encrypted text as a fourth.
  return wxcrypt::SignatureEquals(wxcrypt::Signature({token, timestamp, nonce}), signature);
}

}  // namespace vireon::official_account
