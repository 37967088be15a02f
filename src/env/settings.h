#pragma once
// The process-wide settings record, filled once by InitEnv from "conf/app.conf".
// Fields are named exactly like their keys. After start-up the record is read without
// locking; only GoPluginEnvReady changes later, atomically.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env/ini.h"

namespace vireon::env {

// Built-in defaults of the three secrets; start-up warns while one of them is in force.
inline constexpr std::string_view kDefaultInitPassword = "Vireon@24";
inline constexpr std::string_view kDefaultSalt = "vireon-salt";
inline constexpr std::string_view kDefaultCredentialKey = "vireon-cred-key!";
inline constexpr std::string_view kDefaultTelegramApiEndpoint = "https://api.telegram.org";
inline constexpr std::string_view kDefaultServerlessApiEndpoint = "https://scf.tencentcloudapi.com";
inline constexpr std::string_view kDefaultGithubOAuthEndpoint = "https://github.com";
inline constexpr std::string_view kDefaultGithubApiEndpoint = "https://api.github.com";
inline constexpr std::string_view kDefaultKimiApiEndpoint = "https://api.moonshot.cn";
inline constexpr std::string_view kDefaultWeiXinOfficialAccountApiEndpoint = "https://api.weixin.qq.com/";
inline constexpr std::string_view kDefaultWeiXinWorkApiEndpoint = "https://qyapi.weixin.qq.com/";
inline constexpr std::string_view kDefaultDropboxApiEndpoint = "https://content.dropboxapi.com";
inline constexpr std::string_view kDefaultAsrApiEndpoint = "https://asr.tencentcloudapi.com";
inline constexpr std::string_view kDefaultSshKnownHostsFile = "conf/ssh_known_hosts";

// A flag read and written atomically that still lets the record be copied and reset.
class AtomicFlag {
 public:
  AtomicFlag(bool v = false) : v_(v) {}  // NOLINT: implicit on purpose
  AtomicFlag(const AtomicFlag& o) : v_(o.load()) {}
  AtomicFlag& operator=(const AtomicFlag& o) {
    v_.store(o.load());
    return *this;
  }
  AtomicFlag& operator=(bool v) {
    v_.store(v);
    return *this;
  }
  bool load() const { return v_.load(); }
  operator bool() const { return load(); }  // NOLINT

 private:
  std::atomic<bool> v_;
};

struct RunTimeCmdFlagRecord {
  int64_t httpport = 80;
  std::string Mode = "standalone";
  std::string InitPassword{kDefaultInitPassword};
  std::string runmode = "prod";
  std::string MysqlHost;
  std::string MysqlPort;
  std::string MysqlDb;
  std::string MysqlUser;
  std::string MysqlPassword;
  // Seconds a MySQL call waits for the server to connect, answer or take a write before it
  // fails (a frozen server otherwise holds every call for as long as it is frozen).
  int64_t MysqlConnectTimeout = 10;
  int64_t MysqlReadTimeout = 30;
  int64_t MysqlWriteTimeout = 30;
  std::string RedisIp;
  std::string RedisPort;
  std::string RedisPassword;
  std::string DbDriver = "sqlite3";
  std::string Salt{kDefaultSalt};
  std::string CredentialKey{kDefaultCredentialKey};
  std::string PublicHost = "http://localhost";
  AtomicFlag GoPluginEnvReady;
  bool EnableSharding = false;
  int64_t PartitionCount = 0;
  int64_t MaxExecutionParallel = 10;
  int64_t MaxAppInstParallel = 10;
  int64_t FastWorkflowMaxExecTime = 100;
  // Bytes the fast runs may hold in the process (0 or less: no limit).
  int64_t FastStoreMaxBytes = int64_t{512} << 20;
  int64_t Pid = 0;
  bool EnableSplitTable = false;
  bool EnableScriptUser = false;
  bool EnableDocker = false;
  std::string AppHostAbsolutePath;
  std::string DockerSubnet = "9.128.11.10/16";
  bool ServerNotStarted = true;
  bool EnableServerless = false;
  std::string QcloudSecretId;
  std::string QcloudSecretKey;
  std::string GithubSecrets;
  std::string GithubClientID;
  std::string GithubCallback;
  // Base addresses of GitHub's OAuth pages and of its API, without a trailing "/".
  std::string GithubOAuthEndpoint{kDefaultGithubOAuthEndpoint};
  std::string GithubApiEndpoint{kDefaultGithubApiEndpoint};
  // Base address of the template service ("": none, the catalogue is the local table).
  std::string TemplateServiceEndpoint;
  // Override the node identity derived from the host address, so that several
  // processes can share one host without minting colliding ids.
  std::string LocalIp;
  int64_t NodeNumber = -1;  // -1: derived from the address
  // How long after start-up the standard engine's consumers (and both asynchronous API
  // consumers) make their first pop; 0 or more, else the default.
  int64_t ConsumerStartDelayMs = 5000;
  // How often the run figures reach their daily tables; 1 or more, else the default.
  int64_t StatisticFlushMs = 60000;
  // With Redis: how long a process's heartbeat may be silent before another process ends the
  // runs whose work it had taken off the shared queues; it beats every third of that. 300 or
  // more, else the default.
  int64_t LeaseTimeoutMs = 30000;
  // How long a push onto a run's queue that failed is tried again before the run ends "error"
  // with the push's error; 0 or more, else the default.
  int64_t QueuePushRetryMs = 10000;
  // How often the runs whose state this process could not store are looked at again: each ends
  // "error" once the database answers and no job of this process works on it. 100 or more,
  // else the default.
  int64_t RunRepairPeriodMs = 10000;
  // Further browser origins, beside the one of PublicHost, that may call the API with the
  // user's session (comma-separated).
  std::string AllowedOrigins;
  // The 8-character DES key of e-mail approval links made before links carried tokens; no
  // built-in value: without it such links decode no more.
  std::string EmailApprovalLinkKey;
  // Peers whose "X-Real-Ip" header names the caller (comma-separated addresses): the reverse
  // proxies in front of the server. From any other peer the header is not believed.
  std::string TrustedProxies{"127.0.0.1,::1"};
  // Base address of the Telegram Bot API, without a trailing "/".
  std::string TelegramApiEndpoint{kDefaultTelegramApiEndpoint};
  // Base address of the cloud-function service's API, without a trailing "/".
  std::string ServerlessApiEndpoint{kDefaultServerlessApiEndpoint};
  // Base address of the release service asked for new versions ("" when none is known).
  std::string ReleaseServiceEndpoint;
  // The release key's public half (Ed25519 or RSA): the base64 of its DER form, that is
  // the PEM body on one line. Without it no upgrade is installed.
  std::string ReleasePublicKey;
  // A PEM file of certificate authorities that outbound HTTPS trusts instead of the system's
  // store ("" : the system's store).
  std::string TrustedCaFile;
  // The Chromium executable the webpage-screenshot node starts (a name is looked up in PATH).
  std::string ChromiumPath{"chromium"};
  // Base address of the Kimi chat service the "kimi" node and its model list ask.
  std::string KimiApiEndpoint{kDefaultKimiApiEndpoint};
  // Base address of the Official Account API (tokens, media uploads); the call paths follow it.
  std::string WeiXinOfficialAccountApiEndpoint{kDefaultWeiXinOfficialAccountApiEndpoint};
  // Base address of the WeChat Work API (customer service, media); the call paths follow it.
  std::string WeiXinWorkApiEndpoint{kDefaultWeiXinWorkApiEndpoint};
  // Base address of Dropbox's content API (the upload node's files), without a trailing "/".
  std::string DropboxApiEndpoint{kDefaultDropboxApiEndpoint};
  // Base address of the speech-recognition service's API, without a trailing "/".
  std::string AsrApiEndpoint{kDefaultAsrApiEndpoint};
  // The host keys the SSH node trusts (OpenSSH's known_hosts form), kept by the
  // administrator: a host not listed there, or with another key, is refused.
  std::string SshKnownHostsFile{kDefaultSshKnownHostsFile};

