/*
 * Performs one HTTP request with libcurl, follows redirects itself, and offers helpers that build
 * calls and encode text. HttpExchange sets the lasting options once, then loops with one transfer
 * per hop; during Perform, libcurl calls back into Write and Header, which fill the answer or the
 * target file. Between hops the loop rewrites the URL, method, body flags and headers, and all
 * hops share one deadline. An error status such as 404 is an ordinary answer; a failed transfer, a
 * stop or a broken limit gives a Status.
 */
#include "models/http_exchange.h"

#include <curl/curl.h>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "env/settings.h"

namespace vireon::models {
namespace {

// libcurl's global setup has to run before the first handle is made; concurrent first callers wait
// until it is done.
std::once_flag curl_once;

// Where the body goes: to fd when it is 0 or more, else to body. The flag over lets HttpExchange
// tell the size limit from other write failures, which libcurl reports with the same code.
struct Sink {
  std::string* body = nullptr;
  int fd = -1;
  int64_t cap = 0;  // 0: unbounded
  int64_t written = 0;
  bool over = false;
};

// Returning less than total makes libcurl abort the transfer. With cap 100 and 90 bytes written, a
// chunk of 10 still fits, while a chunk of 20 sets over and none of it is stored.
size_t Write(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t total = size * count;
  if (sink->cap > 0 && sink->written + static_cast<int64_t>(total) > sink->cap) {
    sink->over = true;
    return 0;
  }
  sink->written += static_cast<int64_t>(total);
  if (sink->fd < 0) {
    sink->body->append(data, total);
    return total;
  }
  // write may take only part of the data or be interrupted by a signal, so it is repeated until
  // the chunk is out.
  for (size_t done = 0; done < total;) {
    ssize_t n = ::write(sink->fd, data + done, total - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    done += static_cast<size_t>(n);
  }
  return total;
}

// Keeps the headers of the latest response only: a status line starts a new set.
size_t Header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<HttpHeaders*>(user);
  size_t total = size * count;
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // An interim response such as 103 has its own status line, so its headers are dropped once the
  // final one begins.
  if (line.starts_with("HTTP/")) {
    headers->clear();
    return total;
  }
  // Only the first colon splits, so a value may contain more of them. Lines without a name, such
  // as the blank one at the end, are skipped but still reported as consumed, or the transfer would
  // abort. Repeated names stay separate entries.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return total;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return total;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MimeFree {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Scheme and host:port of an absolute URL; empty texts when it does not parse.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};
// Parts are lowered and a missing port is filled in from the scheme, so https without a port
// equals https with port 443 on the same host, however the host is capitalised.
Origin OriginOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  Origin o;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return o;
  for (auto [part, out, flags] : {std::tuple{CURLUPART_SCHEME, &o.scheme, 0u},
                                  std::tuple{CURLUPART_HOST, &o.host, 0u},
                                  std::tuple{CURLUPART_PORT, &o.port, unsigned(CURLU_DEFAULT_PORT)}}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, flags) == CURLUE_OK && text) {
      *out = text;
      for (char& c : *out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The text is allocated by libcurl and must be released by its own function, which accepts
    // null.
    curl_free(text);
  }
  return o;
}

bool SameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

bool HasHeader(const HttpHeaders& headers, const char* name) {
  for (const auto& [n, v] : headers) {
    if (SameName(n, name)) return true;
  }
  return false;
}

// curl_easy_perform that a stop ends at once: with a stop possible, the transfer runs on a
// multi handle whose wait the stop wakes.
CURLcode Perform(CURL* c, std::stop_token stop) {
  if (!stop.stop_possible()) return curl_easy_perform(c);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode rc = CURLE_OK;
  {
    // The inner block ends the callback's life before the multi handle is cleaned up. Its
    // destructor waits for a call running in another thread, so the wakeup cannot reach a freed
    // handle.
    std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
    for (int running = 1;;) {
      // Tested before every round. A stop that arrives between this test and the poll is not lost,
      // because the wakeup makes that poll return at once.
      if (stop.stop_requested()) {
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        rc = CURLE_RECV_ERROR;
        break;
      }
      if (running == 0) {
        int left = 0;
        // curl_multi_perform reports only trouble with the multi handle; the transfer's own result
        // arrives as a message.
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
          if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        }
        break;
      }
      // The transfer's own time-out wakes the wait too.
      (void)curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(multi.get(), c);
  return rc;
}

}  // namespace

// Looks only at the text before the first colon, in any letter case; a URL without a colon is
// refused with an empty scheme. HttpExchange applies it to the first URL and again to each
// redirect target.
Status CheckWebUrl(const std::string& url) {
  std::string scheme;
  size_t colon = url.find(':');
  if (colon != std::string::npos) scheme = url.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "http" || scheme == "https") return {};
  return Status::Error("unsupported protocol scheme \"" + scheme + "\"");
}

Result<HttpAnswer> HttpExchange(const HttpCall& call) {
  if (Status st = CheckWebUrl(call.url); !st.ok()) return st;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return Status::Error("cannot start the HTTP client");
  CURL* c = curl.get();
  // Fixed once for all hops: with 1000 ms and 400 ms spent on the first hop, the second gets at
  // most 600 ms.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(call.timeout_ms);
  HttpAnswer answer;
  Sink sink{&answer.body, -1, call.max_body_bytes};
  if (!call.to_file.empty()) {
    // Readable by the owner only when newly created. The file is emptied here, before the request,
    // and nothing below removes it when the exchange fails.
    sink.fd = ::open(call.to_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (sink.fd < 0) return Status::Error("create " + call.to_file + ": " + std::strerror(errno));
  }
  // Closes the file on the early returns; the success path closes it by hand to see the error of
  // close.
  struct CloseFd {
    int fd;
    ~CloseFd() {
      if (fd >= 0) ::close(fd);
    }
  } close_guard{sink.fd};
  char error[CURL_ERROR_SIZE] = {};
  // Redirects are left to the loop below, which checks each target's scheme and drops headers that
  // must not travel on.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which would disturb a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer.headers);
  if (call.connect_timeout_ms > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(call.connect_timeout_ms));
  }
  if (call.low_speed_bytes > 0 && call.low_speed_seconds > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(call.low_speed_bytes));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(call.low_speed_seconds));
  }
  if (!env::RunTimeCmdFlag.TrustedCaFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, env::RunTimeCmdFlag.TrustedCaFile.c_str());
  }

  std::string url = call.url;
  bool with_form = !call.form.empty() || !call.form_files.empty();
  // A given method wins. Without one, form parts mean POST and anything else GET, even when a body
  // is set.
  std::string method = call.method.empty() ? (with_form ? "POST" : "GET") : call.method;
  bool with_body = call.has_body;
  HttpHeaders headers = call.headers;
  std::unique_ptr<curl_mime, MimeFree> mime;
  if (with_form) {
    mime.reset(curl_mime_init(c));
    for (const auto& [name, value] : call.form) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, name.c_str());
      curl_mime_data(part, value.data(), value.size());
    }
    for (const auto& file : call.form_files) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, file.field.c_str());
      curl_mime_filename(part, file.filename.c_str());
      curl_mime_data(part, file.content.data(), file.content.size());
    }
  }
  for (int hop = 0;; ++hop) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()).count();
    // Must come before the time-out is set, because libcurl takes 0 as no limit.
    if (left <= 0) {
      return Status::Error("timeout: the exchange took over " + std::to_string(call.timeout_ms) +
                           " ms");
    }
    // A new hop starts from an empty body.
    answer.body.clear();
    sink.written = 0;
    // Both steps are needed: truncating leaves the file offset where it was, and writing from
    // there would put a gap of zero bytes in front of the new body.
    if (sink.fd >= 0 && (::ftruncate(sink.fd, 0) != 0 || ::lseek(sink.fd, 0, SEEK_SET) < 0)) {
      return Status::Error("write " + call.to_file + ": " + std::strerror(errno));
    }
    answer.headers.clear();
    error[0] = '\0';
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);  // resets body and method from the hop before
    // Has to follow CURLOPT_HTTPGET, which turns this option off. For HEAD it keeps libcurl from
    // expecting a body.
    curl_easy_setopt(c, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
    if (with_form) {
      curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    } else if (with_body) {
      // libcurl does not copy this body; call outlives the transfer. The explicit size lets it
      // contain zero bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
    }
    // libcurl names plain GET, POST and HEAD itself. Others, such as PUT or a GET with a body,
    // need the custom text, and nullptr clears the one left by the hop before.
    const bool plain_get = method == "GET" && !with_body && !with_form;
    const bool plain_post = method == "POST" && (with_body || with_form);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST,
                     plain_get || plain_post || method == "HEAD" ? nullptr : method.c_str());
    std::unique_ptr<curl_slist, SlistFree> list;
    auto add = [&](const std::string& line) {
      // A failed append returns null and leaves the list intact. Otherwise the result is the head
      // of the same list, so the pointer is released before reset, which would free it.
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (next) {
        (void)list.release();
        list.reset(next);
      }
    };
    // In libcurl's syntax "Name;" sends a header with an empty value, whereas "Name:" would
    // suppress it.
    for (const auto& [name, value] : headers) add(value.empty() ? name + ";" : name + ": " + value);
    add("Expect:");  // no 100-continue round trip
    // Suppresses the form content type libcurl would add to a body by itself.
    if (with_body && !HasHeader(headers, "Content-Type")) add("Content-Type:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    CURLcode rc = Perform(c, call.stop);
    // The stop and the size limit are tested before rc, since they also show up there, but with a
    // less telling message.
    if (call.stop.stop_requested()) return Status::Error("the exchange was stopped");
    if (sink.over) {
      return Status::Error("the answer is larger than " + std::to_string(call.max_body_bytes) + " bytes");
    }
    if (rc != CURLE_OK) return Status::Error(error[0] ? error : curl_easy_strerror(rc));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    char* next = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    const long code = static_cast<long>(answer.status);
    // A 3xx without a target, or another code such as 304, is returned as the final answer.
    const bool redirect = next && (code == 301 || code == 302 || code == 303 || code == 307 ||
                                   code == 308);
    if (!redirect) {
      curl_off_t length = -1;
      curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      answer.content_length = method == "HEAD" || length >= 0 ? length : -1;
      answer.final_url = url;
      break;
    }
    // Hop 0 is the original request: with max_redirects 2, hops 0 and 1 may redirect, and a
    // redirect from hop 2 is refused.
    if (hop >= call.max_redirects) {
      return Status::Error("stopped after " + std::to_string(call.max_redirects) + " redirects");
    }
    // Copied because the text belongs to the handle and does not survive the next transfer.
    std::string target = next;
    if (Status st = CheckWebUrl(target); !st.ok()) return st;
    // 307 and 308 repeat the method and body. The other codes continue as GET without a body,
    // except that HEAD stays HEAD.
    if (code != 307 && code != 308) {
      if (method != "HEAD") method = "GET";
      with_body = with_form = false;
    }
    const bool other_host = !(OriginOf(target) == OriginOf(url));
    // Host names the old target, so it goes on every redirect. Credentials go when scheme, host or
    // port differs, and they do not return if a later hop leads back.
    std::erase_if(headers, [&](const auto& h) {
      return SameName(h.first, "Host") ||
             (other_host && (SameName(h.first, "Authorization") || SameName(h.first, "Cookie")));
    });
    url = std::move(target);
  }
  if (sink.fd >= 0) {
    // The guard is disarmed first so the descriptor is not closed twice. A delayed write error may
    // surface only at close.
    int fd = sink.fd;
    close_guard.fd = -1;
    if (::close(fd) != 0) return Status::Error("write " + call.to_file + ": " + std::strerror(errno));
  }
  return answer;
}

