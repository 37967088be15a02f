/*
 * Checks how INI text and environment values become the process-wide settings in RunTimeCmdFlag. A
 * test passes text to Load, which parses it, applies it through InitEnvFrom and hands back the
 * global record. The cases cover defaults, values forced by other settings, strict parsing of
 * numbers and flags, section precedence and environment references. Since all tests share that one
 * record, each load replaces the settings of the one before, and the fixture puts the defaults
 * back after each test.
 */
#include "env/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace vireon::env {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  // The settings are global and outlive the test, so loading an empty text keeps one test's values
  // from reaching the next one in the same process.
  void TearDown() override { InitEnvFrom(IniFile::Parse(""), nullptr); }

  // The result refers to the global record, not to a snapshot: the next Load changes what an
  // earlier reference shows. Tests that reuse a variable over several loads take a copy with a
  // plain auto.
  const RunTimeCmdFlagRecord& Load(const std::string& text) {
    // Names are looked up in env_ alone, so the real environment of the test process plays no
    // part. A name that is absent gives nullopt, while one set to an empty string gives that empty
    // string.
    EnvLookup lookup = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    InitEnvFrom(IniFile::Parse(text), lookup);
    return RunTimeCmdFlag;
  }

  std::map<std::string, std::string> env_;
};

TEST_F(SettingsTest, NoFileGivesTheDefaults) {
  const auto& f = Load("");
  EXPECT_EQ(f.Mode, "standalone");
  EXPECT_EQ(f.httpport, 80);
  EXPECT_EQ(f.DbDriver, "sqlite3");
  EXPECT_FALSE(f.RedisConfigured());
  EXPECT_EQ(f.runmode, "prod");
  EXPECT_EQ(FrameworkRunMode, "prod");
  EXPECT_EQ(f.PublicHost, "http://localhost");
  EXPECT_EQ(f.MaxExecutionParallel, 10);
  EXPECT_EQ(f.FastWorkflowMaxExecTime, 100);
  EXPECT_EQ(f.DockerSubnet, "9.128.11.10/16");
  EXPECT_EQ(f.InitPassword, kDefaultInitPassword);
  EXPECT_EQ(f.Salt, kDefaultSalt);
  EXPECT_EQ(f.CredentialKey, kDefaultCredentialKey);
  // The lengths are checked apart from the constants, so a default that is edited to another
  // length fails here even though the comparison above still holds.
  EXPECT_EQ(f.InitPassword.size(), 9u);
  EXPECT_EQ(f.Salt.size(), 11u);
  EXPECT_EQ(f.CredentialKey.size(), 16u);
  EXPECT_TRUE(f.ServerNotStarted);
  EXPECT_GT(f.Pid, 0);
  EXPECT_EQ(f.NodeNumber, -1);
}

// Some settings hold only together with others. Table splitting and sharding stay off under the
// default sqlite3 driver and can be turned on with mysql; serverless needs both the id and the
// key. All trailing slashes of the host path are removed, not just one.
TEST_F(SettingsTest, ForcedValues) {
  auto f = Load("EnableSplitTable = true\nEnableSharding = true\n");
  EXPECT_FALSE(f.EnableSplitTable);
  EXPECT_FALSE(f.EnableSharding);
  f = Load("DbDriver = mysql\nEnableSplitTable = true\nEnableSharding = on\n");
  EXPECT_TRUE(f.EnableSplitTable);
  EXPECT_TRUE(f.EnableSharding);

  f = Load("AppHostAbsolutePath = /srv/app//\n");
  EXPECT_EQ(f.AppHostAbsolutePath, "/srv/app");

  f = Load("EnableServerless = true\nQcloudSecretId = id\n");
  EXPECT_FALSE(f.EnableServerless);
  f = Load("EnableServerless = true\nQcloudSecretId = id\nQcloudSecretKey = key\n");
  EXPECT_TRUE(f.EnableServerless);
}

