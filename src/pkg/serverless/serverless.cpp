#include "pkg/serverless/serverless.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "utils/crypto.h"
#include "utils/time_source.h"

namespace vireon::serverless {
namespace {

using json::Json;

constexpr std::string_view kService = "scf";
constexpr std::string_view kContentType = "application/json; charset=utf-8";

std::string HostOf(const std::string& endpoint) {
  std::string host = endpoint;
  if (auto scheme = host.find("://"); scheme != std::string::npos) host = host.substr(scheme + 3);
  return host.substr(0, host.find('/'));
}

std::string UtcDate(int64_t timestamp) {
  std::time_t t = static_cast<std::time_t>(timestamp);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One signed call; the Response object, or the service's error as the SDK words it.
Result<Json> Call(const Credentials& c, const std::string& action, const Json& request, int64_t timeout_seconds) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const std::string payload = request.dump();
  const std::string host = HostOf(c.endpoint);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(utils::Now().time_since_epoch()).count();
  const std::string header_lines[] = {
      "Content-Type: " + std::string(kContentType),
      "Host: " + host,
      "X-TC-Action: " + action,
      "X-TC-Timestamp: " + std::to_string(now),
      "X-TC-Version: 2018-04-16",
      "X-TC-Region: ap-guangzhou",
      "X-TC-Language: zh-CN",
      "Authorization: " + Tc3Authorization(c, host, payload, now),
  };
  curl_slist* headers = nullptr;
  for (const std::string& h : header_lines) headers = curl_slist_append(headers, h.c_str());
  CURL* easy = curl_easy_init();
  if (!easy) {
    curl_slist_free_all(headers);
    return Status::Error("curl init failed");
  }
  std::string body;
  std::string url = c.endpoint;
  if (url.find("://") == std::string::npos) url = "https://" + url;
  if (url.find('/', url.find("://") + 3) == std::string::npos) url += "/";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(timeout_seconds > 0 ? timeout_seconds : 60));
  const CURLcode code = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  if (code != CURLE_OK) return Status::Error(std::string("[TencentCloudSDKError] Code=ClientError.NetworkError, Message=") + curl_easy_strerror(code));
  auto parsed = json::Parse(body);
  if (!parsed.ok() || !parsed->is_object() || !(*parsed)["Response"].is_object()) {
    return Status::Error("[TencentCloudSDKError] Code=ClientError.ParseJsonError, Message=" + body);
  }
  Json response = (*parsed)["Response"];
  if (response.contains("Error") && response["Error"].is_object()) {
    return Status::Error("[TencentCloudSDKError] Code=" + response["Error"].value("Code", "") +
                         ", Message=" + response["Error"].value("Message", "") +
                         ", RequestId=" + response.value("RequestId", ""));
  }
  return response;
}

}  // namespace

std::string Tc3Authorization(const Credentials& c, std::string_view host, std::string_view payload, int64_t timestamp) {
  const std::string date = UtcDate(timestamp);
  const std::string canonical = "POST\n/\n\ncontent-type:" + std::string(kContentType) + "\nhost:" +
                                std::string(host) + "\n\ncontent-type;host\n" + utils::Sha256Hex(payload);
  const std::string scope = date + "/" + std::string(kService) + "/tc3_request";
  const std::string to_sign =
      "TC3-HMAC-SHA256\n" + std::to_string(timestamp) + "\n" + scope + "\n" + utils::Sha256Hex(canonical);
  const std::string k_date = utils::HmacSha256("TC3" + c.secret_key, date);
  const std::string k_service = utils::HmacSha256(k_date, kService);
  const std::string k_signing = utils::HmacSha256(k_service, "tc3_request");
  const std::string signature = utils::HexEncode(utils::HmacSha256(k_signing, to_sign));
  return "TC3-HMAC-SHA256 Credential=" + c.secret_id + "/" + scope +
         ", SignedHeaders=content-type;host, Signature=" + signature;
}

Status CreateFunction(const Credentials& c, const std::string& name, const std::string& zip_base64,
                      const std::string& runtime, int64_t timeout_seconds) {
  Json req = {{"FunctionName", name},     {"Code", {{"ZipFile", zip_base64}}}, {"AutoCreateClsTopic", "FALSE"},
              {"Runtime", runtime},       {"Timeout", timeout_seconds}};
  auto r = Call(c, "CreateFunction", req, 60);
  // Another run made it first.
  if (!r.ok() && r.status().message().find("Code=ResourceInUse.Function,") != std::string::npos) return {};
  return r.status();
}

Result<Json> GetFunctionInfo(const Credentials& c, const std::string& name) {
  return Call(c, "GetFunction", Json{{"FunctionName", name}, {"ShowCode", "FALSE"}}, 60);
}

Result<Json> InvokeFunction(const Credentials& c, const std::string& name,
                            const std::map<std::string, std::string>& event, int64_t timeout_seconds) {
  Json req = {{"FunctionName", name}, {"Qualifier", "$LATEST"}, {"Event", Json(event).dump()}};
  auto r = Call(c, "InvokeFunction", req, timeout_seconds);
  if (!r.ok()) return r.status();
  return r->contains("Result") ? (*r)["Result"] : Json::object();
}

Result<std::string> CreateCodeZipFile(const std::string& folder, const std::string& code, const std::string& extension) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Status::Error("mkdir " + folder + ": " + ec.message());
  const std::string digest = utils::MD5(code);
  const std::string zip = folder + "/" + digest + ".zip";
  if (std::filesystem::exists(zip, ec)) return zip;
  // Written under a name of its own and moved in place whole: a failed build leaves no
  // package that a later run would take as good.
  const std::string partial = zip + "." + utils::UUID() + ".part";
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=deflate");
  Status st;
  if (archive_write_open_filename(a, partial.c_str()) != ARCHIVE_OK) {
    st = Status::Error(std::string("zip ") + partial + ": " + archive_error_string(a));
  } else {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, ("index." + extension).c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(code.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0666);
    if (archive_write_header(a, e) != ARCHIVE_OK ||
        archive_write_data(a, code.data(), code.size()) != static_cast<la_ssize_t>(code.size())) {
      st = Status::Error(std::string("zip: ") + archive_error_string(a));
    }
    archive_entry_free(e);
    if (archive_write_close(a) != ARCHIVE_OK && st.ok()) st = Status::Error(std::string("zip: ") + archive_error_string(a));
  }
  archive_write_free(a);
  if (st.ok()) {
    std::filesystem::rename(partial, zip, ec);
    if (ec) st = Status::Error("rename " + partial + ": " + ec.message());
  }
  if (!st.ok()) std::filesystem::remove(partial, ec);
  if (!st.ok()) return st;
  return zip;
}

}  // namespace vireon::serverless
