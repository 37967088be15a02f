/*
 * Builds and runs the trigger node for pushes to a Redis list. NewRedisTrigger turns the node's
 * parameters and its credential into settings, and CheckSettings judges them there and once more
 * at each run. The node itself does not listen to Redis: Run outputs the data recorded for its
 * execution, or the debug text in test mode. The server's own Redis database is refused as a
 * source.
 */
#include "apps/trigger/redis_trigger.h"

#include <algorithm>
#include <cctype>

#include "base/app_params.h"
#include "credentials/base_credential.h"
#include "env/settings.h"
#include "models/api.h"
#include "models/credential.h"
#include "models/execution.h"
#include "utils/values.h"

namespace vireon::apps::trigger {
namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string HostKey(std::string host) {
  host = Lower(host);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1" || host == "0.0.0.0" || host == "::" || host.starts_with("127."))
    return "loopback";
  return host;
}

Status CheckSettings(const RedisTriggerSettings& s, const BaseApp& b) {
  auto fail = [&](std::string text) {
    b.WorkflowError(text);
    return Status::Error(std::move(text));
  };
  // The settings hold the method in upper case, so it is lowered before the comparison.
  const std::string m = Lower(s.Method);
  if (m != "lpush" && m != "rpush") return fail("method is required, only [lpush rpush] allowed");
  if (s.DbIndex < 0) return fail("select should be > 0");
  std::string key = s.Key;
  // Blanks are removed from a copy to find a key made of nothing else. The key in the settings
  // keeps its blanks.
  key.erase(std::remove_if(key.begin(), key.end(), [](unsigned char c) { return std::isspace(c); }), key.end());
  if (key.empty()) return fail("key should be set");
  // Its queues are lists too: a user's workflow must not take other users' work.
  if (IsServersOwnRedis(s.Cred.Host, s.Cred.Port, s.DbIndex))
    return fail("the server's own Redis database cannot be listened to");
  return {};
}

class RedisTrigger : public IApp {
 public:
  RedisTrigger(BaseApp base, RedisTriggerSettings s) : IApp(std::move(base)), settings_(std::move(s)) {}

  Status Check() override { return CheckSettings(settings_, base_); }

  RunResult Run() override {
    // Checked again before any data is fetched, so refused settings end the run with their error.
    if (Status st = Check(); !st.ok()) return {true, Json(), st};
    auto r = models::GetWebHookDataAndType(base_.User, base_.ExecutionUid, base_.Engine);
    if (!r.ok()) return {true, Json(), r.status()};
    if (r->mode == "test") return {true, utils::StrToJsonObj(settings_.DebugData), {}};
    return {true, utils::StrToJsonObj(r->trigger_data), {}};
  }

 private:
  RedisTriggerSettings settings_;
};

Result<std::unique_ptr<IApp>> Construct(const AppData* data, BaseApp base) {
  // base is lent for building the settings and moved into the node only afterwards; the order must
  // stay.
  auto s = NewRedisTrigger(data, base);
  if (!s.ok()) return s.status();
  return std::unique_ptr<IApp>(std::make_unique<RedisTrigger>(std::move(base), std::move(*s)));
}

}  // namespace

bool IsServersOwnRedis(const std::string& host, int64_t port, int64_t db) {
  const auto& flags = env::RunTimeCmdFlag;
  // A database other than 0, or a server without a configured Redis, cannot match. The port is
  // compared as text, so 6379 has to equal "6379".
  if (db != 0 || !flags.RedisConfigured()) return false;
  return HostKey(host) == HostKey(flags.RedisIp) && std::to_string(port) == flags.RedisPort;
}

// Shape first, then credential, then the settings' own rules. The result is usable without a node,
// which Construct adds around it.
Result<RedisTriggerSettings> NewRedisTrigger(const AppData* data, const BaseApp& base) {
  if (!data) return base::NilAppData();
  const Json& r = base::ResolvedParams(*data);
  if (!data->runtime || base::ParamCount(r) < 5)
    return Status::Error("invalid parameter, cred/method/select/key is required");
  // The get<std::string>() calls below throw on a value of another type, so the three texts are
  // verified first.
  for (const char* key : {"method", "key", "debug_data"})
    if (!base::ParamValue(r, key).is_string())
      return Status::Error(std::string("invalid parameter, ") + key + " should be a text");
  RedisTriggerSettings s;
  const int64_t cred_id = base::ParamInt(r, "cred");
  s.Method = Upper(r["method"].get<std::string>());
  s.DbIndex = base::ParamInt(r, "select");
  s.Key = r["key"].get<std::string>();
  s.DebugData = r["debug_data"].get<std::string>();
  // The id -1 selects the system's template; other ids are looked up together with the user.
  auto cred = cred_id == -1 ? models::GetSystemCreditTemplate("redis-auth")
                            : models::GetCreditByIdAndUser(base.User, cred_id);
  // Judges the lookup itself as well, so it has to come before cred is dereferenced below.
  if (Status refused = models::CheckNodeCredential(cred, "redis-auth", cred_id, data->name); !refused.ok())
    return refused;
  auto kind = credentials::NewCredentialFromText("redis-auth", cred->Parameters);
  if (!kind.ok()) return kind.status();
  if (const auto* redis = credentials::As<credentials::Redis>(*kind)) s.Cred = *redis;
  if (Status st = CheckSettings(s, base); !st.ok()) return base::CheckFailure(*data, st);
  return s;
}

std::span<const base::NodeType> RedisNodes() {
  static constexpr base::NodeType kRows[] = {
      // The sample's store has no credential: the node fails on it.
      {.template_ = "redis-trigger",
       .construct = &Construct,
       .starts_workflow = true,
       .sample = {R"({"cred":-1,"method":"lpush","select":0,"key":"k","debug_data":""})", true}},
  };
  return kRows;
}

}  // namespace vireon::apps::trigger
