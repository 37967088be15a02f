#pragma once
// The process's one outbound HTTP client: one exchange with an outside service, bounded in
// time as a whole (redirects and body included). Only http and https; at most max_redirects
// redirects, followed here rather than by the library so that their rules are ours: 301, 302
// and 303 go on as GET (HEAD stays HEAD) without the body, 307 and 308 keep method and body,
// and Authorization, Cookie and Host are not carried to another host. Certificates are
// checked against the setting TrustedCaFile, or the system's store when it is empty. Error
// texts never carry the URL's path: bot tokens travel in paths.

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/status.h"

namespace vireon::models {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
  int64_t status = 0;
  std::string body;
  HttpHeaders headers;          // the final response's, names as received, in order
  int64_t content_length = -1;  // the final response's declared length; -1: none declared
  std::string final_url;        // the address of the final request
};

// A file part of a multipart form: field name, file name and the file's bytes.
struct HttpFormFile {
  std::string field;
  std::string filename;
  std::string content;
};

struct HttpCall {
  std::string url{};
  // Non-empty: a POST with these multipart form fields, in this order.
  std::vector<std::pair<std::string, std::string>> form{};
  // File parts of the same form, after the fields.
  std::vector<HttpFormFile> form_files{};
  int64_t timeout_ms = 5000;
  // Set: the body is written to this file (created 0600) instead of HttpAnswer::body.
  std::string to_file{};
  // Upper case; empty: GET, or POST with a form.
  std::string method{};
  // Sent under their names as written; a later one does not replace an earlier one.
  HttpHeaders headers{};
  // Sent with any method when has_body.
  std::string body{};
  bool has_body = false;
  int max_redirects = 10;
  // Above 0: the most connecting to one hop may take.
  int64_t connect_timeout_ms = 0;
  // Above 0: a longer answer body fails the exchange ("the answer is larger than N bytes").
  int64_t max_body_bytes = 0;
  // Both above 0: an exchange slower than low_speed_bytes per second for low_speed_seconds
  // is cut (long uploads, whose whole time is not bounded).
  int64_t low_speed_bytes = 0;
  int64_t low_speed_seconds = 0;
  // A stop requested here aborts the exchange at once ("the exchange was stopped").
  std::stop_token stop{};
};

Result<HttpAnswer> HttpExchange(const HttpCall& call);

// Percent-encodes every byte but RFC 3986's unreserved ones: for query and form values.
std::string UrlEncode(std::string_view s);
// "name=value&..." of the pairs in order, names and values encoded (a query, or the body of
// an "application/x-www-form-urlencoded" POST).
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

// Status::Error("unsupported protocol scheme \"x\"") unless the URL is http or https.
Status CheckWebUrl(const std::string& url);

// A service's base address: an absolute http(s) URL, without its trailing slashes
// (Status::Error("parse \"url\": ...") when it is not absolute).
Result<std::string> WebServiceBase(const std::string& url);

// A call of a JSON API: the method, "Content-Type: application/json" and the body when given.
HttpCall JsonApiCall(const std::string& method, const std::string& url, const std::string* body,
                     int64_t timeout_ms, int64_t connect_timeout_ms);

}  // namespace vireon::models
