// The Dropbox, speech-recognition and voice-playback nodes against fakes of their services on
// loopback: the Dropbox fake checks the token, the argument header and the bytes; the speech
// fake recomputes the request's signature with its own code.
#include "apps/cloud/cloud.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "apps/logic/node_fixture.h"
#include "env/settings.h"
#include "models/credential.h"
#include "models/user_space.h"
#include "testing/fake_http.h"
#include "testing/tc3_check.h"
#include "testing/temp_dir.h"
#include "utils/queue.h"

namespace vireon::apps::testing {
namespace {

using vireon::testing::HttpRequest;
using vireon::testing::HttpResponse;

Constructor Row(std::string_view tmpl) { return RowOf(cloud::CloudApps(), tmpl); }

// Runs the cloud nodes against two loopback servers whose handlers, Dropbox and Asr, first judge a
// request and then record it. A test sets up files and credentials, runs a node, and checks both
// its result and what the handlers recorded. Rejected requests leave nothing in uploads_, args_ or
// asr_bodies_.
class CloudNodeTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    models::SetUserSpaceRoot(space_.path());
    std::filesystem::create_directories(space_.path() + "/alice/docs");
    env::RunTimeCmdFlag.DropboxApiEndpoint = dropbox_.Url("");
    env::RunTimeCmdFlag.AsrApiEndpoint = asr_.Url("");
  }
  void TearDown() override {
    models::SetUserSpaceRoot("");
    env::RunTimeCmdFlag = env::RunTimeCmdFlagRecord{};
    StoreTest::TearDown();
  }
  int64_t Cred(const std::string& user, const std::string& templ, const std::string& params) {
    return AddCredential(user, templ, params);
  }
  // The temporary stream closes at the end of the statement, so the bytes are written out before a
  // node reads them. SetUp creates only alice's folder and docs; another subfolder must be made
  // first, as ofstream creates none.
  void Write(const std::string& relative, const std::string& bytes) {
    std::ofstream(space_.path() + "/alice/" + relative, std::ios::binary) << bytes;
  }

  // Checks route, token, content type and argument in that order, so the first mismatch decides
  // the status: a bad token gives 401 whatever the argument holds. headers.at throws for an absent
  // header.
  HttpResponse Dropbox(const HttpRequest& r) {
    if (r.path != "/2/files/upload" || r.method != "POST") return {404, {}, "{}"};
    if (r.headers.at("authorization") != "Bearer tok-good")
      return {401, {}, R"({"error_summary":"invalid_access_token/..","error":{".tag":"invalid_access_token"}})"};
    if (r.headers.at("content-type") != "application/octet-stream") return {400, {}, "bad type"};
    const std::string arg = r.headers.at("dropbox-api-arg");
    // unsigned char matters: with a signed char, a UTF-8 byte such as 0xE6 would be negative and
    // pass the comparison.
    for (unsigned char c : arg) {
      if (c > 0x7e) return {400, {}, "argument not ASCII"};
    }
    auto parsed = json::Parse(arg);
    if (!parsed.ok()) return {400, {}, "bad argument"};
    // A target path containing "conflict" is refused before it is recorded; a test selects this
    // answer by the file name.
    if (parsed->value("path", "").find("conflict") != std::string::npos)
      return {409, {}, R"({"error_summary":"path/conflict/file/.."})"};
    // The handler may run on a server thread, hence the lock. uploads_ keeps the last body for a
    // path, args_ one entry per accepted request in order.
    std::lock_guard l(mu_);
    uploads_[parsed->value("path", "")] = r.body;
    args_.push_back(*parsed);
    return {200, {}, R"({"name":"x","id":"id:1"})"};
  }

  // Errors come with HTTP status 200 as well and have their code inside the body, so the node has
  // to look into the reply to notice them.
  HttpResponse Asr(const HttpRequest& r) {
    auto error = [](const std::string& code) {
      return HttpResponse{200, {}, Json{{"Response", {{"Error", {{"Code", code}, {"Message", "m-" + code}}}, {"RequestId", "req-e"}}}}.dump()};
    };
    if (r.headers.count("x-tc-region") || r.headers.at("x-tc-version") != "2019-06-14" ||
        r.headers.at("x-tc-action") != "CreateAsyncRecognitionTask" || r.headers.at("x-tc-language") != "zh-CN")
      return error("InvalidParameter");
    // The signature is recomputed from the received request with id "sid" and key "skey", so a
    // credential with another key fails here.
    if (r.headers.at("authorization") != vireon::testing::ExpectedTc3(r, "sid", "skey", "asr"))
      return error("AuthFailure.SignatureFailure");
    asr_bodies_.push_back(*json::Parse(r.body));
    return {200, {}, R"({"Response":{"Data":{"TaskId":4242},"RequestId":"req-1"}})"};
  }

