// The cloud-function way of the script-task node against a fake of the service on loopback
// that checks every request's TC3-HMAC-SHA256 signature.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "apps/logic/node_fixture.h"
#include "apps/script/frame.h"
#include "apps/script/script.h"
#include "pkg/serverless/serverless.h"
#include "testing/fake_clock.h"
#include "testing/fake_http.h"
#include "testing/tc3_check.h"
#include "testing/temp_dir.h"
#include "utils/crypto.h"
#include "utils/timefmt.h"

namespace vireon::apps::testing {
namespace {

using vireon::testing::HttpRequest;
using vireon::testing::HttpResponse;

// The same id and key go into the client's flags in SetUp and into Expected, so a signature
// matches only when the client signs with exactly this pair.
constexpr const char* kId = "AKIDtest";
constexpr const char* kKey = "test-key";

// Recomputes the Authorization header from the request as it arrived. A changed header, body or
// key on the client's side then shows up as a mismatch in Serve.
std::string Expected(const HttpRequest& r, const std::string& key) {
  return vireon::testing::ExpectedTc3(r, kId, key, "scf");
}

// Points the client at server_ through the process-wide flags and lets Serve play the service.
// Serve keeps what was deployed in functions_, runtimes_ and polls_, and the tests read those maps
// after RunTask has returned.
class CloudFunctionTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    script::SetScriptRoot(root_.path());
    auto& f = env::RunTimeCmdFlag;
    f.EnableServerless = true;
    f.QcloudSecretId = kId;
    f.QcloudSecretKey = kKey;
    // The server is a member, so it already exists and has an address when SetUp runs.
    f.ServerlessApiEndpoint = server_.Url("");
  }
  void TearDown() override {
    script::SetScriptRoot("");
    // Replaces the whole record, so a key that a test changed doesn't reach the next test through
    // the global.
    env::RunTimeCmdFlag = env::RunTimeCmdFlagRecord{};
    StoreTest::TearDown();
  }

  // Checks the request's fixed parts first, then its signature, and only then looks at the action.
  // Refusals also travel with HTTP status 200, so the client has to find them in Response.Error of
  // the body.
  HttpResponse Serve(const HttpRequest& r) {
    auto error = [](const std::string& code) {
      return HttpResponse{200, {}, Json{{"Response", {{"Error", {{"Code", code}, {"Message", code}}}, {"RequestId", "r1"}}}}.dump()};
    };
    if (r.method != "POST" || r.path != "/" || r.headers.at("x-tc-version") != "2018-04-16" ||
        r.headers.at("x-tc-region") != "ap-guangzhou") {
      return error("InvalidParameter");
    }
    // Compares against kKey and not the current flag, which is what lets a test provoke a refusal
    // by changing the flag.
    if (r.headers.at("authorization") != Expected(r, kKey)) return error("AuthFailure.SignatureFailure");
    auto body = json::Parse(r.body);
    const std::string action = r.headers.at("x-tc-action");
    const std::string name = body->value("FunctionName", "");
    if (action == "InvokeFunction") {
      // A name exists only once CreateFunction has stored it, so invoking undeployed code ends
      // here.
      if (!functions_.count(name)) return error("ResourceNotFound.FunctionName");
      auto event = json::Parse(body->value("Event", ""));
      // The quotes are put around the object without escaping those inside it, giving text like
      // "{"event":...}". That isn't valid JSON as a whole, so the client must strip the outer pair
      // before it parses.
      const std::string ret = "\"" + Json{{"event", *event}, {"fn", name}}.dump() + "\"";
      return {200, {}, Json{{"Response", {{"Result", {{"RetMsg", ret}}}}}}.dump()};
    }
    if (action == "CreateFunction") {
      auto zip = utils::Base64Decode((*body)["Code"].value("ZipFile", ""));
      // A package that doesn't decode is stored as an empty string. The function then counts as
      // deployed, and the test notices when it searches the zip for its entry.
      functions_[name] = zip.ok() ? *zip : "";
      runtimes_[name] = body->value("Runtime", "");
      return {200, {}, R"({"Response":{"RequestId":"r2"}})"};
    }
    if (action == "GetFunction") {
      // A new name starts at 0, so the first poll makes it 1 and answers Creating, and the second
      // makes it 2 and answers Active.
      const bool active = ++polls_[name] > 1;
      return {200, {}, Json{{"Response", {{"Status", active ? "Active" : "Creating"}}}}.dump()};
    }
    return error("InvalidAction");
  }

