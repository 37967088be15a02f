/*
 * Stores users' code snippets and runs code on demand for debugging. Handlers decode and check the
 * request first, then move the model call or the run into RunDeferred, whose callback writes the
 * answer from captured copies. Debug takes its code from the request rather than from a stored
 * snippet: RunDebug picks a runner by language and turns the result into timestamped text with
 * DebugTimeText and AppendValue.
 */
#include "controllers/snippet_controller.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <stop_token>
#include <vector>

#include "apps/script/frame.h"
#include "base/workflow.h"
#include "controllers/controller_util.h"
#include "controllers/time_text.h"
#include "models/snippet.h"
#include "utils/crypto.h"
#include "utils/list.h"
#include "utils/thread_group.h"

namespace vireon::controllers {
namespace {

using json::Json;

// Passed to both kinds of runner as their "timeout" parameter.
constexpr int64_t kDebugSeconds = 30;

// ToSnippetRecord fills this by position. Most fields are strings, so a changed order would still
// compile but put values under the wrong keys.
struct SnippetRecord {
  int64_t id = 0;
  std::string user, filename, language, desc, filepath, md5, code, createAt, updateAt;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &SnippetRecord::id), json::Field("user", &SnippetRecord::user),
                           json::Field("filename", &SnippetRecord::filename),
                           json::Field("language", &SnippetRecord::language), json::Field("desc", &SnippetRecord::desc),
                           json::Field("filepath", &SnippetRecord::filepath), json::Field("md5", &SnippetRecord::md5),
                           json::Field("code", &SnippetRecord::code), json::Field("createAt", &SnippetRecord::createAt),
                           json::Field("updateAt", &SnippetRecord::updateAt));
  }
};

// The list form of a snippet, without code and description. Its hash key is "md_5" while the full
// record uses "md5"; clients see both names. List also fills this by position, so the order
// matters.
struct SnippetItem {
  int64_t id = 0;
  std::string filename, filepath, language, md_5, user, createAt, updateAt;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &SnippetItem::id), json::Field("filename", &SnippetItem::filename),
                           json::Field("filepath", &SnippetItem::filepath),
                           json::Field("language", &SnippetItem::language), json::Field("md_5", &SnippetItem::md_5),
                           json::Field("user", &SnippetItem::user), json::Field("createAt", &SnippetItem::createAt),
                           json::Field("updateAt", &SnippetItem::updateAt));
  }
};

struct SnippetListAnswer {
  vireon::List<SnippetItem> list;
  int64_t total = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("list", &SnippetListAnswer::list),
                           json::Field("total", &SnippetListAnswer::total));
  }
};

struct CodeBody {
  std::string filepath;
  int64_t id = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("filepath", &CodeBody::filepath), json::Field("id", &CodeBody::id));
  }
};

struct EditBody {
  int64_t id = 0;
  std::string filename, language, code;
  std::vector<std::string> tags;  // accepted, not used
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &EditBody::id), json::Field("filename", &EditBody::filename),
                           json::Field("language", &EditBody::language), json::Field("code", &EditBody::code),
                           json::Field("tags", &EditBody::tags));
  }
};

struct SnippetListBody {
  std::string filename, language;
  int64_t limit = 0, offset = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("filename", &SnippetListBody::filename),
                           json::Field("language", &SnippetListBody::language),
                           json::Field("limit", &SnippetListBody::limit),
                           json::Field("offset", &SnippetListBody::offset));
  }
};

struct DebugBody {
  std::string language, code;
  int64_t id = 0;  // accepted, not used
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("language", &DebugBody::language), json::Field("code", &DebugBody::code),
                           json::Field("id", &DebugBody::id));
  }
};

struct DebugAnswer {
  std::string output, error, interpreter;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("output", &DebugAnswer::output), json::Field("error", &DebugAnswer::error),
                           json::Field("interpreter", &DebugAnswer::interpreter));
  }
};

SnippetRecord ToSnippetRecord(const models::CodeSnippet& s) {
  return {s.Id,       s.User, s.Filename, s.Language, s.Desc, s.Filepath, s.Md5, s.Code, StoredTimeToRfc3339(s.CreateAt),
          StoredTimeToRfc3339(s.UpdateAt)};
}

// The answer of a lookup: the record, "file not exist" without a row, else the error's text.
void AnswerSnippet(DeferredReply& reply, const Result<models::CodeSnippet>& s) {
  if (s.ok()) return reply.ResponseJsonOK(ToSnippetRecord(*s));
  reply.ResponseJsonError(kInvalidParams, s.status().IsNotFound() ? "file not exist" : s.status().message());
}

