// The settings pages: each user's execution-log retention, and the voice assistant and
// keyboard automation of the whole installation (the last save wins). These two are the
// administrator's to write, and the voice assistant's secret id his alone to read; its
// keys are never answered.

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "controllers/controller_util.h"
#include "controllers/user_controller.h"
#include "env/settings.h"
#include "models/config.h"
#include "models/user.h"
#include "pkg/process/process.h"

namespace vireon::controllers {
namespace {

constexpr std::string_view kNotAdministrator = "no permission (not admin)";
// Each name here is a key of the map that CheckVoiceAssistantTools fills and of envRequirements in
// the answer. A name added here is looked up on PATH like the others; "portaudio" is the exception
// and has its own check.
constexpr const char* kVoiceTools[] = {"sox", "swig", "portaudio", "pkg-config", "ffmpeg"};

struct LogConfigBody {
  std::string days;
  bool enabled = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("days", &LogConfigBody::days), json::Field("enabled", &LogConfigBody::enabled));
  }
};

// An empty apiKey or secretKey means "keep the stored one"; secretId has no such rule and is saved
// as sent.
struct VAConfigRequest {
  bool enabled = false;
  std::string apiKey, secretId, secretKey;
  static constexpr auto JsonFields() {
    using R = VAConfigRequest;
    return std::make_tuple(json::Field("enabled", &R::enabled), json::Field("apiKey", &R::apiKey),
                           json::Field("secretId", &R::secretId), json::Field("secretKey", &R::secretKey));
  }
};

// GetVAConfig leaves apiKey and secretKey empty for every caller; the fields are still part of the
// answer.
struct VAConfigAnswer {
  bool enabled = false;
  std::string apiKey, secretId, secretKey;
  json::Json envRequirements;  // null until the tools were checked
  bool envResult = false;
  static constexpr auto JsonFields() {
    using A = VAConfigAnswer;
    return std::make_tuple(json::Field("enabled", &A::enabled), json::Field("apiKey", &A::apiKey),
                           json::Field("secretId", &A::secretId), json::Field("secretKey", &A::secretKey),
                           json::Field("envRequirements", &A::envRequirements),
                           json::Field("envResult", &A::envResult));
  }
};

struct SettingEnabledBody {
  bool enabled = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("enabled", &SettingEnabledBody::enabled));
  }
};

// A base-10 64-bit integer, with an optional sign, and nothing else.
bool PositiveDays(std::string_view text) {
  // from_chars takes a leading minus but no plus, so one plus is dropped first: "+30" is read as
  // 30, while "++30" fails.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end must be the end of the text, so "30d" fails; a number too large for 64 bits comes back
  // with an error code, and "0" and "-5" fail on n > 0.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() && n > 0;
}

// Guards the map below, which the background check writes while requests read it.
std::mutex tools_mu;
std::optional<std::map<std::string, bool>> tools;

// Tries the entries of PATH in order until one holds a file this process may execute. An empty
// entry stands for the working folder: "/usr/bin::/bin" tries /usr/bin, then ".", then /bin. An
// unset PATH is read as one empty entry.
bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string file = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(file.c_str(), X_OK) == 0) return true;
    // Tested after the lookup, so that the last entry, which no colon follows, is tried too.
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

// Collects the results in a local map and publishes it at the end, so a reader sees either nullopt
// or a complete map, never one without "portaudio".
void CheckVoiceAssistantTools() {
  std::map<std::string, bool> found;
  for (const char* tool : kVoiceTools) {
    if (std::string_view(tool) != "portaudio") found[tool] = OnPath(tool);
  }
  bool portaudio = false;
  // Without pkg-config there is nothing to ask, and "portaudio" counts as absent.
  if (found["pkg-config"]) {
    process::Command cmd;
    cmd.argv = {"pkg-config", "--exists", "portaudio-2.0"};
    // The command's environment is this process's own without the variables SecretEnvNames lists,
    // since pkg-config has no need of them.
    const auto secrets = env::SecretEnvNames();
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry = *e;
      std::string_view name = entry.substr(0, entry.find('='));
      if (std::find(secrets.begin(), secrets.end(), name) == secrets.end()) cmd.env.emplace_back(entry);
    }
    cmd.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    cmd.output_cap = 1 << 16;
    auto run = process::Run(cmd);
    // run.ok() comes first because the result may be dereferenced only when there is one; the
    // second ok() is the command's own outcome.
    portaudio = run.ok() && run->ok();
  }
  found["portaudio"] = portaudio;
  // Locked only for the assignment, so that no request waits while pkg-config runs.
  std::lock_guard lock(tools_mu);
  tools = std::move(found);
}

