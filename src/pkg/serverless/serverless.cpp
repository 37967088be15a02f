/*
 * Talks to a cloud-function service over HTTP and packs source code into zip files for it. The
 * three API functions build a JSON request and give it to Call, which signs it, posts it with
 * libcurl and passes the collected body to tencentcloud::ReadResponse. CreateCodeZipFile makes no
 * network call: it names a package after the MD5 of the code and builds it only when that name is
 * not in the folder yet.
 */
#include "pkg/serverless/serverless.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "pkg/tencentcloud/tencentcloud.h"
#include "utils/crypto.h"
#include "utils/time_source.h"

namespace vireon::serverless {
namespace {

using json::Json;

// libcurl delivers the body in pieces, so each one is appended. A return value other than size * n
// would make it abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One signed call; the Response object, or the service's error as the SDK words it.
Result<Json> Call(const Credentials& c, const std::string& action, const Json& request, int64_t timeout_seconds) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  tencentcloud::Request r;
  r.secret_id = c.secret_id;
  r.secret_key = c.secret_key;
  r.endpoint = c.endpoint;
  r.service = "scf";
  r.version = "2018-04-16";
  r.region = "ap-guangzhou";
  r.action = action;
  r.payload = request.dump();
  r.timestamp = std::chrono::duration_cast<std::chrono::seconds>(utils::Now().time_since_epoch()).count();
  const std::string& payload = r.payload;
  curl_slist* headers = nullptr;
  // The headers are computed from r, payload included, so its fields must be complete by now and
  // the same bytes must be posted below. curl_slist_append copies each string, so the temporaries
  // may go.
  for (const auto& [name, value] : tencentcloud::SignedHeaders(r))
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  CURL* easy = curl_easy_init();
  if (!easy) {
    curl_slist_free_all(headers);
    return Status::Error("curl init failed");
  }
  std::string body;
  const std::string url = tencentcloud::UrlOf(c.endpoint);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // libcurl keeps only this pointer; the text lives in r.payload, which outlasts the transfer.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  // Keeps libcurl from using signals for its timeouts, which do not suit a process with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Zero or less becomes 60 seconds, since libcurl reads 0 as no limit at all.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(timeout_seconds > 0 ? timeout_seconds : 60));
  const CURLcode code = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  // Worded like a service error, so callers can search the message for a Code either way. An HTTP
  // error status does not end here: its body goes on to ReadResponse.
  if (code != CURLE_OK) return Status::Error(std::string("[TencentCloudSDKError] Code=ClientError.NetworkError, Message=") + curl_easy_strerror(code));
  return tencentcloud::ReadResponse(body);
}

}  // namespace

Status CreateFunction(const Credentials& c, const std::string& name, const std::string& zip_base64,
                      const std::string& runtime, int64_t timeout_seconds) {
  Json req = {{"FunctionName", name},     {"Code", {{"ZipFile", zip_base64}}}, {"AutoCreateClsTopic", "FALSE"},
              {"Runtime", runtime},       {"Timeout", timeout_seconds}};
  // The 60 bounds this HTTP call; timeout_seconds only travels in the request.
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
  // The event goes as a string that holds JSON, not as a nested object.
  Json req = {{"FunctionName", name}, {"Qualifier", "$LATEST"}, {"Event", Json(event).dump()}};
  // Here timeout_seconds bounds the HTTP wait itself, unlike in CreateFunction.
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
    // A short write counts as a failure too.
    if (archive_write_header(a, e) != ARCHIVE_OK ||
        archive_write_data(a, code.data(), code.size()) != static_cast<la_ssize_t>(code.size())) {
      st = Status::Error(std::string("zip: ") + archive_error_string(a));
    }
    archive_entry_free(e);
    // Closing writes the end of the archive, so it can fail after good writes; an earlier error is
    // kept.
    if (archive_write_close(a) != ARCHIVE_OK && st.ok()) st = Status::Error(std::string("zip: ") + archive_error_string(a));
  }
  archive_write_free(a);
  if (st.ok()) {
    // Both names are in one folder, so the finished file takes its place in one step.
    std::filesystem::rename(partial, zip, ec);
    if (ec) st = Status::Error("rename " + partial + ": " + ec.message());
  }
  if (!st.ok()) std::filesystem::remove(partial, ec);
  if (!st.ok()) return st;
  return zip;
}

}  // namespace vireon::serverless