  // A node that does not build gives a default RunResult instead of a null dereference. For a
  // stored file, uid must be the one it was saved under.
  base::RunResult Upload(int64_t cred, const std::string& folder, const std::string& paths,
                         const std::string& uid = "u-1") {
    base::AppData d = Describe("upload-file-to-dropbox",
                               Json{{"cred", cred}, {"dropbox_folder_path", folder}, {"local_filepath", paths}});
    auto node = Build(Row("upload-file-to-dropbox"), d, uid);
    return node ? node->Run() : base::RunResult{};
  }

  vireon::testing::TempDir space_;
  std::mutex mu_;
  std::map<std::string, std::string> uploads_;
  std::vector<Json> args_;
  std::vector<Json> asr_bodies_;
  // The servers come last among the members: they are constructed after the containers their
  // handlers fill and destroyed before them.
  vireon::testing::FakeHttpServer dropbox_{[this](const HttpRequest& r) { return Dropbox(r); }};
  vireon::testing::FakeHttpServer asr_{[this](const HttpRequest& r) { return Asr(r); }};
};

TEST_F(CloudNodeTest, DropboxConstructorMessages) {
  EXPECT_EQ(Row("upload-file-to-dropbox")(nullptr, base::BaseApp{}).status().message(), "appData can not be nil");
  const int64_t smtp = Cred("alice", "smtp", R"({"host":"h","password":"p","port":25})");
  // bob's credential is refused with the words used for an unknown id, so the message does not
  // tell the two cases apart.
  const int64_t foreign = Cred("bob", "dropbox-access-token", R"({"access_token":"t"})");
  const int64_t empty = Cred("alice", "dropbox-access-token", R"({"access_token":""})");
  struct Case {
    int64_t cred;
    std::string error;
  } cases[] = {
      {99, "invalid credential id:99 in app name:node one "},
      {foreign, "invalid credential id:" + std::to_string(foreign) + " in app name:node one "},
      {smtp, "dropbox-access-token credential is required, not smtp credential"},
      {empty, "access_token should be set"},  // the credential kind's own check
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildError(Row("upload-file-to-dropbox"),
                         Describe("upload-file-to-dropbox", {{"cred", c.cred}, {"local_filepath", "a"}})),
              c.error);
  }
}

TEST_F(CloudNodeTest, DropboxSplitsPathsAndNamesTheTarget) {
  const int64_t cred = Cred("alice", "dropbox-access-token", R"({"access_token":"tok-good"})");
  Write("a.txt", "A");
  Write("b,c.txt", "BC");
  Write("docs/报告.txt", "R");
  // A line break decides the separator: "a.txt\nb,c.txt" is split by lines and keeps the comma in
  // "b,c.txt", while a text without one is split at commas. The target uses the bare file name, so
  // docs/ disappears; "/inbox/" and "inbox" give the same folder.
  struct Case {
    std::string folder, paths;
    Json output;
    std::vector<std::string> targets;
  } cases[] = {
      {"/inbox/", "a.txt,docs/报告.txt", Json{"a.txt success", "docs/报告.txt success"}, {"/inbox/a.txt", "/inbox/报告.txt"}},
      {"inbox", "a.txt\nb,c.txt", Json{"a.txt success", "b,c.txt success"}, {"/inbox/a.txt", "/inbox/b,c.txt"}},
      {"", "a.txt", Json{"a.txt success"}, {"//a.txt"}},
  };
  for (const Case& c : cases) {
    uploads_.clear();
    args_.clear();
    auto r = Upload(cred, c.folder, c.paths);
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(r.output, c.output);
    std::vector<std::string> targets;
    for (const Json& a : args_) {
      targets.push_back(a.value("path", ""));
      EXPECT_EQ(a.value("mode", ""), "overwrite");
      // The fallback is the opposite of the expected value, so a missing field fails too.
      EXPECT_EQ(a.value("autorename", true), false);
      EXPECT_EQ(a.value("mute", false), true);
    }
    EXPECT_EQ(targets, c.targets) << c.paths;
  }
  EXPECT_EQ(uploads_["//a.txt"], "A");
  // The argument travels as ASCII: the file name's characters as \u escapes.
  auto requests = dropbox_.requests();
  // The server's request list spans all cases, so [1] is the second file of the first case; 报 is
  // U+62A5 and 告 is U+544A.
  EXPECT_NE(requests[1].headers.at("dropbox-api-arg").find("\\u62a5\\u544a"), std::string::npos);
}