// Formats in scientific notation first, only to learn the decimal exponent, then chooses the form.
// 123456 gives "1.23456e+05", exponent 5, and is written as 123456; 1000000 has exponent 6 and is
// written as 1e+06; 0.00001 has exponent -5 and becomes 1e-05.
void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The shortest digits that read back as v, then %e below 1e-4 and from 1e+06 on, else %f.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  // The text after "e" keeps its sign, which stoi accepts: "+06" gives 6 and "-05" gives -5.
  const int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) {
    out += mantissa;
    out += exp < 0 ? "e-" : "e+";
    std::string digits = std::to_string(std::abs(exp));
    // The exponent has at least two digits: 6 becomes "06", while 100 stays as it is.
    if (digits.size() < 2) out += '0';
    out += digits;
    return;
  }
  // The exponent lies between -4 and 5 here, so the plain form is short and fits buf easily.
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Writes a JSON value as plain text, calling itself for nested values. {"b":[1,null],"a":"x"}
// becomes map[a:x b:[1 <nil>]]. Strings are written without quotes or escapes.
void AppendValue(std::string& out, const Json& v) {
  if (v.is_null()) {
    out += "<nil>";
  } else if (v.is_string()) {
    out += v.get_ref<const std::string&>();
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "true" : "false";
  } else if (v.is_number()) {
    // Integers take this route too, so 2000000 appears as 2e+06.
    AppendFloat(out, v.get<double>());
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const Json& e : v) {
      if (!first) out += ' ';
      first = false;
      AppendValue(out, e);
    }
    out += ']';
  } else if (v.is_object()) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    // Sorting makes the text independent of the order in which the object stores its keys.
    std::sort(keys.begin(), keys.end());
    out += "map[";
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) out += ' ';
      out += keys[i];
      out += ':';
      AppendValue(out, v.at(keys[i]));
    }
    out += ']';
  } else {
    out += v.dump();
  }
}

// One run of the code on a runner of its own: a fresh execution id names its files (and a
// container), and the shutdown's stop of the request side work ends it.
DebugAnswer RunDebug(const std::string& user, const std::string& language, const std::string& code) {
  DebugAnswer a;
  base::BaseApp b;
  b.User = user;
  b.ExecutionUid = utils::UUID();
  base::AppData data;
  // runtime must hold a value before the branches below assign parameters through it.
  data.runtime.emplace();
  Json params{{"code", code}, {"params", Json::array()}, {"timeout", kDebugSeconds}};
  std::unique_ptr<base::IApp> runner;
  if (language == "python3") {
    data.runtime->parameters = params;
    runner = apps::script::PythonScriptRunner(data, b);
  } else if (language == "javascript") {
    a.interpreter = "javascript";
    // Without a usable local Node the run falls back to the "javascript_vm" interpreter. The name
    // is both handed to the runner and returned to the caller; for Python the interpreter field
    // stays empty.
    if (!apps::script::CheckLocalNodeEnv().ok()) a.interpreter = "javascript_vm";
    params["language"] = a.interpreter;
    data.runtime->parameters = params;
    runner = apps::script::JavaScriptRunner(data, b);
  } else {
    // An unknown language returns an empty answer. Leaving here is required, as runner is still
    // null and is dereferenced below.
    return a;
  }
  base::RunResult result;
  {
    // Run blocks this thread, so the stop arrives through a callback, and if stop was already
    // requested the callback runs at once, before Run. The inner scope ends the registration right
    // after Run, and the destructor waits for a callback still running on another thread, so none
    // can touch runner after it is destroyed.
    std::stop_callback stop(utils::Background().token(), [&runner] { (void)runner->Terminate(Json()); });
    result = runner->Run();
  }
  const std::string now = DebugTimeText(utils::Now());
  a.output = "[" + now + "] ";
  // The output is written even when the run failed, so an answer can carry both output and error,
  // stamped with the same time.
  AppendValue(a.output, result.output);
  if (!result.error.ok()) a.error = "[" + now + "] " + result.error.message();
  return a;
}

}  // namespace

