/*
 * Fills the global settings record from the INI file and the environment, with SettingsReader
 * resolving each key. InitEnvFrom depends on its order: it resets the record, replaces the list of
 * referenced environment names, settles the run mode, and then reads the remaining keys under that
 * mode. RereadPortAndPublicHost builds on the run mode left in the record. A mutex guards the list
 * of names, while the record itself is written without a lock.
 */
#include "env/settings.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace vireon::env {

RunTimeCmdFlagRecord RunTimeCmdFlag;
std::string FrameworkRunMode = "prod";

namespace {
// Must be held for as long as the reference from Referenced() is in use, not just during the call.
std::mutex referenced_mu;
std::vector<std::string>& Referenced() {
  static std::vector<std::string> names;
  return names;
}
}  // namespace

std::vector<std::string> SecretEnvNames() {
  std::vector<std::string> names(kSecretEnvNames.begin(), kSecretEnvNames.end());
  std::lock_guard lock(referenced_mu);
  for (const std::string& n : Referenced()) {
    // A file value "${MysqlHost}" refers to a name the fixed list already has; the test keeps it
    // from being listed twice.
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  }
  return names;
}

namespace {

// Bool compares these exactly, so a spelling outside the list, such as "tRUE", reads as false.
constexpr std::string_view kTrueWords[] = {"1", "t", "T", "y", "Y", "on", "On", "ON", "yes",
                                           "Yes", "YES", "true", "True", "TRUE"};

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // A variable that is set but empty comes back as "", not as nullopt; Raw treats both alike.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Keeps a reference to `ini`, which must therefore outlive the reader; the look-up function is
// held by value.
SettingsReader::SettingsReader(const IniFile& ini, EnvLookup env)
    : ini_(ini), env_(std::move(env)) {
  // Until the file's own run mode is known, its "runmode" key outside sections names the
  // section that wins; without one the run mode is "prod".
  auto top = ini_.Get("", "runmode");
  run_mode_ = top && !top->empty() ? *top : "prod";
}

std::optional<std::string> SettingsReader::Raw(std::string_view key) const {
  auto v = ini_.Get(run_mode_, key);
  // Falls through just when the key is missing: an empty value in the run mode's section still
  // hides the one outside sections.
  if (!v) v = ini_.Get("", key);
  if (!v) return std::nullopt;
  if (v->size() >= 3 && v->starts_with("${") && v->ends_with("}")) {
    std::string inner = v->substr(2, v->size() - 3);
    std::string fallback;
    // "${PORT||8080}" gives the name "PORT" and the fallback "8080"; without bars the fallback
    // stays empty.
    if (auto bar = inner.find("||"); bar != std::string::npos) {
      fallback = inner.substr(bar + 2);
      inner.resize(bar);
    }
    auto from_env = env_ ? env_(inner) : std::nullopt;
    // An empty variable counts as unset. With no fallback either, the result is "", which String,
    // Int and Bool answer with their default.
    return from_env && !from_env->empty() ? *from_env : fallback;
  }
  return v;
}

std::string SettingsReader::String(std::string_view key, std::string_view def) const {
  auto v = Raw(key);
  return v && !v->empty() ? *v : std::string(def);
}

int64_t SettingsReader::Int(std::string_view key, int64_t def) const {
  auto v = Raw(key);
  if (!v || v->empty()) return def;
  std::string_view s = *v;
  // std::from_chars accepts a leading "-" but no "+", so "+80" needs its sign removed to read as
  // 80.
  if (s.front() == '+') s.remove_prefix(1);
  int64_t out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  // The number must fill the whole value: "80a" gives the default, as does one too large for 64
  // bits.
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return def;
  return out;
}

bool SettingsReader::Bool(std::string_view key, bool def) const {
  auto v = Raw(key);
  if (!v || v->empty()) return def;
  for (auto w : kTrueWords) {
    if (*v == w) return true;
  }
  return false;  // the false words and any other value
}

std::string FindSettingsFile() {
  namespace fs = std::filesystem;
  // With an error code the file-system calls report failure instead of throwing, so an unreadable
  // place just counts as not found.
  std::error_code ec;
  fs::path local = fs::path("conf") / "app.conf";
  if (fs::exists(local, ec)) return local.string();
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path beside = exe.parent_path() / "conf" / "app.conf";
    if (fs::exists(beside, ec)) return beside.string();
  }
  // Neither file exists: Load finds nothing to open at this path and the built-in defaults apply.
  return local.string();
}

