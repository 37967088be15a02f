/*
 * Answers HTTP requests as the bot service would, from state that a test sets up. Handle splits
 * the path into token and method, turns a JSON or multipart body into a BotCall and logs it before
 * it decides on an answer. The choice then runs in order: unknown token, a planned failure for
 * this bot, a planned failure for the method, the test's own answer, and last BuiltIn. File
 * downloads branch off to ServeFile and are not logged as calls. The test's thread and the request
 * handler share all this state under mu_, which is released while a test's own answer runs.
 */
#include "fakes/fake_telegram.h"

#include <algorithm>
#include <cstdlib>

namespace vireon::testing {
namespace {

HttpResponse Envelope(int status, const json::Json& body) { return HttpResponse{status, {}, body.dump()}; }

HttpResponse Refusal(int http_status, int code, const std::string& description) {
  return Envelope(http_status, {{"ok", false}, {"error_code", code}, {"description", description}});
}

// The value of a part's Content-Disposition parameter ("name", "filename"), or none.
std::optional<std::string> DispositionParam(const std::string& headers, std::string_view param) {
  // The character before a match must be a space or a semicolon, so a search for "name" passes
  // over the end of "filename". In `form-data; filename="a.png"; name="doc"` the first hit follows
  // an 'e' and is skipped, and the second gives doc.
  for (size_t at = headers.find(param); at != std::string::npos; at = headers.find(param, at + 1)) {
    const bool starts = at > 0 && (headers[at - 1] == ' ' || headers[at - 1] == ';');
    const size_t open = at + param.size();
    if (!starts || headers.compare(open, 2, "=\"") != 0) continue;
    size_t end = headers.find('"', open + 2);
    if (end == std::string::npos) return std::nullopt;
    return headers.substr(open + 2, end - open - 2);
  }
  return std::nullopt;
}

// The multipart form of a call: fields "name" -> value, file parts by field name.
void ReadForm(const std::string& body, const std::string& type, BotCall* call) {
  size_t b = type.find("boundary=");
  if (b == std::string::npos) return;
  // The rest of the header is taken as the boundary, so it has to be the last parameter; quotes
  // around it are dropped.
  std::string boundary = type.substr(b + 9);
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delim = "--" + boundary;
  // Each round starts with `at` on a delimiter. The value runs from the blank line to the line
  // break before the next delimiter, and a delimiter followed by "--" ends the form. A part that
  // is cut off also ends it, and the parts read before stay in the call.
  for (size_t at = body.find(delim); at != std::string::npos;) {
    size_t start = at + delim.size();
    if (body.compare(start, 2, "--") == 0) break;
    size_t head_end = body.find("\r\n\r\n", start);
    size_t next = body.find("\r\n" + delim, head_end == std::string::npos ? start : head_end);
    if (head_end == std::string::npos || next == std::string::npos) break;
    std::string headers = body.substr(start, head_end - start);
    std::string value = body.substr(head_end + 4, next - head_end - 4);
    auto name = DispositionParam(headers, "name");
    auto filename = DispositionParam(headers, "filename");
    // A file name is what makes a part an upload. Other named parts become string parameters, even
    // when they hold numbers; a part without a name is dropped, and a repeated name keeps its last
    // value.
    if (name && filename) {
      call->files[*name] = {*filename, value};
    } else if (name) {
      call->params[*name] = value;
    }
    // Skips only the line break, so that `at` is on the next "--boundary" again.
    at = next + 2;
  }
}

// Points into the map rather than copying, so that Handle can count the failure down in place. The
// pointer is good only while mu_ is held.
template <typename Map, typename Key>
auto* FindFailure(Map& map, const Key& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

// server_ is the last member, so the mutex and the maps that Handle uses are built before a
// request can come in.
FakeTelegram::FakeTelegram()
    : server_(std::make_unique<FakeHttpServer>([this](const HttpRequest& r) { return Handle(r); })) {}

// The object stored here serves both as the getMe result and as the "from" of the bot's messages.
// Adding the same token again replaces it.
void FakeTelegram::AddBot(const std::string& token, int64_t id, const std::string& username) {
  std::lock_guard lock(mu_);
  bots_[token] = {{"id", id}, {"is_bot", true}, {"first_name", username}, {"username", username}};
}

// Takes precedence over BuiltIn for every bot. An empty function stored here makes the method
// answer 404.
void FakeTelegram::Answer(const std::string& method, Method answer) {
  std::lock_guard lock(mu_);
  answers_[method] = std::move(answer);
}

void FakeTelegram::Fail(const std::string& method, int error_code, const std::string& description, int times,
                        int http_status) {
  std::lock_guard lock(mu_);
  // Replaces an earlier plan for the method, along with what was left of its count. Code 429 with
  // http_status 0 goes out as HTTP 429; with 200 the exchange succeeds and only the body carries
  // 429.
  failures_[method] = {error_code, description, times, http_status ? http_status : error_code};
}

void FakeTelegram::FailFor(const std::string& token, const std::string& method, int error_code,
                           const std::string& description, int times, int http_status) {
  std::lock_guard lock(mu_);
  bot_failures_[{token, method}] = {error_code, description, times,
                                    http_status ? http_status : error_code};
}

void FakeTelegram::QueueUpdate(const std::string& token, json::Json update) {
  std::lock_guard lock(mu_);
  auto& queue = updates_[token];
  queue.push_back(std::move(update));
  // getUpdates reads from the front, so the queue is kept in id order: 12 queued before 10 still
  // comes out as 10, 12. The stable sort keeps equal ids in the order they were queued, and an
  // update without an id counts as 0.
  std::stable_sort(queue.begin(), queue.end(), [](const json::Json& a, const json::Json& b) {
    return a.value("update_id", int64_t{0}) < b.value("update_id", int64_t{0});
  });
}

void FakeTelegram::AddFile(const std::string& file_id, const std::string& file_path, std::string content) {
  std::lock_guard lock(mu_);
  files_[file_id] = {file_path, std::move(content)};
}

std::vector<BotCall> FakeTelegram::Calls(const std::string& method) const {
  std::lock_guard lock(mu_);
  std::vector<BotCall> out;
  for (const auto& c : calls_)
    if (method.empty() || c.method == method) out.push_back(c);
  return out;
}

// Calls takes mu_ itself, so it must not be held here. Refused messages are listed too, since
// Handle logs a call before checking it.
std::vector<std::string> FakeTelegram::Sent() const {
  std::vector<std::string> out;
  for (const auto& c : Calls("sendMessage")) {
    std::string line = c.params.value("chat_id", json::Json(0)).dump() + ":" + c.params.value("text", "");
    if (c.params.contains("reply_to_message_id")) line += " reply_to=" + c.params["reply_to_message_id"].dump();
    out.push_back(line);
  }
  return out;
}

HttpResponse FakeTelegram::ServeFile(const std::string& path) {
  // "/file/bot<token>/<file path>"
  size_t slash = path.find('/', 9);
  if (slash == std::string::npos) return Envelope(404, {{"ok", false}, {"error_code", 404}});
  std::string token = path.substr(9, slash - 9);
  std::string file_path = path.substr(slash + 1);
  std::lock_guard lock(mu_);
  if (!bots_.contains(token)) return Refusal(401, 401, "Unauthorized");
  // Files belong to no particular bot, so any known token can fetch them. If two ids share a path,
  // the one that sorts first is served.
  for (const auto& [id, f] : files_)
    if (f.path == file_path) return HttpResponse{200, {}, f.content};
  return Refusal(404, 404, "Not Found");
}

std::optional<FakeTelegram::Reply> FakeTelegram::BuiltIn(const BotCall& call, const json::Json& me) {
  Reply reply;
  // A form carries the chat id as text.
  json::Json chat_id = call.params.value("chat_id", json::Json(0));
  // Turned back into a number so that the reply's chat id looks the same for a form and a JSON
  // call. Text that doesn't start with a number becomes 0.
  if (chat_id.is_string()) chat_id = std::strtoll(chat_id.get<std::string>().c_str(), nullptr, 10);
  const json::Json chat = {{"id", chat_id}, {"type", "private"}};
  // Each call of this uses up a message id, so it is made once per reply. Ids start at 1 and are
  // shared by all bots.
  auto message = [&] {
    return json::Json{{"message_id", next_message_id_++}, {"from", me}, {"date", 0}, {"chat", chat}};
  };
  static const std::map<std::string, std::string> kMedia = {{"sendPhoto", "photo"},
                                                            {"sendVideo", "video"},
                                                            {"sendAnimation", "animation"},
                                                            {"sendAudio", "audio"},
                                                            {"sendDocument", "document"}};
  if (call.method == "getMe") {
    reply.result = me;
  } else if (call.method == "sendMessage") {
    reply.result = message();
    reply.result["text"] = call.params.value("text", "");
  } else if (auto kind = kMedia.find(call.method); kind != kMedia.end()) {
    reply.result = message();
    // Derived from the message id, so message 3 carries "file-3". The id is not entered in files_,
    // so getFile knows it only if the test adds it.
    json::Json file = {{"file_id", "file-" + std::to_string(reply.result["message_id"].get<int64_t>())}};
    if (auto up = call.files.find(kind->second); up != call.files.end()) {
      file["file_name"] = up->second.filename;
      file["file_size"] = up->second.content.size();
    }
    // The Bot API gives a photo as an array of sizes, but the other media as a single object.
    if (kind->second == "photo") {
      reply.result["photo"] = json::Json::array({file});
    } else {
      reply.result[kind->second] = file;
    }
    if (call.params.contains("caption")) reply.result["caption"] = call.params["caption"];
  } else if (call.method == "forwardMessage") {
    reply.result = message();
  } else if (call.method == "answerCallbackQuery") {
    reply.result = true;
  } else if (call.method == "getUpdates") {
    // Asking from an offset confirms every earlier update: they are gone for good.
    int64_t offset = call.params.value("offset", int64_t{0});
    int64_t limit = call.params.value("limit", int64_t{100});
    auto& queue = updates_[call.token];
    // With 10, 11 and 12 queued, offset 11 drops 10 and returns 11 and 12. These stay queued and
    // are returned again until a later offset passes them; without an offset nothing is dropped.
    if (offset > 0)
      std::erase_if(queue, [&](const json::Json& u) { return u.value("update_id", int64_t{0}) < offset; });
    reply.result = json::Json::array();
    for (const auto& u : queue) {
      if (static_cast<int64_t>(reply.result.size()) >= limit) break;
      reply.result.push_back(u);
    }
  } else if (call.method == "getFile") {
    auto f = files_.find(call.params.value("file_id", ""));
    // The non-zero code makes Handle send a refusal instead of a result.
    if (f == files_.end()) return Reply{nullptr, 400, "Bad Request: invalid file_id"};
    reply.result = {{"file_id", f->first},
                    {"file_unique_id", "u" + f->first},
                    {"file_size", f->second.content.size()},
                    {"file_path", f->second.path}};
  } else {
    return std::nullopt;
  }
  return reply;
}

HttpResponse FakeTelegram::Handle(const HttpRequest& r) {
  std::string path = r.path.substr(0, r.path.find('?'));
  if (path.starts_with("/file/bot")) return ServeFile(path);
  // "/bot<token>/<method>"
  size_t slash = path.rfind('/');
  // The last slash parts token and method: in "/botT/getMe" it is at 5, so the token is the one
  // character from 4 on. A plain "/bot" has its only slash at 0 and is refused.
  if (!path.starts_with("/bot") || slash == std::string::npos || slash < 4) return Refusal(404, 404, "Not Found");
  BotCall call{path.substr(4, slash - 4), path.substr(slash + 1), json::Json::object(), {}, nullptr};
  auto type = r.headers.find("content-type");
  if (type != r.headers.end() && type->second.starts_with("multipart/form-data")) {
    ReadForm(r.body, type->second, &call);
  } else if (!r.body.empty()) {
    auto parsed = json::Parse(r.body);
    // A body that doesn't parse leaves the parameters an empty object, and the call is still
    // logged and answered.
    if (parsed.ok()) call.params = *parsed;
  }
  Method answer;
  std::optional<Reply> reply;
  size_t at = 0;
  {
    std::lock_guard lock(mu_);
    // An index, because calls_ may grow and move its elements while mu_ is released below. Entries
    // are never removed, so it stays right.
    at = calls_.size();
    calls_.push_back(call);
    auto bot = bots_.find(call.token);
    if (bot == bots_.end()) return Refusal(401, 401, "Unauthorized");
    // The bot's own failure is tried first, and only the one that is used counts down. With times
    // 2, two calls are refused and the third goes on; a negative count never runs out, and 0 means
    // used up.
    for (Failure* f : {FindFailure(bot_failures_, std::pair{call.token, call.method}),
                       FindFailure(failures_, call.method)}) {
      if (!f || f->times == 0) continue;
      if (f->times > 0) --f->times;
      return Refusal(f->http_status, f->code, f->description);
    }
    if (auto a = answers_.find(call.method); a != answers_.end()) {
      answer = a->second;
    } else {
      reply = BuiltIn(call, bot->second);
    }
  }
  // Called without mu_, so that a test's answer may itself use Calls or QueueUpdate, which would
  // otherwise deadlock.
  if (answer) reply = answer(call);
  if (!reply) return Refusal(404, 404, "Not Found");
  if (reply->error_code) return Refusal(reply->error_code, reply->error_code, reply->description);
  {
    std::lock_guard lock(mu_);
    // Only successful calls get here, so a refused one keeps its null result.
    calls_[at].result = reply->result;
  }
  return Envelope(200, {{"ok", true}, {"result", reply->result}});
}

}  // namespace vireon::testing
