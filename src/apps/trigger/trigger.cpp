/*
 * Implements the trigger nodes that need little code and joins the rows of the whole trigger
 * family into one table. Most nodes here fetch what started the run from the models, or from the
 * copy the run already carries, and decode it into their output. ReadTriggerData is the common way
 * to do so and is also used by trigger nodes in other files; it puts the debug data in place of
 * the stored text in a test run. The API node also masks secret headers before the text is logged.
 * TriggerApps builds the table on its first call.
 */
#include "apps/trigger/trigger.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "apps/logic/forms.h"
#include "apps/trigger/crontab.h"
#include "apps/trigger/redis_trigger.h"
#include "apps/trigger/rss_trigger.h"
#include "apps/trigger/trigger_data.h"
#include "base/app_params.h"
#include "base/node_type.h"
#include "models/api.h"
#include "models/app_inst.h"
#include "models/execution.h"
#include "utils/values.h"

namespace vireon::apps::trigger {
namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;

std::string Trimmed(const Json& params, std::string_view key) {
  std::string s = base::ParamText(params, key);
  const char* ws = " \t\n\r\f\v";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  // Trimmed in place: the text is ours already.
  s.erase(s.find_last_not_of(ws) + 1);
  // b is still right here because the cut at the end moved nothing before it. For " a b ", b is 1:
  // the first erase leaves " a b", this one "a b".
  s.erase(0, b);
  return s;
}

// The request snapshot as a log line may show it: the credentials a caller sends in its
// headers (the endpoint's token and password, authorization, cookies) are masked. decoded is
// the node's output of the text (utils::StrToJsonObj); a text that gave none is read again here.
bool IsSecretHeader(std::string_view key) {
  // The whole name must match, in any case: "Cookie" does, "cookies" does not. Only the key is
  // lowered, so names added to this list must be in lower case.
  for (std::string_view secret : {"token", "password", "authorization", "cookie", "proxy-authorization"}) {
    // Equal lengths are needed first, since std::equal reads as many characters of secret as key
    // has. The cast in the comparison matters too: tolower is undefined for negative char values.
    if (key.size() == secret.size() &&
        std::equal(key.begin(), key.end(), secret.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return true;
    }
  }
  return false;
}
// Returns the text untouched unless a secret header is found; only then is the document written
// anew, so its spacing may differ from what was sent.
std::string LoggableTriggerData(const std::string& text, const Json& decoded) {
  std::optional<Json> again;
  const Json* doc = &decoded;
  if (decoded.is_string()) {
    auto parsed = json::Parse(text);
    if (!parsed.ok()) return text;
    // again owns the document parsed here, so doc stays valid to the end of the function.
    doc = &again.emplace(std::move(*parsed));
  }
  if (!doc->is_object()) return text;
  auto header = doc->find("Header");
  if (header == doc->end() || !header->is_object()) return text;
  bool secret = false;
  // Looks before copying: a request without secret headers costs neither a copy nor a dump.
  for (auto it = header->begin(); it != header->end() && !secret; ++it) secret = IsSecretHeader(it.key());
  if (!secret) return text;
  // Masks a copy because decoded is the node's output, where later nodes need the real header
  // values.
  Json masked = *doc;
  for (auto it = masked["Header"].begin(); it != masked["Header"].end(); ++it) {
    // The name stays and the value goes, whatever its type: {"Header":{"Token":"abc"}} is logged
    // with "Token":"***".
    if (IsSecretHeader(it.key())) it.value() = "***";
  }
  return json::Dump(masked);
}

class Start : public IApp {
 public:
  Start(const AppData& /*data*/, BaseApp base) : IApp(std::move(base)) {}
  RunResult Run() override { return {true, Json(), {}}; }
  std::string DebugData;
};

// "sync-api" and "async-api": the endpoint's settings (read by the published-API endpoint
// from the stored workflow) and the node, which outputs the request snapshot.
class ApiTrigger : public IApp {
 public:
  ApiTrigger(const AppData& data, BaseApp base) : IApp(std::move(base)) {
    const Json& p = base::OwnParams(data);
    LoginVerification = base::ParamText(p, "login_verification");
    HeaderToken = base::ParamText(p, "header_token");
    HeaderUser = base::ParamText(p, "header_user");
    HeaderPassword = base::ParamText(p, "header_password");
    // These are trimmed so that a value of blanks alone becomes empty and fails Check; the header
    // token, user and password above are not trimmed here.
    Module = Trimmed(p, "module");
    Function = Trimmed(p, "function");
    Method = Trimmed(p, "method");
    DebugData = base::ParamText(p, "debug_data");
    // One class serves two rows, and the template name tells them apart. Only "sync-api" reads the
    // whitelist and has required settings.
    sync_ = base_.Template == "sync-api";
    if (sync_) WhitelistIps = Trimmed(p, "whitelist_ips");
  }

  Status Check() override {
    if (sync_ && (Module.empty() || Method.empty())) {
      return Status::Error("Module/Method is required");
    }
    return {};
  }

  RunResult Run() override {
    if (Status st = Check(); !st.ok()) return {true, Json(), st};
    TriggerRead r = ReadTriggerData(base_, &DebugData);
    if (!r.status.ok()) return {true, Json(), r.status};
    const std::string prefix = base_.Template + "=>";
    base_.WorkflowInfo(prefix + "mode:", r.mode, ",ExecutionId:", base_.ExecutionUid);
    // Decoded once, for the output and the log line.
    Json output = utils::StrToJsonObj(r.text);
    if (r.debug) {
      base_.WorkflowInfo(prefix + "use debug data");
    } else if (log::Enabled(log::Level::kInfo)) {
      // Masking walks the headers and may copy the whole request, so it is done only when the info
      // level is logged. It reads output, which is why the move into the result comes after it.
      base_.WorkflowInfo(prefix + "use normal data:", LoggableTriggerData(r.text, output));
    }
    return {true, std::move(output), {}};
  }

  std::string LoginVerification, HeaderToken, HeaderUser, HeaderPassword, Module, WhitelistIps,
      Function, Method, DebugData;

 private:
  bool sync_ = false;
};

class ErrorTrigger : public IApp {
 public:
  ErrorTrigger(const AppData& /*data*/, BaseApp base) : IApp(std::move(base)) {}

  // Each engine keeps the data elsewhere: "standard" finds it by instance, index and loop index,
  // "fast" takes it from the last index record of the instance. With another engine name text
  // stays empty and the status is good.
  RunResult Run() override {
    const BaseApp& b = base_;
    std::string text;
    Status st;
    if (b.Engine == "standard") {
      auto r =
          models::GetAppInstTriggerData(b.User, b.ExecutionUid, b.AppInstId, b.Index, b.LoopIndex);
      if (r.ok())
        text = *r;
      else
        st = r.status();
    } else if (b.Engine == "fast") {
      auto r = models::GetLastIndexByAppInst(b.User, b.WorkflowId, b.ExecutionUid, b.AppInstId,
                                             b.Engine);
      if (r.ok())
        text = r->TriggerData;
      else
        st = r.status();
    }
    return {true, utils::StrToJsonObj(text), st};
  }

  void SetError(std::string error) { Error = std::move(error); }
  std::string Error;
};

class FormTrigger : public IApp {
 public:
  FormTrigger(const AppData& /*data*/, BaseApp base) : IApp(std::move(base)) {}

  RunResult Run() override {
    const BaseApp& b = base_;
    logic::FormServices& forms = logic::Forms();
    // The instance is looked up by run, node instance, index and loop index. Its Id is the key to
    // the operations that go into the output, so a failed lookup ends the run here.
    auto inst = forms.GetFormInst(b.ExecutionUid, b.AppInstId, b.Index, b.LoopIndex);
    if (!inst.ok()) return {true, Json(), inst.status()};
    return {
        true, logic::FormOutput(*inst, forms.GetAllFormInstOperationByFormInstId(inst->Id)), {}};
  }
  std::string DebugData;
};

class VoiceAssistant : public IApp {
 public:
  VoiceAssistant(const AppData& data, BaseApp base) : IApp(std::move(base)) {
    const Json& p = base::ResolvedParams(data);
    Pattern = base::ParamFormatted(p, "pattern");
    Cmd = base::ParamFormatted(p, "cmd");
  }
  RunResult Run() override {
    // This node has no debug data to offer: null makes ReadTriggerData keep the stored text even
    // in a test run.
    TriggerRead r = ReadTriggerData(base_, nullptr);
    return {true, utils::StrToJsonObj(r.text), r.status};
  }
  std::string Pattern, Cmd;
};

class WeiXinOfficialAccount : public IApp {
 public:
  WeiXinOfficialAccount(const AppData& /*data*/, BaseApp base) : IApp(std::move(base)) {}
  RunResult Run() override {
    auto out = models::GetExecutionOutput(base_.User, base_.ExecutionUid, base_.Engine);
    // The stored output goes out as one JSON string and is not decoded, unlike in the nodes above.
    // When reading fails it is empty and the status tells why.
    return {true, Json(out.ok() ? *out : ""), out.status()};
  }
};

}  // namespace

TriggerRead ReadTriggerData(const BaseApp& b, const std::string* debug_data) {
  // Read with the run by the node's job, when it was: neither changes once the run is made.
  TriggerRead read;
  if (b.Trigger) {
    read.mode = b.Trigger->mode;
    read.text = b.Trigger->data;
  } else {
    auto r = models::GetWebHookDataAndType(b.User, b.ExecutionUid, b.Engine);
    // mode and text are empty on this path, so callers must go by status, not by the text.
    if (!r.ok()) return {"", "", false, r.status()};
    read.mode = std::move(r->mode);
    read.text = std::move(r->trigger_data);
  }
  // Debug data replaces the text even when it is empty. A node without any passes null and keeps
  // the stored text, with debug left false.
  if (debug_data && read.mode == "test") {
    read.text = *debug_data;
    read.debug = true;
  }
  return read;
}

std::span<const base::NodeType> TriggerApps() {
  static constexpr base::NodeType kRows[] = {
      {.template_ = "start-trigger", .construct = &base::New<Start>, .starts_workflow = true, .quick = true},
      {.template_ = "sync-api",
       .construct = &base::NewChecked<ApiTrigger>,
       .starts_workflow = true,
       .quick = true,
       .sample = {R"({"module":"m","method":"POST"})"}},
      {.template_ = "async-api", .construct = &base::New<ApiTrigger>, .starts_workflow = true, .quick = true},
      {.template_ = "error-trigger", .construct = &base::New<ErrorTrigger>, .error_trigger = true},
      {.template_ = "form-trigger",
       .construct = &base::New<FormTrigger>,
       .starts_workflow = true,
       .standard_only = true},
      {.template_ = "voice-assistant",
       .construct = &base::New<VoiceAssistant>,
       .starts_workflow = true,
       .sample = {R"({"pattern":"p","cmd":"c"})"}},
      {.template_ = "weixin-official-account-trigger",
       .construct = &base::New<WeiXinOfficialAccount>,
       .starts_workflow = true},
  };
  // The rows of the nodes kept in files of their own follow.
  static const std::vector<base::NodeType> rows = [] {
    // Runs once, at the first call, when the static is initialized. The span returned points into
    // this vector, so it must not change afterwards.
    std::vector<base::NodeType> all(std::begin(kRows), std::end(kRows));
    // Each call returns a span over another file's rows, which are copied behind the ones above. A
    // new trigger file has to be added to this list for its node to be in the table.
    for (auto file : {CronNodes(), RedisNodes(), RssNodes(), DaemonNodes(), SocketNodes(), TelegramNodes(), WeiXinKeFuNodes()}) all.insert(all.end(), file.begin(), file.end());
    return all;
  }();
  return rows;
}

}  // namespace vireon::apps::trigger
