#pragma once
// A stand-in for the Telegram Bot API on FakeHttpServer: "/bot<token>/<method>" for the bots a
// test adds. It records every call (token, method, parameters), answers getMe with the bot
// and sendMessage with the message it would have sent, and fails a method on request. Tests
// of further methods add their answers with Answer(). Point TelegramApiEndpoint at Url().

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fake_http.h"
#include "utils/json.h"

namespace vireon::testing {

struct BotCall {
  std::string token;
  std::string method;
  json::Json params;  // the JSON body, or an object of the form fields
};

class FakeTelegram {
 public:
  // The "result" of a call, or a failure (ok false) with its code and description.
  struct Reply {
    json::Json result;
    int error_code = 0;
    std::string description;
  };
  using Method = std::function<Reply(const BotCall& call)>;

  FakeTelegram();
  FakeTelegram(const FakeTelegram&) = delete;
  FakeTelegram& operator=(const FakeTelegram&) = delete;

  // The base address, for TelegramApiEndpoint.
  std::string Url() const { return server_->Url(""); }

  // A bot the service knows; other tokens are answered 401 "Unauthorized".
  void AddBot(const std::string& token, int64_t id, const std::string& username);
  // The answer of a method (replacing the built-in one of getMe and sendMessage).
  void Answer(const std::string& method, Method answer);
  // The next `times` calls of the method (every call when times < 0) fail with the code and
  // description, as the service refuses.
  void Fail(const std::string& method, int error_code, const std::string& description, int times = -1);

  // Every call so far, in order; with a method, only its calls.
  std::vector<BotCall> Calls(const std::string& method = "") const;
  // The texts sent with sendMessage, as "<chat_id>:<text>", and reply-to ids when given
  // (" reply_to=<id>").
  std::vector<std::string> Sent() const;

 private:
  HttpResponse Handle(const HttpRequest& r);

  mutable std::mutex mu_;
  std::map<std::string, json::Json> bots_;  // token -> getMe result
  std::map<std::string, Method> answers_;
  struct Failure {
    int code;
    std::string description;
    int times;
  };
  std::map<std::string, Failure> failures_;
  std::vector<BotCall> calls_;
  int64_t next_message_id_ = 1;
  std::unique_ptr<FakeHttpServer> server_;  // last: stopped first
};

}  // namespace vireon::testing
