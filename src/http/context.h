#pragma once
// One HTTP exchange as handlers see it: the request, the response being built, and the
// means to finish the response later without holding a server thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vireon::http {

// Header names compare without regard to case.
struct NoCaseLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using Headers = std::multimap<std::string, std::string, NoCaseLess>;

struct Request {
  std::string method;  // upper case, as sent
  std::string target;  // path and query as sent
  std::string path;    // percent-decoded, without the query
  std::string raw_path;  // the path as sent, without the query (routes match it)
  std::string query;   // raw, without "?"
  Headers headers;
  std::string body;
  std::string remote_ip;
  uint16_t remote_port = 0;
  // ":name" segments of the matched route, percent-decoded after the match, so that an
  // encoded "/" stays inside its segment.
  std::map<std::string, std::string> params;

  std::string Header(std::string_view name) const;  // "" when absent
  std::string QueryValue(std::string_view name) const;  // first value, decoded
  std::string Cookie(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void SetHeader(std::string name, std::string value);  // replaces earlier values
  void AddHeader(std::string name, std::string value);
  std::string Header(std::string_view name) const;
};

class Context;

// Finishes a deferred response from any thread; the connection writes it then.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void Finish() = 0;
};

class Context {
 public:
  Request request;
  Response response;

  // Sets the whole response.
  void Write(int status, std::string content_type, std::string body);
  // The handler will finish later: the response is sent when Finish() is called on the
  // completion (from any thread). The context lives until then.
  std::shared_ptr<Completion> Defer();
  bool deferred() const { return completion_ != nullptr; }

  // Set by the server: how a deferred response gets back to its connection.
  void SetCompletionFactory(std::function<std::shared_ptr<Completion>()> f) {
    completion_factory_ = std::move(f);
  }

 private:
  std::function<std::shared_ptr<Completion>()> completion_factory_;
  std::shared_ptr<Completion> completion_;
};

using Handler = std::function<void(Context&)>;

// Decodes %XX escapes (and "+" as a blank when form is true); bad escapes stay as they are.
std::string PercentDecode(std::string_view s, bool form = false);
// %XX-escapes every byte that is neither a letter, a digit nor one of keep.
std::string PercentEncode(std::string_view s, std::string_view keep);
// Whether PercentEncode(s, keep) is encoded, without making it.
bool IsPercentEncoding(std::string_view s, std::string_view keep, std::string_view encoded);

}  // namespace vireon::http