TEST_F(CloudNodeTest, DropboxReportsMissingRefusedAndFailedFiles) {
  const int64_t good = Cred("alice", "dropbox-access-token", R"({"access_token":"tok-good"})");
  const int64_t bad = Cred("alice", "dropbox-access-token", R"({"access_token":"tok-bad"})");
  Write("a.txt", "A");
  Write("conflict.txt", "C");
  std::ofstream(space_.path() + "/outside.txt") << "secret";
  // outside.txt lies beside alice's folder. It is reached below by ".." and through this link;
  // both must read as not existing, and the last loop checks that its bytes were not uploaded.
  std::filesystem::create_symlink(space_.path() + "/outside.txt", space_.path() + "/alice/link.txt");

  // One uploaded file is enough for an ok error; the output still has a line for each path.
  auto some = Upload(good, "f", "a.txt,missing.txt");
  EXPECT_TRUE(some.error.ok());
  EXPECT_EQ(some.output, (Json{"a.txt success", "missing.txt not exist"}));

  // With nothing uploaded, the error text is the JSON list of the lines.
  auto none = Upload(good, "f", "missing.txt,../outside.txt");
  EXPECT_EQ(none.error.message(), R"(["missing.txt not exist","../outside.txt not exist"])");
  auto link = Upload(good, "f", "link.txt");
  EXPECT_EQ(link.output, (Json{"link.txt not exist"}));

  // The file exists, so the output says fail rather than not exist; the error carries the status
  // and the error_summary of the reply.
  auto conflict = Upload(good, "f", "conflict.txt");
  EXPECT_EQ(conflict.output, (Json{"conflict.txt fail"}));
  EXPECT_EQ(conflict.error.message(), R"(["dropbox answered status 409: path/conflict/file/.."])");
  auto refused = Upload(bad, "f", "a.txt");
  EXPECT_EQ(refused.error.message(), R"(["dropbox answered status 401: invalid_access_token/.."])");
  for (const auto& [path, bytes] : uploads_) EXPECT_NE(bytes, "secret") << path;
}

TEST_F(CloudNodeTest, DropboxSendsAStoredFileFromItsBytesWithoutWritingIt) {
  CloseStore();
  OpenStore(true);
  const int64_t cred = Cred("alice", "dropbox-access-token", R"({"access_token":"tok-good"})");
  const std::string path = space_.path() + "/alice/made.bin";
  // The test writes no file on disk: the bytes are saved only under "u-9" and this name, so Upload
  // must pass the same id.
  ASSERT_TRUE(utils::SaveFileBytesToRedis("u-9", "made.bin", "stored bytes").ok());
  auto r = Upload(cred, "f", "made.bin", "u-9");
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(uploads_["/f/made.bin"], "stored bytes");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(CloudNodeTest, DropboxStringLeavesOutTheToken) {
  const int64_t cred = Cred("alice", "dropbox-access-token", R"({"access_token":"tok-good"})");
  base::AppData d = Describe("upload-file-to-dropbox", Json{{"cred", cred}, {"local_filepath", "a"}});
  auto node = Build(Row("upload-file-to-dropbox"), d);
  ASSERT_TRUE(node);
  const std::string text = cloud::DropboxString(*node);
  // The folder was left out of the parameters and shows as its default "/".
  EXPECT_NE(text.find("\"DropboxFolderPath\":\"/\""), std::string::npos) << text;
  EXPECT_EQ(text.find("tok-good"), std::string::npos);
}

TEST_F(CloudNodeTest, AsrConstructorMessages) {
  const int64_t key = Cred("alice", "tencent-cloud-api-key", R"({"secret_id":"sid","secret_key":"skey"})");
  const int64_t smtp = Cred("alice", "smtp", R"({"host":"h","password":"p","port":25})");
  const int64_t half = Cred("alice", "tencent-cloud-api-key", R"({"secret_id":"sid","secret_key":""})");
  auto params = [](Json cred, Json url) {
    return Json{{"cred", cred}, {"engine_type", "16k_zh"}, {"url", url}, {"callback_url", "http://cb/x"}};
  };
  // All four needed parameters are present; the fifth alone makes the constructor refuse, with the
  // message about required ones.
  Json five = params(key, "http://a/b.wav");
  five["description"] = "stored among the parameters";
  struct Case {
    Json params;
    std::string error;
  } cases[] = {
      {five, "invalid parameters, credential/engine_type/url/callback_url is required"},
      {params(key, 7), "App Name:node one,Template: ars-create-async-recognition-task,error:Url/CallbackUrl is required"},
      {params(smtp, "http://a/b.wav"), "tencent-cloud-api-key credential is required, not smtp credential"},
      {params(99, "http://a/b.wav"), "invalid credential id:99 in app name:node one "},
      {params(half, "http://a/b.wav"), "SecretId/SecretKey should be set"},  // the kind's own check
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildError(Row("ars-create-async-recognition-task"), Describe("ars-create-async-recognition-task", c.params)),
              c.error);
  }
}

