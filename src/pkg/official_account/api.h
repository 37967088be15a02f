#pragma once
// What the Official Account callback asks of the Official Account API (base address: the
// setting WeiXinOfficialAccountApiEndpoint): access tokens, cached in Redis until 1800 s
// before their end, and reply images uploaded as temporary media, their ids cached per
// account. Logs name keys, paths and replies, never a secret or a token.
//
// Thread-safe: Redis entries are single GET and SET commands; two callers that miss at once
// both fetch, and the later store wins.

#include <cstdint>
#include <string>

#include "utils/status.h"

namespace vireon::official_account {

// The platform keeps temporary media for three days: cached ids end an hour before that.
inline constexpr int64_t kImageIdSeconds = 3 * 86400 - 3600;
inline constexpr int64_t kTokenMarginSeconds = 1800;
inline constexpr int64_t kUploadTimeoutMs = 10000;

// "access_token#<appid>".
std::string AccessTokenKey(const std::string& appid);
// "wx_official_account_imageid#<appid>#<file id>": a media id belongs to one account.
std::string ImageIdKey(const std::string& appid, const std::string& file_id);

// With Redis a cached token is answered at once; else the token call (5 s). A reply without
// a token gives "" and no error, and is not cached.
Result<std::string> GetAccessTokenFromCache(const std::string& appid, const std::string& app_secret);
// Uploads the file as an image (multipart field "media", its base name as file name).
Result<std::string> UploadImage(const std::string& display_name, const std::string& path, const std::string& appid,
                                const std::string& app_secret);
// The account's media id of an upload of owner's (the file id of table "upload_file"),
// uploading it once per kImageIdSeconds.
Result<std::string> GetImageId(const std::string& file_id, const std::string& owner, const std::string& appid,
                               const std::string& app_secret);
// The address verification: SHA-1 of token, timestamp and nonce sorted, compared exactly.
bool CheckSignature(const std::string& signature, const std::string& token, const std::string& timestamp,
                    const std::string& nonce);

}  // namespace vireon::official_account
