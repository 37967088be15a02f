/*
 * Talks to the WeChat Work HTTP API: it fetches access tokens, posts JSON and moves temporary
 * media in both directions. A caller gets a token first and hands it to the later calls, which put
 * it into the query string. A call can fail on two levels, in the transport or by an errcode
 * inside a reply that did arrive; ErrcodeStatus turns the second into a Status, and the text-level
 * calls leave it unread. The state shared between calls is the pair of atomic timeouts.
 */
#include "pkg/weixin/client.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "env/settings.h"
#include "models/http_exchange.h"
#include "models/upload_file.h"
#include "models/user.h"
#include "utils/crypto.h"
#include "utils/files.h"
#include "utils/logger.h"

namespace vireon::weixin {
namespace {

// Both limits start at the header's constants and change only through SetTimeoutsForTest; being
// atomic, they can be read by calls on other threads meanwhile.
std::atomic<int64_t> call_timeout_ms{kCallTimeoutMs};
std::atomic<int64_t> sync_timeout_ms{kSyncTimeoutMs};

// A missing or non-numeric errcode counts as 0, which means success. A floating-point one loses
// its fraction, so 40014.0 gives 40014.
int64_t ErrcodeOf(const json::Json& doc) {
  auto it = doc.find("errcode");
  if (it == doc.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
}

std::string TextOf(const json::Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Refusing arrays and bare values matters for ErrcodeStatus: it would find no errcode in them and
// take the reply for a success.
Result<json::Json> ParseObject(const std::string& body) {
  auto doc = json::Parse(body);
  if (!doc.ok()) return doc.status();
  if (!doc->is_object()) return Status::Error("json: the reply is not an object");
  return *std::move(doc);
}

// The reply's "filename" header value, else a name from Content-Disposition.
std::string ReplyFileName(const models::HttpHeaders& headers) {
  std::string disposition;
  // HTTP header names ignore case, hence the lowercase copy. A "filename" header wins at once
  // while Content-Disposition is only remembered, so the order of the two does not matter.
  for (const auto& [name, value] : headers) {
    std::string lower = name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == "filename") return value;
    if (lower == "content-disposition") disposition = value;
  }
  auto at = disposition.find("filename=");
  if (at == std::string::npos) return "";
  // The 9 skips "filename=" itself. From attachment; filename="a.jpg"; size=5 the rest is cut at
  // the ";" to "a.jpg" with its quotes, which are then stripped.
  std::string name = disposition.substr(at + 9);
  if (auto end = name.find(';'); end != std::string::npos) name.resize(end);
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  return name;
}

}  // namespace

std::string ApiUrl(const std::string& path_and_query) {
  // Every trailing slash goes, so a setting that ends in "//" still gives a single one before the
  // path. The path must come without a leading "/" and with its query values already escaped.
  std::string base = env::RunTimeCmdFlag.WeiXinWorkApiEndpoint;
  while (base.ends_with('/')) base.pop_back();
  return base + "/" + path_and_query;
}

Result<std::string> GetWxWorkAccessToken(const std::string& corp_id, const std::string& corp_secret) {
  models::HttpCall call;
  call.url = ApiUrl("cgi-bin/gettoken?corpid=" + models::UrlEncode(corp_id) +
                    "&corpsecret=" + models::UrlEncode(corp_secret));
  call.timeout_ms = CallTimeoutMs();
  auto answer = models::HttpExchange(call);
  if (!answer.ok()) {
    log::Error("GetWxWorkAccessToken=> cgi-bin/gettoken corpId:", corp_id, " ", answer.status());
    return answer.status();
  }
  auto doc = ParseObject(answer->body);
  if (!doc.ok()) return doc.status();
  // The errcode is checked before the token is read, because a refusal also arrives as a
  // well-formed JSON object.
  if (Status s = ErrcodeStatus(*doc); !s.ok()) {
    log::Error("GetWxWorkAccessToken=> cgi-bin/gettoken corpId:", corp_id, " errmsg:", s.message());
    return s;
  }
  return TextOf(*doc, "access_token");
}

Status ErrcodeStatus(const json::Json& doc) {
  if (ErrcodeOf(doc) == 0) return {};
  std::string msg = TextOf(doc, "errmsg");
  // Without an errmsg the number becomes the text: an errcode of 40001 alone reads "errcode
  // 40001", so the error is never blank.
  return Status::Error(msg.empty() ? "errcode " + std::to_string(ErrcodeOf(doc)) : msg);
}

Result<std::string> PostJsonText(const std::string& path, const std::string& access_token, const std::string& body,
                                 int64_t timeout_ms) {
  auto call = models::JsonApiCall("POST", ApiUrl(path + "?access_token=" + models::UrlEncode(access_token)), &body,
                                  timeout_ms, 0);
  auto answer = models::HttpExchange(call);
  if (!answer.ok()) {
    log::Error(path, " ", answer.status());
    return answer.status();
  }
  log::Warn(path, " reply:", answer->body);
  return std::move(answer->body);
}

Result<ApiReply> PostJson(const std::string& path, const std::string& access_token, const json::Json& body,
                          int64_t timeout_ms) {
  // The raw text is kept beside the parsed document, so a caller can still pass on or log the
  // reply as it came.
  auto text = PostJsonText(path, access_token, body.dump(), timeout_ms);
  if (!text.ok()) return text.status();
  auto doc = ParseObject(*text);
  if (!doc.ok()) return doc.status();
  return ApiReply{*std::move(text), *std::move(doc)};
}

Status SendWeiXinKeFuTextMsg(const std::string& external_userid, const std::string& open_kfid,
                             const std::string& msgid, const std::string& content, const std::string& access_token) {
  // ordered_json sends the fields in the order written here. The double braces around content make
  // an object; a single pair would make an array of two strings.
  nlohmann::ordered_json body{{"touser", external_userid},
                              {"open_kfid", open_kfid},
                              {"msgid", msgid},
                              {"msgtype", "text"},
                              {"text", {{"content", content}}}};
  return PostJsonText("cgi-bin/kf/send_msg", access_token, body.dump(), CallTimeoutMs()).status();
}

Status SendWeiXinKeFuMsg(const std::string& external_userid, const std::string& open_kfid, const std::string& msgid,
                         json::Json body, const std::string& access_token) {
  // These overwrite keys of the same name in body, which is a copy, so the caller's object stays
  // as it was. With an empty msgid the field is not set here at all.
  body["touser"] = external_userid;
  body["open_kfid"] = open_kfid;
  if (!msgid.empty()) body["msgid"] = msgid;
  auto reply = PostJson("cgi-bin/kf/send_msg", access_token, body, CallTimeoutMs());
  if (!reply.ok()) return reply.status();
  return ErrcodeStatus(reply->doc);
}

Result<TmpFile> GetWxWorkTmpFile(const std::string& user, const std::string& media_id,
                                 const std::string& access_token) {
  // The name becomes a folder below, so it is checked before anything touches the disk.
  if (!models::ValidUserName(user)) return Status::Error("invalid user name for the media folder");
  TmpFile out{utils::UUID(), ""};
  const std::string folder = "media/" + user;
  out.path = folder + "/" + out.file_id;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Status::Error("mkdir " + folder + ": " + ec.message());
  models::HttpCall call;
  call.url = ApiUrl("cgi-bin/media/get?access_token=" + models::UrlEncode(access_token) +
                    "&media_id=" + models::UrlEncode(media_id));
  call.timeout_ms = CallTimeoutMs();
  // The body goes straight to the file, so an error reply lands there as well and has to be read
  // back from disk below.
  call.to_file = out.path;
  auto answer = models::HttpExchange(call);
  // The checks on the reply leave through this lambda, which deletes what the transfer wrote.
  // Passing ec keeps remove from throwing, so the first error is the one reported.
  auto fail = [&](Status s) -> Result<TmpFile> {
    std::filesystem::remove(out.path, ec);
    return s;
  };
  if (!answer.ok()) return fail(answer.status());
  if (answer->status != 200) return fail(Status::Error("cgi-bin/media/get: status " + std::to_string(answer->status)));
  // An error is answered as a JSON object instead of the file.
  for (const auto& [name, value] : answer->headers) {
    std::string lower = name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower != "content-type" || value.find("json") == std::string::npos) continue;
    std::ifstream in(out.path, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto doc = ParseObject(body);
    if (!doc.ok()) return fail(doc.status());
    Status s = ErrcodeStatus(*doc);
    // A JSON reply never counts as the media file: even with errcode 0 the download fails, with a
    // text of its own.
    return fail(s.ok() ? Status::Error("cgi-bin/media/get: no file in the reply") : s);
  }
  // The record is added last, so it refers only to a download that passed the checks above.
  auto id = models::AddUploadFile({0, out.file_id, user, ReplyFileName(answer->headers), out.path, ""});
  if (!id.ok()) return id.status();
  return out;
}

Result<std::string> UploadTmpFile(const std::string& path, const std::string& access_token,
                                  const std::string& media_type) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error("open " + path + ": no such file or directory");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file does not set bad(), a read error does; without this check a
  // partly read file would be uploaded as if complete.
  if (in.bad()) return Status::Error("read " + path + ": input/output error");
  models::HttpCall call;
  call.url = ApiUrl("cgi-bin/media/upload?access_token=" + models::UrlEncode(access_token) +
                    "&type=" + models::UrlEncode(media_type));
  call.form_files = {{"media", utils::GetFilename(path), std::move(content)}};
  call.method = "POST";
  call.timeout_ms = CallTimeoutMs();
  auto answer = models::HttpExchange(call);
  if (!answer.ok()) return answer.status();
  auto doc = ParseObject(answer->body);
  if (!doc.ok()) return doc.status();
  // A refused upload also comes as a JSON object, so errcode decides before media_id is read.
  if (Status s = ErrcodeStatus(*doc); !s.ok()) {
    log::Error("UploadTmpFile=>req:cgi-bin/media/upload type:", media_type, ", rsp:", answer->body);
    return s;
  }
  log::Warn("UploadTmpFile=> cgi-bin/media/upload rsp:", answer->body);
  return TextOf(*doc, "media_id");
}

// A call already built keeps the limit it has read. The two stores are separate, so another thread
// can briefly see one new and one old value.
void SetTimeoutsForTest(int64_t call_ms, int64_t sync_ms) {
  call_timeout_ms.store(call_ms);
  sync_timeout_ms.store(sync_ms);
}
int64_t CallTimeoutMs() { return call_timeout_ms.load(); }
int64_t SyncTimeoutMs() { return sync_timeout_ms.load(); }

}  // namespace vireon::weixin