  // Builds a script-task node for the user and runs it. A failed build is recorded as a test
  // failure and gives an empty result, because there is no node to dereference.
  base::RunResult RunTask(const std::string& language, const std::string& code, const std::string& user = "alice") {
    base::AppData d = Describe("script-task", Json{{"language", language}, {"code", code}, {"type", "cmd"},
                                                   {"params", Json{"a", "b"}}, {"timeout", 10}});
    base::BaseApp b = BaseOf(d);
    b.User = user;
    auto node = RowOf(script::ScriptApps(), "script-task")(&d, b);
    EXPECT_TRUE(node.ok()) << node.status().message();
    return node.ok() ? (*node)->Run() : base::RunResult{};
  }

  // Declared before scoped_, which refers to it. Waits between polls are counted here, so the test
  // needs no real seconds.
  vireon::testing::FakeTimeSource time_{*utils::ParseLocalTime("2026-03-04 05:06:07")};
  vireon::testing::ScopedTimeSource scoped_{time_};
  vireon::testing::TempDir root_;
  std::map<std::string, std::string> functions_;  // name -> zip
  std::map<std::string, std::string> runtimes_;
  std::map<std::string, int> polls_;
  // Declared last and so destroyed first, while the maps its handler writes through this still
  // exist.
  vireon::testing::FakeHttpServer server_{[this](const HttpRequest& r) { return Serve(r); }};
};

TEST_F(CloudFunctionTest, NewCodeIsDeployedOnceThenInvoked) {
  const std::string code = "def main_handler(event, context):\n    return event\n";
  // The function's name joins the user and the code's MD5, so changed code or another user leads
  // to a separate function.
  const std::string name = "alice_" + utils::MD5(code);
  base::RunResult first = RunTask("Python3.9", code);
  ASSERT_TRUE(first.error.ok()) << first.error.message();
  // The quotes around the answer go and the object is the output.
  EXPECT_EQ(first.output, (Json{{"event", {{"argv0", "a"}, {"argv1", "b"}}}, {"fn", name}}));
  ASSERT_EQ(functions_.count(name), 1u);
  EXPECT_EQ(runtimes_[name], "Python3.9");
  EXPECT_NE(functions_[name].find("index.py"), std::string::npos) << "the package's one entry";
  EXPECT_TRUE(std::filesystem::exists(root_.path() + "/scf_code/" + utils::MD5(code) + ".zip"));
  EXPECT_EQ(polls_[name], 2) << "polled until active";
  EXPECT_EQ(time_.SleptMs(), 2000);

  // Counts the requests of the first run, so that the second run can be measured alone.
  const size_t calls = server_.requests().size();
  base::RunResult again = RunTask("Python3.9", code);
  EXPECT_TRUE(again.error.ok());
  EXPECT_EQ(server_.requests().size(), calls + 1) << "one invocation";

  // Another user's function of the same code.
  ASSERT_TRUE(RunTask("Python3.9", code, "bob").error.ok());
  EXPECT_EQ(functions_.count("bob_" + utils::MD5(code)), 1u);
  // Go's package entry has no extension after the dot.
  ASSERT_TRUE(RunTask("Go1", "package main").error.ok());
  EXPECT_NE(functions_["alice_" + utils::MD5("package main")].find("index."), std::string::npos);
}

TEST_F(CloudFunctionTest, TheServicesRefusalIsTheRunsError) {
  // The client now signs with another key while Serve still expects kKey. The service's code has
  // to reach the run's error text.
  env::RunTimeCmdFlag.QcloudSecretKey = "wrong";
  base::RunResult r = RunTask("Python3.9", "x");
  EXPECT_NE(r.error.message().find("Code=AuthFailure.SignatureFailure"), std::string::npos) << r.error.message();
  env::RunTimeCmdFlag.QcloudSecretKey = "";
  // Serve has no such text among its answers, so this error comes from the client's own check of
  // its settings.
  EXPECT_EQ(RunTask("Python3.9", "x").error.message(), "SecretId or SecretKey is empty");
}

}  // namespace
}  // namespace vireon::apps::testing
