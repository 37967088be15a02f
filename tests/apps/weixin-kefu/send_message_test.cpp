// "send-weixin-kefu-message" against the fake WeChat Work API: every message type with and
// without the identity of the message answered, media from the owner's space or the web.

#include <gtest/gtest.h>

#include <filesystem>

#include "apps/logic/node_fixture.h"
#include "apps/weixin-kefu/weixin_kefu.h"
#include "base/weixin_kefu_reply.h"
#include "env/settings.h"
#include "fakes/fake_weixin_work.h"
#include "models/user_space.h"
#include "testing/fake_http.h"

namespace vireon::apps::testing {
namespace {

Constructor Row() { return RowOf(weixin_kefu::WeiXinKeFuApps(), "send-weixin-kefu-message"); }

class SendKeFuMessageTest : public StoreTest {
 protected:
  // Prepares everything a reply needs: the fake API address, a space for alice holding one
  // picture, her corp credential and a chatbot row. The row ties workflow 7 to the account "kf1",
  // and its callback path carries the corp id "wwc" of the credential.
  void SetUp() override {
    StoreTest::SetUp();
    env::RunTimeCmdFlag.WeiXinWorkApiEndpoint = api_.Base();
    cwd_ = std::filesystem::current_path();
    // Relative paths such as "media/alice" now land in the test's own directory, where the
    // download test looks for them.
    std::filesystem::current_path(dir_.path());
    models::SetUserSpaceRoot(dir_.path() + "/space");
    std::filesystem::create_directories(dir_.path() + "/space/alice");
    dir_.Write("space/alice/pic.png", "PNG");
    AddCredential("alice", "weixin-work",
                  R"({"corp_id":"wwc","corp_secret":"corp-secret","agent_id":"7","token":"t","encoding_aes_key":"k"})");
    ASSERT_TRUE(db_->Exec("INSERT INTO chatbot (user, workflow_id, bot, bot_id, keyword, callback, enabled) VALUES "
                          "('alice', 7, 'weixin-kefu', 'kf1', '*', '/v1/weixin_work/callback/wwc/7', 1)")
                    .ok());
  }
  void TearDown() override {
    // The process leaves the temporary directory first, before the base class tears down. The
    // space root and the API address are process-wide too and return to their defaults.
    std::filesystem::current_path(cwd_);
    models::SetUserSpaceRoot("space");
    env::RunTimeCmdFlag.WeiXinWorkApiEndpoint = std::string(env::kDefaultWeiXinWorkApiEndpoint);
    StoreTest::TearDown();
  }
  // Builds the node and, unless identity is false, hands it the message id, customer and account
  // to answer before running it. A node that fails to build gives a default result.
  base::RunResult Send(Json params, bool identity = true) {
    auto node = Build(Row(), Describe("send-weixin-kefu-message", std::move(params)));
    if (!node) return {};
    // The reply target is no parameter of the node; it is set through a second interface, so the
    // node has to implement that as well.
    auto* reply = dynamic_cast<base::IWeiXinKefuReply*>(node.get());
    EXPECT_NE(reply, nullptr);
    if (identity) reply->SetReplyTarget("msg-1", "cust-1", "kf1");
    return node->Run();
  }

