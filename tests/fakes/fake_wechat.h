#pragma once
// Stand-ins on 127.0.0.1 for the WeChat services the server calls: the Official Account API
// (token and image upload) and a WeChat Work group bot's webhook.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "testing/fake_http.h"

namespace vireon::testing {

// "/cgi-bin/token" answers a new token "token-<n>" each call with expires_in (or the error
// reply when token_error); "/cgi-bin/media/upload" answers "media-<n>" for a multipart body
// that holds a "media" part (else errcode 40004), and errcode 40001 for a token other than the
// last one handed out.
class FakeOfficialAccountApi {
 public:
  FakeOfficialAccountApi();
  // The base address, with its trailing "/" as the setting's default has it.
  std::string Base() const { return server_->Url("/"); }
  int token_calls() const { return token_calls_; }
  int uploads() const { return uploads_; }
  std::vector<HttpRequest> requests() const { return server_->requests(); }

  std::atomic<int64_t> expires_in{7200};
  std::atomic<bool> token_error{false};

 private:
  HttpResponse Handle(const HttpRequest& r);

  std::atomic<int> token_calls_{0};
  std::atomic<int> uploads_{0};
  std::mutex mu_;
  std::string last_token_;
  std::unique_ptr<FakeHttpServer> server_;
};

// Answers every POST with the status and body set, after the delay set.
class FakeGroupBot {
 public:
  FakeGroupBot();
  // A webhook address with a key in its query, as the platform hands them out.
  std::string WebhookUrl() const { return server_->Url("/cgi-bin/webhook/send?key=bot-key-123"); }
  std::vector<HttpRequest> requests() const { return server_->requests(); }
  void Answer(int status, std::string body, std::chrono::milliseconds delay = std::chrono::milliseconds(0));

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = R"({"errcode":0,"errmsg":"ok"})";
  std::chrono::milliseconds delay_{0};
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace vireon::testing