namespace {

// A whole number of at least `min`; the default for anything less.
int64_t AtLeast(const SettingsReader& r, std::string_view key, int64_t def, int64_t min) {
  const int64_t v = r.Int(key, def);
  return v < min ? def : v;
}

}  // namespace

void InitEnv() { InitEnvFrom(IniFile::Load(FindSettingsFile()), ProcessEnv); }

void InitEnvFrom(const IniFile& ini, const EnvLookup& env) {
  auto& f = RunTimeCmdFlag;
  // Starts from a fresh record so that nothing from an earlier call survives, GoPluginEnvReady
  // included.
  f = RunTimeCmdFlagRecord{};
  {
    std::lock_guard lock(referenced_mu);
    Referenced() = ini.ReferencedEnvNames();
  }
  SettingsReader r(ini, env);

  f.Mode = r.String("Mode", "standalone");
  f.httpport = r.Int("httpport", 80);
  // Still read under the section the reader's constructor chose. With "runmode = dev" outside
  // sections and "runmode = test" inside [dev], the result is "test", and [test] serves the keys
  // after SetRunMode.
  f.runmode = r.String("runmode", "prod");
  // Has to come before SetRunMode, so that a standalone server reads its later keys from [prod].
  if (f.IsStandalone()) f.runmode = "prod";
  FrameworkRunMode = f.runmode;
  r.SetRunMode(f.runmode);
  f.PublicHost = r.String("PublicHost", "http://localhost");
  f.InitPassword = r.String("InitPassword", kDefaultInitPassword);
  f.DbDriver = r.String("DbDriver", "sqlite3");
  f.Salt = r.String("Salt", kDefaultSalt);
  f.CredentialKey = r.String("CredentialKey", kDefaultCredentialKey);
  f.TelegramApiEndpoint = r.String("TelegramApiEndpoint", kDefaultTelegramApiEndpoint);
  while (f.TelegramApiEndpoint.ends_with('/')) f.TelegramApiEndpoint.pop_back();
  f.ServerlessApiEndpoint = r.String("ServerlessApiEndpoint", kDefaultServerlessApiEndpoint);
  while (f.ServerlessApiEndpoint.ends_with('/')) f.ServerlessApiEndpoint.pop_back();
  f.ReleaseServiceEndpoint = r.String("ReleaseServiceEndpoint", "");
  while (f.ReleaseServiceEndpoint.ends_with('/')) f.ReleaseServiceEndpoint.pop_back();
  f.ReleasePublicKey = r.String("ReleasePublicKey", "");
  f.TrustedCaFile = r.String("TrustedCaFile", "");
  f.ChromiumPath = r.String("ChromiumPath", "chromium");
  f.KimiApiEndpoint = r.String("KimiApiEndpoint", kDefaultKimiApiEndpoint);
  while (f.KimiApiEndpoint.ends_with('/')) f.KimiApiEndpoint.pop_back();
  // Unlike the endpoints around them, the two WeiXin addresses keep a trailing "/"; their defaults
  // end in one.
  f.WeiXinOfficialAccountApiEndpoint =
      r.String("WeiXinOfficialAccountApiEndpoint", kDefaultWeiXinOfficialAccountApiEndpoint);
  f.WeiXinWorkApiEndpoint = r.String("WeiXinWorkApiEndpoint", kDefaultWeiXinWorkApiEndpoint);
  f.DropboxApiEndpoint = r.String("DropboxApiEndpoint", kDefaultDropboxApiEndpoint);
  while (f.DropboxApiEndpoint.ends_with('/')) f.DropboxApiEndpoint.pop_back();
  f.AsrApiEndpoint = r.String("AsrApiEndpoint", kDefaultAsrApiEndpoint);
  while (f.AsrApiEndpoint.ends_with('/')) f.AsrApiEndpoint.pop_back();
  f.SshKnownHostsFile = r.String("SshKnownHostsFile", kDefaultSshKnownHostsFile);
  f.PartitionCount = r.Int("PartitionCount", 0);
  // Table splitting and sharding stay off with SQLite whatever the file says; DbDriver must be
  // read before this.
  f.EnableSplitTable = r.Bool("EnableSplitTable", false) && !f.IsSqlite();
  f.EnableSharding = r.Bool("EnableSharding", false) && !f.IsSqlite();
  f.MaxExecutionParallel = r.Int("MaxExecutionParallel", 10);
  f.MaxAppInstParallel = r.Int("MaxAppInstParallel", 10);
  f.FastWorkflowMaxExecTime = r.Int("FastWorkflowMaxExecTime", 100);
  // The default is 512 * 1,048,576 = 536,870,912 bytes.
  f.FastStoreMaxBytes = r.Int("FastStoreMaxBytes", int64_t{512} << 20);
  f.EnableScriptUser = r.Bool("EnableScriptUser", false);
  f.EnableDocker = r.Bool("EnableDocker", false);
  f.AppHostAbsolutePath = r.String("AppHostAbsolutePath", "");
  while (f.AppHostAbsolutePath.ends_with('/')) f.AppHostAbsolutePath.pop_back();
  f.DockerSubnet = r.String("DockerSubnet", "9.128.11.10/16");
  f.EnableServerless = r.Bool("EnableServerless", false);
  f.QcloudSecretId = r.String("QcloudSecretId", "");
  f.QcloudSecretKey = r.String("QcloudSecretKey", "");
  // Serverless needs both halves of the credential; with one missing, the file's "true" is
  // overruled.
  if (f.QcloudSecretId.empty() || f.QcloudSecretKey.empty()) f.EnableServerless = false;
  f.GithubClientID = r.String("GithubClientID", "");
  f.GithubSecrets = r.String("GithubSecrets", "");
  f.GithubCallback = r.String("GithubCallback", "");
  f.GithubOAuthEndpoint = r.String("GithubOAuthEndpoint", kDefaultGithubOAuthEndpoint);
  while (f.GithubOAuthEndpoint.ends_with('/')) f.GithubOAuthEndpoint.pop_back();
  f.GithubApiEndpoint = r.String("GithubApiEndpoint", kDefaultGithubApiEndpoint);
  while (f.GithubApiEndpoint.ends_with('/')) f.GithubApiEndpoint.pop_back();
  f.TemplateServiceEndpoint = r.String("TemplateServiceEndpoint", "");
  while (f.TemplateServiceEndpoint.ends_with('/')) f.TemplateServiceEndpoint.pop_back();
  f.MysqlHost = r.String("MysqlHost", "");
  f.MysqlPort = r.String("MysqlPort", "");
  f.MysqlDb = r.String("MysqlDb", "");
  f.MysqlUser = r.String("MysqlUser", "");
  f.MysqlPassword = r.String("MysqlPassword", "");
  f.MysqlConnectTimeout = AtLeast(r, "MysqlConnectTimeout", 10, 1);
  f.MysqlReadTimeout = AtLeast(r, "MysqlReadTimeout", 30, 1);
  f.MysqlWriteTimeout = AtLeast(r, "MysqlWriteTimeout", 30, 1);
  f.RedisIp = r.String("RedisIp", "");
  f.RedisPort = r.String("RedisPort", "");
  f.RedisPassword = r.String("RedisPassword", "");
  f.LocalIp = r.String("LocalIp", "");
  f.NodeNumber = r.Int("NodeNumber", -1);
  // Accepts 0 to 1023; 1024 or -2 falls back to -1, which leaves the number to be derived from the
  // address.
  if (f.NodeNumber < -1 || f.NodeNumber > 1023) f.NodeNumber = -1;
  f.ConsumerStartDelayMs = AtLeast(r, "ConsumerStartDelayMs", 5000, 0);
  f.StatisticFlushMs = AtLeast(r, "StatisticFlushMs", 60000, 1);
  // Too small a value gives the default, not the minimum: 200 becomes 30000, while 300 stands.
  f.LeaseTimeoutMs = AtLeast(r, "LeaseTimeoutMs", 30000, 300);
  f.QueuePushRetryMs = AtLeast(r, "QueuePushRetryMs", 10000, 0);
  f.RunRepairPeriodMs = AtLeast(r, "RunRepairPeriodMs", 10000, 100);
  f.AllowedOrigins = r.String("AllowedOrigins", "");
  f.EmailApprovalLinkKey = r.String("EmailApprovalLinkKey", "");
  f.TrustedProxies = r.String("TrustedProxies", "127.0.0.1,::1");
  f.Pid = static_cast<int64_t>(::getpid());
}

void RereadPortAndPublicHost(const IniFile& ini, const EnvLookup& env) {
  SettingsReader r(ini, env);
  // Relies on InitEnvFrom having settled the run mode; before that the record holds its initial
  // "prod".
  r.SetRunMode(RunTimeCmdFlag.runmode);
  RunTimeCmdFlag.httpport = r.Int("httpport", 80);
  RunTimeCmdFlag.PublicHost = r.String("PublicHost", "http://localhost");
}

}  // namespace vireon::env