// Gives local time with an optional fraction, then the zone's offset and its name, for example
// "2024-05-01 08:30:00.25 +0000 UTC" when the local zone is UTC.
std::string DebugTimeText(utils::TimePoint t) {
  const auto since = t.time_since_epoch();
  // floor rounds towards the past, so the remainder stays between 0 and 999999999 nanoseconds even
  // for times before 1970, where a plain cast would make it negative.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  ::localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (nanos > 0) {
    std::string frac = std::to_string(nanos);
    // Leading zeros must be restored before trailing ones are cut: 5000000 ns is padded to
    // "005000000" and then shortened to ".005". A non-zero digit is certain because nanos is above
    // 0, so the trimming loop stops.
    frac.insert(0, 9 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  // buf can be reused because out already holds its own copy of the date.
  std::strftime(buf, sizeof buf, " %z %Z", &tm);
  return out + buf;
}

// Gives callers outside this unit the same text that RunDebug puts after the timestamp.
std::string DebugValueText(const Json& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

void SnippetController::Get(BaseController& c) {
  const std::string text = c.ctx.request.params["id"];
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole text must be a number: "7a" is refused here, before any deferred work starts,
  // instead of being read as 7.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  c.RunDeferred([id, user = c.User](DeferredReply& reply) { AnswerSnippet(reply, models::GetSnippet(id, user)); });
}

void SnippetController::Code(BaseController& c) {
  CodeBody r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  // With neither a positive id nor a path there is nothing to look up, so a record made from a
  // default snippet is answered without asking the model.
  if (r.id <= 0 && r.filepath.empty())
    return c.ResponseJsonOK(ToSnippetRecord(models::CodeSnippet{}));
  c.RunDeferred([r, user = c.User](DeferredReply& reply) {
    // A positive id wins over the path when both are given.
    AnswerSnippet(reply, r.id > 0 ? models::GetSnippet(r.id, user) : models::GetSnippetByFilepath(user, r.filepath));
  });
}

void SnippetController::Edit(BaseController& c) {
  EditBody r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  c.RunDeferred([r = std::move(r), user = c.User](DeferredReply& reply) {
    // An id of 0 or below means a new snippet and a positive one an update. Both answer with the
    // id, so the caller can save again with it.
    if (r.id <= 0) {
      auto id = models::AddSnippet(user, r.filename, r.language, r.code);
      if (!id.ok()) return reply.ResponseJsonError(kInvalidParams, id.status().message());
      return reply.ResponseJsonOK(IdAnswer{*id});
    }
    if (Status st = models::UpdateSnippet(r.id, r.filename, r.language, r.code, user); !st.ok())
      return reply.ResponseJsonError(kInvalidParams, st.message());
    reply.ResponseJsonOK(IdAnswer{r.id});
  });
}

void SnippetController::List(BaseController& c) {
  SnippetListBody r;
  if (Status s = c.DecodeBody(&r); !s.ok()) return c.ResponseJsonError(kInvalidParams, s.message());
  // Only limits of 0 or below are replaced; larger ones go to the model as given.
  if (r.limit <= 0) r.limit = 20;
  c.RunDeferred([r, user = c.User](DeferredReply& reply) {
    SnippetListAnswer a;
    auto page = models::GetCodeSnippets(user, Trim(r.filename), r.language, r.limit, r.offset);
    // A failed query is answered like a page without matches: an empty list and a total of 0.
    if (page.ok()) {
      a.total = page->total;
      for (const auto& s : page->list) {
        a.list.push_back({s.Id, s.Filename, s.Filepath, s.Language, s.Md5, s.User, StoredTimeToRfc3339(s.CreateAt),
                          StoredTimeToRfc3339(s.UpdateAt)});
      }
    }
    reply.ResponseJsonOK(a);
  });
}

void SnippetController::Delete(BaseController& c) {
  IdsBody r;
  if (Status s = c.DecodeBody(&r); !s.ok()) return c.ResponseJsonError(kInvalidParams, s.message());
  c.RunDeferred([ids = std::move(r.ids), user = c.User](DeferredReply& reply) {
    auto n = models::DeleteSnippet(user, ids);
    if (!n.ok()) return reply.ResponseJsonError(kInternalError, n.status().message());
    // The no-value reply is used, so the caller gets an empty object and not the result of the
    // deletion.
    ResponseJsonOK(reply.ctx);
  });
}

void SnippetController::Debug(BaseController& c) {
  DebugBody r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  // The callback owns the decoded body, as the run can last long after this handler has returned.
  c.RunDeferred([r = std::move(r), user = c.User](DeferredReply& reply) {
    reply.ResponseJsonOK(RunDebug(user, r.language, r.code));
  });
}

}  // namespace vireon::controllers