TEST_F(CloudNodeTest, AsrSignsItsCallAndAnswersTheReplyAsText) {
  const int64_t good = Cred("alice", "tencent-cloud-api-key", R"({"secret_id":"sid","secret_key":"skey"})");
  const int64_t wrong = Cred("alice", "tencent-cloud-api-key", R"({"secret_id":"sid","secret_key":"other"})");
  auto run = [&](int64_t cred) {
    base::AppData d = Describe("ars-create-async-recognition-task",
                               Json{{"cred", cred}, {"engine_type", "16k_zh"}, {"url", "http://a/b.wav"}, {"callback_url", "http://cb/x"}});
    auto node = Build(Row("ars-create-async-recognition-task"), d);
    return node ? node->Run() : base::RunResult{};
  };
  auto ok = run(good);
  ASSERT_TRUE(ok.error.ok()) << ok.error.message();
  // The whole reply body comes back as one string value; it is not parsed into an object.
  EXPECT_EQ(ok.output, Json(R"({"Response":{"Data":{"TaskId":4242},"RequestId":"req-1"}})"));
  ASSERT_EQ(asr_bodies_.size(), 1u);
  // Exact equality: the body holds these three keys and nothing else, so neither the credential id
  // nor its secret travels in it.
  EXPECT_EQ(asr_bodies_[0], (Json{{"CallbackUrl", "http://cb/x"}, {"EngineType", "16k_zh"}, {"Url", "http://a/b.wav"}}));
  auto refused = run(wrong);
  EXPECT_EQ(refused.error.message(),
            "[TencentCloudSDKError] Code=AuthFailure.SignatureFailure, Message=m-AuthFailure.SignatureFailure, RequestId=req-e");
  EXPECT_TRUE(refused.output.is_null());

  base::AppData d = Describe("ars-create-async-recognition-task",
                             Json{{"cred", good}, {"engine_type", "e"}, {"url", "u"}, {"callback_url", "c"}});
  auto node = Build(Row("ars-create-async-recognition-task"), d);
  ASSERT_TRUE(node);
  EXPECT_EQ(cloud::AsrString(*node).find("skey"), std::string::npos);
}

TEST_F(CloudNodeTest, VoicePlaybackReadsACredentialOnlyWhenChosen) {
  const int64_t smtp = Cred("alice", "smtp", R"({"host":"h","password":"p","port":25})");
  const int64_t voice = Cred("alice", "voice-secret", R"({"platform":"p","secret_id":"i","secret_key":"k"})");
  EXPECT_EQ(BuildError(Row("voice-playback"), Describe("voice-playback", {{"cred", smtp}, {"content", "hi"}})),
            "voice-secret credential is required, not smtp credential");
  EXPECT_EQ(BuildError(Row("voice-playback"), Describe("voice-playback", {{"cred", 77}, {"content", "hi"}})),
            "invalid credential id in + app[node one]");
  // -1 and 0 stand for no chosen credential and still build, while the unknown 77 above is
  // refused. The run finishes with a null output in each case.
  for (Json cred : {Json(-1), Json(0), Json(voice)}) {
    auto node = Build(Row("voice-playback"), Describe("voice-playback", {{"cred", cred}, {"content", "hi"}}));
    ASSERT_TRUE(node);
    auto r = node->Run();
    EXPECT_TRUE(r.finished && r.error.ok() && r.output.is_null());
  }
}

}  // namespace
}  // namespace vireon::apps::testing
