#include "models/http_exchange.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace vireon::models {
namespace {

std::once_flag curl_once;

struct Sink {
  std::string* body = nullptr;
  int fd = -1;
};

size_t Write(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t total = size * count;
  if (sink->fd < 0) {
    sink->body->append(data, total);
    return total;
  }
  for (size_t done = 0; done < total;) {
    ssize_t n = ::write(sink->fd, data + done, total - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    done += static_cast<size_t>(n);
  }
  return total;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MimeFree {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

}  // namespace

Result<HttpAnswer> HttpExchange(const HttpCall& call) {
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return Status::Error("cannot start the HTTP client");
  CURL* c = curl.get();
  HttpAnswer answer;
  Sink sink{&answer.body, -1};
  if (!call.to_file.empty()) {
    sink.fd = ::open(call.to_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (sink.fd < 0) return Status::Error("create " + call.to_file + ": " + std::strerror(errno));
  }
  std::unique_ptr<curl_mime, MimeFree> mime;
  if (!call.form.empty()) {
    mime.reset(curl_mime_init(c));
    for (const auto& [name, value] : call.form) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, name.c_str());
      curl_mime_data(part, value.data(), value.size());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  }
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout_ms));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  bool closed = sink.fd < 0 || ::close(sink.fd) == 0;
  if (rc != CURLE_OK) return Status::Error(error[0] ? error : curl_easy_strerror(rc));
  if (!closed) return Status::Error("write " + call.to_file + ": " + std::strerror(errno));
  return answer;
}

}  // namespace vireon::models