// A value that is not a whole decimal number falls back to the default 80 instead of being read up
// to the first bad character, so "8080abc" is not 8080. The twenty nines exceed int64 and fall
// back too. A sign is allowed, and -1 passes because the port has no range check here.
TEST_F(SettingsTest, IntegersMustBePlainDecimal) {
  struct Case {
    const char* value;
    int64_t port;
  } cases[] = {{"8080", 8080}, {"+81", 81}, {"8080abc", 80}, {"0x50", 80}, {" ", 80},
               {"99999999999999999999", 80}, {"-1", -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(Load(std::string("httpport = ") + c.value + "\n").httpport, c.port) << c.value;
  }
}

// Only the listed spellings count as true, so a mixed one such as "tRUE" is false, as is an
// unknown word. The text has no final line break, which shows that an unfinished last line is read
// as well.
TEST_F(SettingsTest, FlagWords) {
  for (const char* word : {"1", "t", "T", "y", "Y", "on", "On", "ON", "yes", "Yes", "YES", "true",
                           "True", "TRUE"}) {
    EXPECT_TRUE(Load(std::string("EnableDocker = ") + word).EnableDocker) << word;
  }
  for (const char* word : {"0", "f", "F", "n", "no", "off", "OFF", "false", "FALSE", "enabled", "tRUE"}) {
    EXPECT_FALSE(Load(std::string("EnableDocker = ") + word).EnableDocker) << word;
  }
}

TEST_F(SettingsTest, RunMode) {
  // Standalone always runs as "prod".
  EXPECT_EQ(Load("runmode = dev\n").runmode, "prod");
  // A Mode with a capital letter is not standalone.
  const auto& f = Load("Mode = Standalone\nrunmode = dev\n");
  EXPECT_FALSE(f.IsStandalone());
  EXPECT_EQ(f.runmode, "dev");
  EXPECT_EQ(FrameworkRunMode, "dev");
  EXPECT_EQ(Load("Mode = cluster\nDbDriver = mysql\n").runmode, "prod");
}

// Keys and section names match in any case, so [DEV] serves the run mode "dev". Its publichost
// replaces the general one, while the 82 under [prod] is ignored and the port stays 81. Quotes
// around a value are dropped.
TEST_F(SettingsTest, KeysWithoutCaseAndTheRunModeSectionWins) {
  const auto& f = Load(
      "; comment\n"
      "MODE = cluster\n"
      "runmode = dev\n"
      "HTTPPORT = 81\n"
      "PublicHost = http://outside\n"
      "DockerSubnet = \"10.9.0.0/16\"\n"
      "[DEV]\n"
      "publichost = http://dev-section\n"
      "[prod]\n"
      "httpport = 82\n");
  EXPECT_EQ(f.Mode, "cluster");
  EXPECT_EQ(f.httpport, 81);
  EXPECT_EQ(f.PublicHost, "http://dev-section");
  EXPECT_EQ(f.DockerSubnet, "10.9.0.0/16");
  // In standalone mode the run mode is "prod", so the prod section wins.
  EXPECT_EQ(Load("httpport = 81\n[prod]\nhttpport = 82\n").httpport, 82);
}

TEST_F(SettingsTest, EnvironmentReferences) {
  // MISSING is left out on purpose and EMPTY is set to nothing: the text after || replaces both. A
  // missing name without such a text gives an empty value.
  env_ = {{"DB_PASS", "s3cret"}, {"EMPTY", ""}};
  const auto& f = Load(
      "MysqlPassword = ${DB_PASS}\n"
      "RedisPassword = ${MISSING||fallback}\n"
      "GithubSecrets = ${EMPTY||used}\n"
      "MysqlUser = ${MISSING}\n"
      "MysqlDb = pre${DB_PASS}\n");
  EXPECT_EQ(f.MysqlPassword, "s3cret");
  EXPECT_EQ(f.RedisPassword, "fallback");
  EXPECT_EQ(f.GithubSecrets, "used");
  EXPECT_EQ(f.MysqlUser, "");
  EXPECT_EQ(f.MysqlDb, "pre${DB_PASS}");  // only whole values are references
  // No child process gets what the file reads from the environment, nor the twelve names.
  std::vector<std::string> names = SecretEnvNames();
  std::sort(names.begin(), names.end());
  std::vector<std::string> want(kSecretEnvNames.begin(), kSecretEnvNames.end());
  for (const char* n : {"DB_PASS", "MISSING", "EMPTY"}) want.push_back(n);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

TEST_F(SettingsTest, OutsideServiceAddresses) {
  EXPECT_EQ(Load("").TelegramApiEndpoint, "https://api.telegram.org");
  EXPECT_EQ(Load("").ReleaseServiceEndpoint, "");
  EXPECT_EQ(Load("").ServerlessApiEndpoint, "https://scf.tencentcloudapi.com");
  // Endpoints lose their trailing slashes, including the double one, whereas the file paths below
  // are kept as written.
  auto f = Load("TelegramApiEndpoint = http://127.0.0.1:81/\n"
                "ServerlessApiEndpoint = http://127.0.0.1:83/\n"
                "ReleaseServiceEndpoint = http://127.0.0.1:82//\n");
  EXPECT_EQ(f.ServerlessApiEndpoint, "http://127.0.0.1:83");
  EXPECT_EQ(f.TelegramApiEndpoint, "http://127.0.0.1:81");
  EXPECT_EQ(f.ReleaseServiceEndpoint, "http://127.0.0.1:82");
  EXPECT_EQ(Load("").TrustedCaFile, "");
  EXPECT_EQ(Load("").ChromiumPath, "chromium");
  auto web = Load("TrustedCaFile = /tmp/ca.pem\nChromiumPath = /opt/c/chrome\n");
  EXPECT_EQ(web.TrustedCaFile, "/tmp/ca.pem");
  EXPECT_EQ(web.ChromiumPath, "/opt/c/chrome");
  EXPECT_EQ(Load("").KimiApiEndpoint, "https://api.moonshot.cn");
  EXPECT_EQ(Load("KimiApiEndpoint = http://127.0.0.1:84/\n").KimiApiEndpoint, "http://127.0.0.1:84");
}

TEST_F(SettingsTest, IdentityOverrides) {
  auto f = Load("LocalIp = 10.0.0.9\nNodeNumber = 17\n");
  EXPECT_EQ(f.LocalIp, "10.0.0.9");
  EXPECT_EQ(f.NodeNumber, 17);
  // 1024 is already out of range and gives the same -1 as a setting that is absent.
  EXPECT_EQ(Load("NodeNumber = 1024\n").NodeNumber, -1);
}

// Each period has its own lower limit, and a value below it gives the default rather than the
// limit. Zero is accepted for the start delay and the push retry but refused for the statistic
// flush; a lease of 100 and a repair period of 50 are refused as too short.
TEST_F(SettingsTest, ConsumerStartDelay) {
  EXPECT_EQ(Load("").ConsumerStartDelayMs, 5000);
  EXPECT_EQ(Load("ConsumerStartDelayMs = 0\n").ConsumerStartDelayMs, 0);
  EXPECT_EQ(Load("ConsumerStartDelayMs = -1\n").ConsumerStartDelayMs, 5000);
  EXPECT_EQ(Load("").StatisticFlushMs, 60000);
  EXPECT_EQ(Load("StatisticFlushMs = 500\n").StatisticFlushMs, 500);
  EXPECT_EQ(Load("StatisticFlushMs = 0\n").StatisticFlushMs, 60000);
  EXPECT_EQ(Load("").LeaseTimeoutMs, 30000);
  EXPECT_EQ(Load("LeaseTimeoutMs = 1500\n").LeaseTimeoutMs, 1500);
  EXPECT_EQ(Load("LeaseTimeoutMs = 100\n").LeaseTimeoutMs, 30000);
  EXPECT_EQ(Load("").QueuePushRetryMs, 10000);
  EXPECT_EQ(Load("QueuePushRetryMs = 0\n").QueuePushRetryMs, 0);
  EXPECT_EQ(Load("QueuePushRetryMs = -1\n").QueuePushRetryMs, 10000);
  EXPECT_EQ(Load("").RunRepairPeriodMs, 10000);
  EXPECT_EQ(Load("RunRepairPeriodMs = 200\n").RunRepairPeriodMs, 200);
  EXPECT_EQ(Load("RunRepairPeriodMs = 50\n").RunRepairPeriodMs, 10000);
}

TEST_F(SettingsTest, SecondReadingOfPortAndPublicHost) {
  Load("Mode = cluster\nhttpport = 81\nPublicHost = http://a\n");
  // These writes stand in for values set after the first reading. The second reading takes both
  // from the file again, so 9000 gives way to 81.
  RunTimeCmdFlag.httpport = 9000;
  RunTimeCmdFlag.PublicHost = "http://cli:9000";
  RereadPortAndPublicHost(IniFile::Parse("httpport = 81\nPublicHost = http://a\n"), nullptr);
  EXPECT_EQ(RunTimeCmdFlag.httpport, 81);
  EXPECT_EQ(RunTimeCmdFlag.PublicHost, "http://a");
}

}  // namespace
}  // namespace vireon::env