  vireon::testing::FakeWeiXinWorkApi api_;
  std::filesystem::path cwd_;
};

TEST_F(SendKeFuMessageTest, EveryTypeWithAndWithoutTheIdentity) {
  struct Case {
    Json params;
    std::string media_key;  // the request's object
  } cases[] = {
      {{{"msg_type", "text"}, {"text", "hello"}}, "text"},
      {{{"msg_type", "image"}, {"image", "pic.png"}}, "image"},
      {{{"msg_type", "file"}, {"file", "/pic.png"}}, "file"},
      {{{"msg_type", "video"}, {"video", "pic.png"}}, "video"},
      {{{"msg_type", "link"}, {"link_title", "T"}, {"link_desc", "D"}, {"link_url", "https://x"},
        {"link_thumb_media", "pic.png"}},
       "link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.media_key);
    // Without a target the run must end in an error before any upload. The upload count after the
    // loop would show it otherwise, as each case runs twice.
    auto without = Send(c.params, false);
    EXPECT_TRUE(without.finished);
    EXPECT_EQ(without.error.message(), "open kfid or external userid required");
    // Counted after the run without identity, so the check below covers only the second run, which
    // must add exactly one reply.
    const size_t before = api_.replies().size();
    auto sent = Send(c.params);
    ASSERT_TRUE(sent.error.ok()) << sent.error.message();
    EXPECT_EQ(sent.output["errcode"], 0);
    ASSERT_EQ(api_.replies().size(), before + 1);
    const auto body = api_.replies().back();
    EXPECT_EQ(body["touser"], "cust-1");
    EXPECT_EQ(body["open_kfid"], "kf1");
    EXPECT_EQ(body["msgid"], "msg-1");
    // The type name doubles as the key of the object that carries the content, for example
    // "msgtype":"image" beside "image":{...}.
    EXPECT_EQ(body["msgtype"], c.media_key);
    ASSERT_TRUE(body.contains(c.media_key));
  }
  // The link case is last in the table, so the newest reply is the link message.
  auto link = api_.replies().back()["link"];
  EXPECT_EQ(link["title"], "T");
  EXPECT_EQ(link["url"], "https://x");
  EXPECT_EQ(link["thumb_media_id"].get<std::string>().rfind("wmedia-", 0), 0u);
  // Image, file, video and the link's thumbnail make 4; the text message and the five runs without
  // identity add none.
  EXPECT_EQ(api_.uploads().size(), 4u) << "a link uploads only its thumbnail";
}

TEST_F(SendKeFuMessageTest, PathsStayInTheOwnersSpaceAndDownloadsGo) {
  // From space/alice, "../../secret.txt" leads to this very file. Because it exists, the failure
  // below comes from leaving the space and not from a missing file.
  dir_.Write("secret.txt", "outside");
  auto escaped = Send({{"msg_type", "file"}, {"file", "../../secret.txt"}});
  EXPECT_FALSE(escaped.error.ok());
  EXPECT_TRUE(api_.uploads().empty());
  vireon::testing::FakeHttpServer web([](const vireon::testing::HttpRequest&) {
    return vireon::testing::HttpResponse{200, {}, "WEBIMAGE"};
  });
  auto fetched = Send({{"msg_type", "image"}, {"image", web.Url("/a.png")}});
  ASSERT_TRUE(fetched.error.ok()) << fetched.error.message();
  ASSERT_EQ(api_.uploads().size(), 1u);
  // The upload must contain the bytes the web server sent, which shows that the URL was downloaded
  // and not passed on.
  EXPECT_NE(api_.uploads()[0].find("WEBIMAGE"), std::string::npos);
  // is_empty throws if the directory does not exist, so this also needs the download to have gone
  // through media/alice.
  EXPECT_TRUE(std::filesystem::is_empty("media/alice")) << "the download is deleted after the upload";
}

TEST_F(SendKeFuMessageTest, RefusalsAndOtherTypes) {
  // From here on each send_msg call is answered with this error code.
  api_.FailPath("cgi-bin/kf/send_msg", 95018, "session closed");
  auto refused = Send({{"msg_type", "text"}, {"text", "x"}});
  EXPECT_TRUE(refused.error.ok()) << "a refusal is only visible in the output";
  EXPECT_EQ(refused.output["errcode"], 95018);
  // The refusal is still in force, so a null output, and not errcode 95018, shows that a voice
  // message never got as far as the send call.
  auto voice = Send({{"msg_type", "voice"}});
  EXPECT_TRUE(voice.error.ok());
  EXPECT_TRUE(voice.output.is_null());
  // Another user's credential for the corp does not answer for alice's workflow.
  ASSERT_TRUE(db_->Exec("UPDATE credential SET user='bob'").ok());
  EXPECT_NE(Send({{"msg_type", "text"}, {"text", "x"}}).error.message().find("no weixin-work credential"),
            std::string::npos);
}

}  // namespace
}  // namespace vireon::apps::testing
