#pragma once
// A small HTTP client for tests, on libcurl. One connection is kept between calls, so
// keep-alive can be observed.

#include <map>
#include <string>
#include <vector>

namespace vireon::testing {

struct HttpReply {
  long status = 0;  // 0 when the request failed
  std::string body;
  std::map<std::string, std::string> headers;  // names lower case; last value wins
};

class HttpClient {
 public:
  explicit HttpClient(std::string base_url);  // e.g. "http://127.0.0.1:8080"
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The path is sent as it is (no "." or ".." folding). Redirects are not followed.
  HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "",
                 const std::vector<std::string>& headers = {});
  long connections_opened() const { return connections_; }

 private:
  std::string base_;
  void* curl_;
  long connections_ = 0;
};

}  // namespace vireon::testing