  bool IsStandalone() const { return Mode == "standalone"; }
  bool IsSqlite() const { return DbDriver == "sqlite3"; }
  bool RedisConfigured() const { return !RedisIp.empty() && !RedisPort.empty(); }
};

extern RunTimeCmdFlagRecord RunTimeCmdFlag;
// The web framework's own run mode, read by the request pipeline.
extern std::string FrameworkRunMode;

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
std::optional<std::string> ProcessEnv(const std::string& name);

// Reads typed values with the file's rules: a section named after the run mode in force
// wins over the keys outside sections, and a whole value "${NAME}" or "${NAME||fallback}"
// is taken from the environment.
class SettingsReader {
 public:
  SettingsReader(const IniFile& ini, EnvLookup env);

  void SetRunMode(std::string run_mode) { run_mode_ = std::move(run_mode); }
  std::optional<std::string> Raw(std::string_view key) const;
  std::string String(std::string_view key, std::string_view def) const;  // empty = missing
  int64_t Int(std::string_view key, int64_t def) const;  // plain decimal, else the default
  bool Bool(std::string_view key, bool def) const;  // the framework's flag words

 private:
  const IniFile& ini_;
  EnvLookup env_;
  std::string run_mode_;
};

// The settings file: conf/app.conf under the working folder, else beside the executable.
std::string FindSettingsFile();

// Fills RunTimeCmdFlag from the settings file with the defaults and forced values.
void InitEnv();
// The same from a given file and environment; the record starts from its defaults.
void InitEnvFrom(const IniFile& ini, const EnvLookup& env);
// Reads httpport and PublicHost again from the file, replacing the command line's values.
void RereadPortAndPublicHost(const IniFile& ini, const EnvLookup& env);

// Setting names that no child process gets from the server's environment.
inline constexpr std::array<std::string_view, 12> kSecretEnvNames = {
    "GithubClientID", "GithubSecrets", "GithubCallback", "MysqlHost",
    "MysqlPort",      "MysqlDb",       "MysqlUser",      "MysqlPassword",
    "RedisIp",        "RedisPort",     "RedisPassword",  "InitPassword"};

// kSecretEnvNames and every ${NAME} the settings file read last refers to: the variables
// left out of every child's environment.
std::vector<std::string> SecretEnvNames();

}  // namespace vireon::env
