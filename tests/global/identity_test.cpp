/*
 * Checks how InitIdentity turns two run-time settings into the process-wide LocalIp and
 * SnowflakeNodeNumber. Init writes the settings and runs it; TearDown puts the settings back and
 * resets both results, as they would otherwise leak into later tests.
 */
#include "global/identity.h"

#include <gtest/gtest.h>

#include "env/settings.h"
#include "utils/net.h"
#include "utils/snowflake.h"

namespace vireon::global {
namespace {

class IdentityTest : public ::testing::Test {
 protected:
  void TearDown() override {
    env::RunTimeCmdFlag.LocalIp = saved_ip_;
    env::RunTimeCmdFlag.NodeNumber = saved_number_;
    LocalIp.clear();
    utils::SnowflakeNodeNumber = 0;
  }
  void Init(const std::string& ip, int64_t number) {
    env::RunTimeCmdFlag.LocalIp = ip;
    env::RunTimeCmdFlag.NodeNumber = number;
    InitIdentity();
  }

  // Read when the fixture is constructed, before a test can call Init.
  std::string saved_ip_ = env::RunTimeCmdFlag.LocalIp;
  int64_t saved_number_ = env::RunTimeCmdFlag.NodeNumber;
};

TEST_F(IdentityTest, DerivedFromTheHostAddressByDefault) {
  // An empty address and the number -1 stand for "not set".
  Init("", -1);
  EXPECT_EQ(LocalIp, utils::GetLocalIpV4());
  EXPECT_EQ(utils::SnowflakeNodeNumber, utils::Ip2Long(LocalIp) & 1023);
}

TEST_F(IdentityTest, SettingsOverrideAddressAndNodeNumber) {
  struct Case {
    const char* ip;
    int64_t number;
    const char* want_ip;
    int64_t want_number;
  } cases[] = {
      {"10.0.4.7", -1, "10.0.4.7", 7},  // 10.0.4.7 and 10.0.8.7 share the low 10 bits
      {"10.0.8.7", -1, "10.0.8.7", 7},
      {"10.0.5.7", -1, "10.0.5.7", 256 + 7},
      {"10.0.8.7", 42, "10.0.8.7", 42},
      {"10.0.8.7", 0, "10.0.8.7", 0},
  };
  for (const auto& c : cases) {
    Init(c.ip, c.number);
    EXPECT_EQ(LocalIp, c.want_ip);
    EXPECT_EQ(utils::SnowflakeNodeNumber, c.want_number) << c.ip << " " << c.number;
  }
  Init("", 5);
  EXPECT_EQ(LocalIp, utils::GetLocalIpV4());
  EXPECT_EQ(utils::SnowflakeNodeNumber, 5);
}

}  // namespace
}  // namespace vireon::global
