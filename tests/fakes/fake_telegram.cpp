#include "fakes/fake_telegram.h"

namespace vireon::testing {
namespace {

HttpResponse Envelope(int status, const json::Json& body) { return HttpResponse{status, {}, body.dump()}; }

// Multipart form fields "name" -> value (the webhook registration posts them).
json::Json FormFields(const std::string& body) {
  json::Json out = json::Json::object();
  for (size_t at = body.find("name=\""); at != std::string::npos; at = body.find("name=\"", at + 1)) {
    size_t name_end = body.find('"', at + 6);
    size_t value = body.find("\r\n\r\n", name_end);
    size_t value_end = body.find("\r\n--", value);
    if (name_end == std::string::npos || value == std::string::npos || value_end == std::string::npos) break;
    out[body.substr(at + 6, name_end - at - 6)] = body.substr(value + 4, value_end - value - 4);
  }
  return out;
}

}  // namespace

FakeTelegram::FakeTelegram()
    : server_(std::make_unique<FakeHttpServer>([this](const HttpRequest& r) { return Handle(r); })) {}

void FakeTelegram::AddBot(const std::string& token, int64_t id, const std::string& username) {
  std::lock_guard lock(mu_);
  bots_[token] = {{"id", id}, {"is_bot", true}, {"first_name", username}, {"username", username}};
}

void FakeTelegram::Answer(const std::string& method, Method answer) {
  std::lock_guard lock(mu_);
  answers_[method] = std::move(answer);
}

void FakeTelegram::Fail(const std::string& method, int error_code, const std::string& description, int times) {
  std::lock_guard lock(mu_);
  failures_[method] = {error_code, description, times};
}

std::vector<BotCall> FakeTelegram::Calls(const std::string& method) const {
  std::lock_guard lock(mu_);
  std::vector<BotCall> out;
  for (const auto& c : calls_)
    if (method.empty() || c.method == method) out.push_back(c);
  return out;
}

std::vector<std::string> FakeTelegram::Sent() const {
  std::vector<std::string> out;
  for (const auto& c : Calls("sendMessage")) {
    std::string line = c.params.value("chat_id", json::Json(0)).dump() + ":" + c.params.value("text", "");
    if (c.params.contains("reply_to_message_id")) line += " reply_to=" + c.params["reply_to_message_id"].dump();
    out.push_back(line);
  }
  return out;
}

HttpResponse FakeTelegram::Handle(const HttpRequest& r) {
  // "/bot<token>/<method>"
  std::string path = r.path.substr(0, r.path.find('?'));
  size_t slash = path.rfind('/');
  if (!path.starts_with("/bot") || slash == std::string::npos || slash < 4)
    return Envelope(404, {{"ok", false}, {"error_code", 404}, {"description", "Not Found"}});
  BotCall call{path.substr(4, slash - 4), path.substr(slash + 1), json::Json::object()};
  auto type = r.headers.find("content-type");
  if (type != r.headers.end() && type->second.starts_with("multipart/form-data")) {
    call.params = FormFields(r.body);
  } else if (!r.body.empty()) {
    auto parsed = json::Parse(r.body);
    if (parsed.ok()) call.params = *parsed;
  }
  Method answer;
  json::Json me;
  Reply reply;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    auto bot = bots_.find(call.token);
    if (bot == bots_.end())
      return Envelope(401, {{"ok", false}, {"error_code", 401}, {"description", "Unauthorized"}});
    me = bot->second;
    if (auto f = failures_.find(call.method); f != failures_.end() && f->second.times != 0) {
      if (f->second.times > 0) --f->second.times;
      return Envelope(f->second.code,
                      {{"ok", false}, {"error_code", f->second.code}, {"description", f->second.description}});
    }
    if (auto a = answers_.find(call.method); a != answers_.end()) answer = a->second;
    if (!answer && call.method == "sendMessage") {
      reply.result = {{"message_id", next_message_id_++},
                      {"from", me},
                      {"date", 0},
                      {"chat", {{"id", call.params.value("chat_id", json::Json(0))}, {"type", "private"}}},
                      {"text", call.params.value("text", "")}};
    }
  }
  if (answer) {
    reply = answer(call);
  } else if (call.method == "getMe") {
    reply.result = me;
  } else if (call.method != "sendMessage") {
    return Envelope(404, {{"ok", false}, {"error_code", 404}, {"description", "Not Found"}});
  }
  if (reply.error_code)
    return Envelope(reply.error_code,
                    {{"ok", false}, {"error_code", reply.error_code}, {"description", reply.description}});
  return Envelope(200, {{"ok", true}, {"result", reply.result}});
}

}  // namespace vireon::testing
