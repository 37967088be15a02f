#pragma once
// A stand-in for the Telegram Bot API on FakeHttpServer: "/bot<token>/<method>" for the bots a
// test adds. It records every call (token, method, parameters, uploaded files, the answer),
// answers getMe with the bot, the send methods and forwardMessage with the message they would
// have sent, answerCallbackQuery with true, getUpdates with the queued updates from the asked
// offset on (dropping the earlier ones, as the service confirms them), getFile and
// "/file/bot<token>/<path>" with the files a test adds, and fails a method (of every bot or of
// one) on request. Its answers never wait: tests poll with a time-out of 0. Point
// TelegramApiEndpoint at Url().

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_http.h"
#include "utils/json.h"

namespace vireon::testing {

struct BotCall {
  std::string token;
  std::string method;
  json::Json params;  // the JSON body, or an object of the form fields
  struct Upload {
    std::string filename;
    std::string content;
  };
  std::map<std::string, Upload> files;  // the multipart form's file parts by field
  json::Json result;                    // what the service answered (null: a refusal)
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
  // http_status 0: the error code; 200 answers {"ok":false} on a successful exchange.
  void Fail(const std::string& method, int error_code, const std::string& description, int times = -1,
            int http_status = 0);
  // The same for one bot's calls only.
  void FailFor(const std::string& token, const std::string& method, int error_code,
               const std::string& description, int times = -1, int http_status = 0);
  // An update for the bot's getUpdates; its "update_id" orders it.
  void QueueUpdate(const std::string& token, json::Json update);
  // A file getFile knows by id, served under its path.
  void AddFile(const std::string& file_id, const std::string& file_path, std::string content);

  // Every call so far, in order; with a method, only its calls.
  std::vector<BotCall> Calls(const std::string& method = "") const;
  // The texts sent with sendMessage, as "<chat_id>:<text>", and reply-to ids when given
  // (" reply_to=<id>").
  std::vector<std::string> Sent() const;

 private:
  HttpResponse Handle(const HttpRequest& r);
  HttpResponse ServeFile(const std::string& path);
  // The built-in answer of a method, under mu_; nullopt: the method is unknown.
  std::optional<Reply> BuiltIn(const BotCall& call, const json::Json& me);

  mutable std::mutex mu_;
  std::map<std::string, json::Json> bots_;  // token -> getMe result
  std::map<std::string, Method> answers_;
  struct Failure {
    int code;
    std::string description;
    int times;
    int http_status;
  };
  struct StoredFile {
    std::string path;
    std::string content;
  };
  std::map<std::string, std::vector<json::Json>> updates_;  // token -> queued, by update id
  std::map<std::string, StoredFile> files_;                 // file id ->
  std::map<std::string, Failure> failures_;                              // method ->
  std::map<std::pair<std::string, std::string>, Failure> bot_failures_;  // (token, method) ->
  std::vector<BotCall> calls_;
  int64_t next_message_id_ = 1;
  std::unique_ptr<FakeHttpServer> server_;  // last: stopped first
};

}  // namespace vireon::testing