// Escapes everything but letters, digits and - . _ ~, so "a b/c" becomes "a%20b%2Fc".
std::string UrlEncode(std::string_view s) { return boost::urls::encode(s, boost::urls::unreserved_chars); }

// A space becomes %20, not a plus sign, and an empty value keeps its equals sign: a with "1 2" and
// b with "" give "a=1%202&b=".
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += UrlEncode(name) + "=" + UrlEncode(value);
  }
  return out;
}

// Takes an absolute http or https URL and strips every trailing slash, so a caller can append a
// path that starts with one.
Result<std::string> WebServiceBase(const std::string& url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return Status::Error("parse \"" + url + "\": " + u.error().message());
  if (Status st = CheckWebUrl(url); !st.ok()) return st;
  std::string base = url;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// A null body means none is sent, while a pointer to an empty string sends a body of length zero.
// The JSON content type is set in both cases.
HttpCall JsonApiCall(const std::string& method, const std::string& url, const std::string* body,
                     int64_t timeout_ms, int64_t connect_timeout_ms) {
  HttpCall call;
  call.url = url;
  call.method = method;
  call.headers = {{"Content-Type", "application/json"}};
  if (body) {
    call.body = *body;
    call.has_body = true;
  }
  call.timeout_ms = timeout_ms;
  call.connect_timeout_ms = connect_timeout_ms;
  return call;
}

}  // namespace vireon::models
