// The "weixin-kefu-trigger" node: its credential, and the customer-service message it outputs
// (or its debug message in a test run).

#include <gtest/gtest.h>

#include "apps/logic/node_fixture.h"
#include "apps/trigger/trigger.h"

namespace vireon::apps::trigger {
namespace {

using apps::testing::Build;
using apps::testing::BuildError;
using apps::testing::Describe;
using base::Json;

// Work stores a complete weixin-work credential for alice, and Params combines its id with message
// types and a debug message. Each test then builds the node from the two.
class WeiXinKeFuTriggerTest : public apps::testing::StoreTest {
 protected:
  static Json Params(Json cred, std::string debug = R"({"msgid":"debug"})") {
    // msg_types mixes a text, a number and a boolean on purpose: the node must still build with
    // such a list.
    return {{"cred", std::move(cred)},
            {"msg_types", Json::array({"text", 5, true})},
            {"debug_data", std::move(debug)}};
  }
  static base::AppConstructor Make() {
    return apps::testing::RowOf(TriggerApps(), "weixin-kefu-trigger");
  }
  int64_t Work() {
    return AddCredential(
        "alice", "weixin-work",
        R"({"corp_id":"c","corp_secret":"s","agent_id":"1","token":"t","encoding_aes_key":"k"})");
  }
};

TEST_F(WeiXinKeFuTriggerTest, Credentials) {
  // rfind with position 0 gives 0 only when the message starts with this text. Id 0 is simply
  // invalid here, whereas the telegram trigger takes it as a request for the default credential.
  EXPECT_EQ(BuildError(Make(), Describe("weixin-kefu-trigger", Params(0)))
                .rfind("invalid credential id:0 in app name:node one", 0),
            0u);
  // The owner is right and the id exists, so only the template can be the reason for the refusal.
  const int64_t bot = AddCredential("alice", "weixin-work-bot", R"({"webhook_url":"https://x"})");
  EXPECT_EQ(BuildError(Make(), Describe("weixin-kefu-trigger", Params(bot))),
            "weixin-work credential is required, not weixin-work-bot credential");
  EXPECT_EQ(BuildError(Make(), Describe("weixin-kefu-trigger", Params(Work()))), "");
}

TEST_F(WeiXinKeFuTriggerTest, OutputsTheMessageOrTheDebugOne) {
  const int64_t cred = Work();
  const std::string msg =
      R"({"msgid":"m1","open_kfid":"kf1","external_userid":"c1","text":{"content":"hi"}})";
  auto node = Build(Make(), Describe("weixin-kefu-trigger", Params(cred)),
                    NewRun("standard", "trigger", msg));
  ASSERT_TRUE(node);
  auto r = node->Run();
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, Json::parse(msg));
  // Same parameters and same stored message as above; only the run's mode differs, and it alone
  // switches the output to the debug message.
  auto test =
      Build(Make(), Describe("weixin-kefu-trigger", Params(cred)), NewRun("standard", "test", msg));
  ASSERT_TRUE(test);
  EXPECT_EQ(test->Run().output, (Json{{"msgid", "debug"}}));
}

}  // namespace
}  // namespace vireon::apps::trigger