std::optional<std::map<std::string, bool>> VoiceAssistantTools() {
  std::lock_guard lock(tools_mu);
  return tools;
}

void UserController::GetLogConfig(BaseController& c) {
  models::Config row = models::GetLogConfig(c.User);
  // An empty or "0" value is answered as 30 days and switched off, whatever the row's Enabled
  // says.
  if (row.Value.empty() || row.Value == "0") return c.ResponseJsonOK(LogConfigBody{"30", false});
  c.ResponseJsonOK(LogConfigBody{row.Value, row.Enabled});
}

void UserController::SetLogConfig(BaseController& c) {
  LogConfigBody r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kInvalidParameters);
  // The days must be valid even when enabled is false, and they are stored as the text that was
  // sent, not as the parsed number.
  if (!PositiveDays(r.days)) return c.ResponseJsonError(kInvalidParams, "Invalid Days");
  if (!models::AddOrUpdateLogConfig(c.User, r.enabled, r.days).ok())
    return c.ResponseJsonError(kInternalError, kInternalError);
  c.ResponseJsonOK();
}

void UserController::GetVAConfig(BaseController& c) {
  models::VoiceAssistantConfig row = models::GetVoiceAssistantConfig();
  VAConfigAnswer a;
  a.enabled = row.Enabled;
  if (models::IsAdministrator(c.User)) a.secretId = row.SecretId;
  // Until the check has finished, envRequirements stays null and envResult false, which tells "not
  // yet known" apart from a list of missing tools.
  if (auto t = VoiceAssistantTools()) {
    a.envRequirements = json::Json::object();
    a.envResult = true;
    for (const char* tool : kVoiceTools) {
      // count comes first because at throws for a key that is not in the map.
      bool present = t->count(tool) && t->at(tool);
      a.envRequirements[tool] = present;
      // Starts true and stays so only while each tool is present; one missing "swig" makes it
      // false for good.
      a.envResult = a.envResult && present;
    }
  }
  c.ResponseJsonOK(a);
}

void UserController::SetVAConfig(BaseController& c) {
  VAConfigRequest r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kInvalidParameters);
  if (!models::IsAdministrator(c.User)) return c.ResponseJsonError(kPermissionDenied, kNotAdministrator);
  // GetVAConfig never shows the two keys, so a page that saves what it was given sends them empty.
  // Filling them from the stored row keeps such a save from wiping them; it also means that an
  // empty text cannot clear a key.
  if (r.apiKey.empty() || r.secretKey.empty()) {
    models::VoiceAssistantConfig stored = models::GetVoiceAssistantConfig();
    if (r.apiKey.empty()) r.apiKey = stored.ApiKey;
    if (r.secretKey.empty()) r.secretKey = stored.SecretKey;
  }
  if (!models::AddOrUpdateVoiceAssistantConfig(c.User, r.enabled, r.apiKey, r.secretId, r.secretKey).ok())
    return c.ResponseJsonError(kInternalError, kInternalError);
  c.ResponseJsonOK();
}

void UserController::GetKeyboardRPAConfig(BaseController& c) {
  c.ResponseJsonOK(SettingEnabledBody{models::GetKeyboardRPAConfig().Enabled});
}

void UserController::SetKeyboardRPAConfig(BaseController& c) {
  SettingEnabledBody r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kInvalidParameters);
  if (!models::IsAdministrator(c.User)) return c.ResponseJsonError(kPermissionDenied, kNotAdministrator);
  (void)models::AddOrUpdateKeyboardRPAConfig(r.enabled);  // a storage failure is not reported
  c.ResponseJsonOK();
}

}  // namespace vireon::controllers
