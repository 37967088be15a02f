/*
 * Serves canned WeChat replies over HTTP for two services. The first hands out numbered tokens and
 * accepts an upload only with the newest one, so a client has to fetch a token before it uploads.
 * The second gives every request the same answer until the test changes it.
 */
#include "fakes/fake_wechat.h"

#include <thread>

namespace vireon::testing {
namespace {

HttpResponse WechatJson(std::string body) { return {200, {{"Content-Type", "application/json"}}, std::move(body)}; }

}  // namespace

FakeOfficialAccountApi::FakeOfficialAccountApi()
    : server_(std::make_unique<FakeHttpServer>([this](const HttpRequest& r) { return Handle(r); })) {}

HttpResponse FakeOfficialAccountApi::Handle(const HttpRequest& r) {
  if (r.path.rfind("/cgi-bin/token?", 0) == 0) {
    // Counted before the error check, so a refused call uses up a number: after one refusal the
    // next token is "token-2".
    int n = ++token_calls_;
    if (token_error) return WechatJson(R"({"errcode":40125,"errmsg":"invalid appsecret"})");
    std::lock_guard lock(mu_);
    last_token_ = "token-" + std::to_string(n);
    return WechatJson(R"({"access_token":")" + last_token_ + R"(","expires_in":)" + std::to_string(expires_in.load()) + "}");
  }
  if (r.path.rfind("/cgi-bin/media/upload?", 0) == 0) {
    {
      std::lock_guard lock(mu_);
      // Until a token has been handed out last_token_ is empty, and the first check refuses every
      // upload.
      if (last_token_.empty() || QueryValue(r.path, "access_token") != last_token_)
        return WechatJson(R"({"errcode":40001,"errmsg":"invalid credential, access_token is invalid"})");
    }
    if (r.body.find("name=\"media\"; filename=") == std::string::npos)
      return WechatJson(R"({"errcode":40004,"errmsg":"invalid media type"})");
    int n = ++uploads_;
    return WechatJson(R"({"type":"image","media_id":"media-)" + std::to_string(n) + R"(","created_at":1700000000})");
  }
  return {404, {}, "not found"};
}

FakeGroupBot::FakeGroupBot()
    : server_(std::make_unique<FakeHttpServer>([this](const HttpRequest&) {
        std::chrono::milliseconds delay;
        HttpResponse answer;
        {
          std::lock_guard lock(mu_);
          delay = delay_;
          answer = {status_, {}, body_};
        }
        // Sleeps on copies with mu_ released, so that Answer needn't wait for a slow reply. A
        // reply already under way keeps its old values.
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        return answer;
      })) {}

void FakeGroupBot::Answer(int status, std::string body, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
  delay_ = delay;
}

}  // namespace vireon::testing
