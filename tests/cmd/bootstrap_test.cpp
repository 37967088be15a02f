// The server as start-up assembles it, through HTTP against the running executable: the login
// gate on the real route table, the reply envelopes byte for byte, misses of the route table,
// and the editor's files served from a working folder that is not the executable's.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <string>

#include "cmd/server_process.h"
#include "testing/http_client.h"
#include "utils/json.h"

namespace vireon::cmd {
namespace {

class Bootstrap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->started()) << server_->Output();
    alice_ = new std::string(server_->SignIn("alice"));
  }
  static void TearDownTestSuite() {
    delete alice_;
    delete server_;
  }

  static testing::HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "",
                                 const std::vector<std::string>& headers = {}) {
    testing::HttpClient client(server_->Base());
    return client.Call(method, path, body, headers);
  }
  static std::string Refused() {
    return R"({"response":{"error":{"code":"loginVerificationError","message":"http://localhost:)" +
           std::to_string(server_->port()) + R"(/v1/user/login"}}})";
  }

  static ServerProcess* server_;
  static std::string* alice_;
};

ServerProcess* Bootstrap::server_ = nullptr;
std::string* Bootstrap::alice_ = nullptr;

TEST_F(Bootstrap, GateAndRouteMisses) {
  enum Outcome { kRefused, kPassed, kNotFound };
  const std::string stranger = "Cookie: vireon_uid=00000000000000000000000000000abc";
  struct Case {
    const char* method;
    const char* path;
    std::string header;
    Outcome outcome;
  } cases[] = {
      {"POST", "/v1/workflow/list", "", kRefused},
      {"POST", "/v1/workflow/list", stranger, kRefused},  // a session nobody signed in to
      {"POST", "/v1/workflow/list", *alice_, kPassed},
      {"POST", "/v1/workflow/import_examples", "", kPassed},  // exact open path
      {"POST", "/v1/workflow/import_examples?x=/v1/user/login", "", kPassed},  // the query is not compared
      {"POST", "/v1/workflow/import%5Fexamples", "", kPassed},  // compared percent-decoded
      {"POST", "/v1/workflow/import_examples/", "", kNotFound},
      {"GET", "/v1/workflow/import_examples", "", kNotFound},  // the gate does not run for a miss
      {"GET", "/v1/workflow/create", "", kNotFound},            // known for POST only
      {"GET", "/v1/workflow/create", *alice_, kNotFound},
      {"POST", "/v1/api/a/b", "", kNotFound},
      {"POST", "/v1/nothing", "", kNotFound},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    if (!c.header.empty()) headers.push_back(c.header);
    auto r = Call(c.method, c.path, "{}", headers);
    const std::string what = std::string(c.method) + " " + c.path + " " + c.header;
    switch (c.outcome) {
      case kRefused:
        EXPECT_EQ(r.status, 200) << what;
        EXPECT_EQ(r.body, Refused()) << what;
        EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8") << what;
        break;
      case kPassed:
        EXPECT_EQ(r.status, 200) << what;
        EXPECT_TRUE(r.body.starts_with("{\"response\":")) << what << " " << r.body;
        EXPECT_EQ(r.body.find("loginVerificationError"), std::string::npos) << what;
        break;
      case kNotFound:
        EXPECT_EQ(r.status, 404) << what;
        EXPECT_EQ(r.body.find("\"response\""), std::string::npos) << what << " has no envelope";
        break;
    }
  }
}

TEST_F(Bootstrap, EnvelopesByteForByte) {
  // An error reply escapes <, > and & and ends without a line feed.
  auto refused = Call("POST", "/v1/workflow/create",
                      R"({"name":"x","desc":"d","engine":"fast","apps":[{"instId":"<a&b>","name":"<a&b>","template":"start-trigger","positions":[1,2]}]})",
                      {*alice_});
  EXPECT_EQ(refused.body,
            R"({"response":{"error":{"code":"requestError.invalidParams","message":"\u003ca\u0026b\u003e's InstId:\u003ca\u0026b\u003e is invalid, only letters, digits, \"-\" and \"_\" are allowed"}}})");
  EXPECT_EQ(refused.headers["content-type"], "application/json; charset=utf-8");

  // A success reply writes them as they are and ends with a line feed.
  auto created = Call("POST", "/v1/workflow/create",
                      R"({"name":"a<b&c>","desc":"","engine":"fast","apps":[{"instId":"s","name":"s","template":"start-trigger","positions":[1,2]}]})",
                      {*alice_});
  auto reply = json::Parse(created.body);
  ASSERT_TRUE(reply.ok() && (*reply)["response"].contains("id")) << created.body;
  auto got = Call("POST", "/v1/workflow/get", "{\"id\":" + (*reply)["response"]["id"].dump() + "}", {*alice_});
  EXPECT_NE(got.body.find(R"("name":"a<b&c>")"), std::string::npos) << got.body;
  EXPECT_TRUE(got.body.ends_with("}}\n")) << got.body;
  EXPECT_EQ(got.headers["content-type"], "application/json; charset=utf-8");
}

TEST_F(Bootstrap, EditorFilesFromTheWorkingFolder) {
  auto root = Call("GET", "/");
  ASSERT_EQ(root.status, 200);
  EXPECT_EQ(root.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(root.body.find("config/config.js"), std::string::npos) << "the entry page loads the API address";
  EXPECT_EQ(testing::ReadFile(server_->dir().File("static/index.html")), root.body) << "copied to the working folder";

  struct Case {
    const char* path;
    long status;
    bool entry_page;
  } cases[] = {
      {"/workflows/42/edit", 200, true},  // an editor route: the browser's router shows it
      {"/favicon-none.png", 200, true},
      {"/assets/v1.js", 404, false},       // "/v1" anywhere: left to the router
      {"/a/../../conf/app.conf", 400, false},
  };
  for (const auto& c : cases) {
    auto r = Call("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.entry_page) {
      EXPECT_EQ(r.body, root.body) << c.path;
    }
  }

  // The copy is never refreshed, and it is what is served, also when the executable's own folder
  // is elsewhere.
  server_->dir().Write("static/index.html", "<!DOCTYPE html><title>kept on disk</title>");
  EXPECT_EQ(Call("GET", "/some/editor/route").body, "<!DOCTYPE html><title>kept on disk</title>");
}

// A write to a socket its peer has closed (a Redis connection shut down to end a wait, a
// server that dropped it) fails with EPIPE instead of ending the whole process.
TEST_F(Bootstrap, ABrokenPipeDoesNotEndTheServer) {
  std::ifstream status("/proc/" + std::to_string(server_->process().pid()) + "/status");
  std::string line, ignored;
  while (std::getline(status, line)) {
    if (line.starts_with("SigIgn:")) ignored = line.substr(7);
  }
  ASSERT_FALSE(ignored.empty());
  const unsigned long long mask = std::stoull(ignored, nullptr, 16);
  EXPECT_TRUE(mask & (1ULL << (SIGPIPE - 1))) << ignored;
}

// Scripts that run as other accounts read none of the server's own files.
TEST(BootstrapScriptUser, TheServersFilesAreItsOwn) {
  ServerProcess server({.conf = "EnableScriptUser = true\n"});
  ASSERT_TRUE(server.started()) << server.Output();
  for (const char* name : {"vireon.db", "conf/app.conf", "session"}) {
    struct stat st {};
    ASSERT_EQ(::stat(server.dir().File(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 077, 0u) << name;
  }
}

}  // namespace
}  // namespace vireon::cmd
