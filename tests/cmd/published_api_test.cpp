// The published API endpoints and the webhooks through the real executable: workflows saved and
// enabled by the editor's endpoints, then called by an anonymous outside caller.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/process_helpers.h"
#include "cmd/server_process.h"
#include "storage/database.h"
#include "testing/databases.h"
#include "testing/http_client.h"
#include "testing/redis_server.h"
#include "utils/json.h"

namespace vireon::cmd {
namespace {

using json::Json;

// Publishes small workflows as HTTP endpoints and checks what outside callers, the owner's editor
// and the database see of them. An Endpoint's settings go through WorkflowBody into a create
// request, Publish saves and enables it, Call plays the anonymous caller, and EndedRun polls a
// started run until it is over. The fixture suites share one server per suite, so workflows of
// earlier tests are still there; the plain TESTs start a server of their own, for a special
// configuration, a restart or a shutdown among other things.
struct Endpoint {
  std::string trigger = "sync-api";
  std::string method = "POST";
  std::string module = "m";
  std::string function = "";
  std::string verification = "None";
  std::string token = "", user = "", password = "", whitelist = "";
  std::string engine = "fast";
  // The backslashes belong to the value: WorkflowBody pastes it between quotes as it is, and the
  // server's JSON parser turns {\"ok\":true} into {"ok":true}. A bare quote here would end the
  // string early and break the request.
  std::string output = R"({\"ok\":true})";  // the workflow's output, as JSON text inside JSON
};

// Makes a graph of two nodes, the trigger "api" leading to "out". Tests further down look nodes up
// by these two ids, and the analytics test expects the function as the workflow's label, since it
// is also used as the name.
std::string WorkflowBody(const Endpoint& e) {
  Json params = {{"method", e.method},          {"module", e.module},          {"function", e.function},
                 {"login_verification", e.verification}, {"header_token", e.token}, {"header_user", e.user},
                 {"header_password", e.password}, {"whitelist_ips", e.whitelist}, {"debug_data", "{}"}};
  // Only the params go through json::Dump. The function, the engine and the output are pasted in
  // unescaped, so they must already be valid inside a JSON string.
  return R"({"name":")" + e.function + R"(","desc":"d","engine":")" + e.engine + R"(","apps":[)" +
         Node("api", e.trigger, "out", json::Dump(params)) + "," +
         Node("out", "workflow-output", "", R"({"workflow_output":")" + e.output + R"("})") + "]}";
}

// GoogleTest makes a new fixture object for each test, so what must last for a whole suite is held
// in static pointers. This class has no SetUpTestSuite: a derived class has to supply one that
// calls Start, or server_ is still null when the first test uses it.
class PublishedApi : public ::testing::Test {
 protected:
  // One server per suite; Redis when the suite asks for it.
  static void Start(bool redis) {
    std::string conf = "ConsumerStartDelayMs = 0\n";
    if (redis) {
      // Redis is started first because its port has to be in the configuration the server is
      // launched with.
      redis_ = new vireon::testing::RedisServer();
      conf += "RedisIp = 127.0.0.1\nRedisPort = " + std::to_string(redis_->port()) + "\n";
    }
    server_ = new ServerProcess(ServerProcess::Options{.conf = conf});
    ASSERT_TRUE(server_->started()) << server_->Output();
    alice_ = new std::string(server_->SignIn("alice"));
  }
  // The server goes before the Redis it is connected to. The pointers are set back to null because
  // the next derived suite uses the same statics; in a suite without Redis, redis_ is null and
  // deleting it does nothing.
  static void TearDownTestSuite() {
    delete alice_;
    delete server_;
    delete redis_;
    alice_ = nullptr;
    server_ = nullptr;
    redis_ = nullptr;
  }

  // alice_ is passed along as a complete header line, which is what makes the request hers. Only
  // the body is returned, so a test that needs the status or the headers uses Call.
  static std::string AsAlice(const std::string& path, const std::string& body) {
    vireon::testing::HttpClient client(server_->Base());
    return client.Call("POST", path, body, {*alice_}).body;
  }
  // Unwraps "response" and records a test failure when the answer is not JSON, lacks that key or
  // carries an error. The failure does not stop the test and the caller gets null, which is why
  // callers ask is_object() before value(): value() throws on a null.
  static Json Value(const std::string& body) {
    auto j = json::Parse(body);
    if (!j.ok() || !j->contains("response") || (*j)["response"].contains("error")) {
      ADD_FAILURE() << body;
      return Json();
    }
    return (*j)["response"];
  }
  // Saves (and enables) the endpoint's workflow; its id.
  static int64_t Publish(const Endpoint& e, bool enable = true) {
    // An id of 0 stands for a failed creation, which the tests catch with ASSERT_GT. The enabling
    // request is skipped in that case.
    Json v = Value(AsAlice("/v1/workflow/create", WorkflowBody(e)));
    int64_t id = v.is_object() ? v.value("id", int64_t{0}) : 0;
    // The answer is passed through Value only for its check: a refused enabling is recorded as a
    // failure here, not later as a puzzling answer from the endpoint.
    if (enable && id > 0) Value(AsAlice("/v1/workflow/enabled", R"({"id":)" + std::to_string(id) + R"(,"enabled":true})"));
    return id;
  }
  // Adds no login, so the endpoint sees just the headers given. Each call makes its own client,
  // which lets the tests with many threads call this at once without sharing a connection object.
  static vireon::testing::HttpReply Call(const std::string& method, const std::string& path, const std::string& body,
                                         std::vector<std::string> headers = {}) {
    vireon::testing::HttpClient client(server_->Base());
    return client.Call(method, path, body, headers);
  }
  // The run as the editor reads it, once it has ended.
  static Json EndedRun(const std::string& uid, const std::string& engine) {
    Json run;
    // The result of the wait is dropped on purpose: when time runs out, the last state read is
    // returned, or null if none was, and the caller's check on the status fails with it.
    Eventually([&] {
      auto j = json::Parse(AsAlice("/v1/execution/get", R"({"uid":")" + uid + R"(","engine":")" + engine + R"("})"));
      // An error answer has no "status", for example while the run is not stored yet, so it counts
      // as "ask again".
      if (!j.ok() || !(*j)["response"].contains("status")) return false;
      run = (*j)["response"];
      std::string s = run["status"];
      // These three are the endings of a run; with another status the polling goes on.
      return s == "done" || s == "error" || s == "stop";
    });
    return run;
  }

  // A run that ends "error" or "stop" is no success: the caller gets the error answer with the
  // run's error text, on both engines.
  static void FailedRunsAnswerTheError() {
    // Four workflows come out of the two loops. The function name joins ending and engine, as in
    // "stop-fast", so each has an endpoint path of its own.
    for (std::string engine : {"fast", "standard"}) {
      for (std::string ending : {"throw-exception", "stop"}) {
        const std::string function = ending + "-" + engine;
        Json params = {{"method", "POST"},
                       {"module", "m"},
                       {"function", function},
                       {"login_verification", "None"},
                       {"debug_data", "{}"}};
        const std::string end = ending == "stop" ? "{}" : R"({"name":"bad","content":"it broke"})";
        // The request is put together by hand because WorkflowBody can only end in a
        // workflow-output node, while here the last node is the one that makes the run fail.
        Json v =
            Value(AsAlice("/v1/workflow/create",
                          R"({"name":")" + function + R"(","desc":"d","engine":")" + engine +
                              R"(","apps":[)" + Node("api", "sync-api", "end", json::Dump(params)) +
                              "," + Node("end", ending, "", end) + "]}"));
        const int64_t id = v.is_object() ? v.value("id", int64_t{0}) : 0;
        ASSERT_GT(id, 0) << function;
        Value(AsAlice("/v1/workflow/enabled",
                      R"({"id":)" + std::to_string(id) + R"(,"enabled":true})"));
        // The thrown name and content come back as JSON text inside the message string, so
        // ErrorBody escapes their quotes once more. A stopped run has no text of its own and
        // answers "execution stop".
        const std::string want =
            ending == "stop" ? ErrorBody("internalError", "execution stop")
                             : ErrorBody("internalError", R"({"Name":"bad","Content":"it broke"})");
        std::string body;
        // "Not Enable" means that the enabling has not reached the endpoint yet, which can take a
        // moment with Redis. The first different answer ends the wait and is the one compared
        // below.
        EXPECT_TRUE(Eventually([&] {
          body = Call("POST", "/v1/api/alice/m/" + function, "{}").body;
          return body != ErrorBody("requestError.invalidParams", "Not Enable");
        }));
        EXPECT_EQ(body, want) << function;
      }
    }
  }

  static ServerProcess* server_;
  static vireon::testing::RedisServer* redis_;
  static std::string* alice_;
};
// Non-inline static members need a definition outside the class; null is also the state
// TearDownTestSuite leaves behind for the next suite.
ServerProcess* PublishedApi::server_ = nullptr;
vireon::testing::RedisServer* PublishedApi::redis_ = nullptr;
std::string* PublishedApi::alice_ = nullptr;

// The two fixtures differ only in the argument to Start. A test body that should hold in both
// setups is registered once under each, as FailedRunsAnswerTheError is.
class PublishedApiWithoutRedis : public PublishedApi {
 protected:
  static void SetUpTestSuite() { Start(false); }
};
class PublishedApiWithRedis : public PublishedApi {
 protected:
  static void SetUpTestSuite() { Start(true); }
};

// Publishes nine endpoints, each with a different setting, and runs one table of calls against
// them. The rows show which check answers first when several could: method and path decide whether
// a workflow is found, the JSON body is judged next, and the enabled flag after it.
TEST_F(PublishedApiWithoutRedis, RefusalsInTheirOrder) {
  ASSERT_GT(Publish({.function = "open"}), 0);
  // Saved but not enabled, so its calls can show whether the body or the flag is judged first.
  ASSERT_GT(Publish({.function = "off"}, false), 0);
  ASSERT_GT(Publish({.method = "GET", .function = "get"}), 0);
  ASSERT_GT(Publish({.function = "white", .whitelist = "192.0.2.1;192.0.2.2"}), 0);
  // The trailing semicolon leaves an empty entry behind the address, and the next endpoint has one
  // in front. Neither may match a caller, nor keep the real entry beside it from matching.
  ASSERT_GT(Publish({.function = "blank", .whitelist = "10.9.9.9;"}), 0);
  ASSERT_GT(Publish({.function = "self", .whitelist = ";127.0.0.1"}), 0);
  ASSERT_GT(Publish({.function = "token", .verification = "Token", .token = "t0k"}), 0);
  ASSERT_GT(Publish({.function = "pass", .verification = "Password", .user = "u", .password = "p"}), 0);
  // Saving accepts a verification name the server does not know; the refusal comes when the
  // endpoint is called, even with the right token.
  ASSERT_GT(Publish({.function = "odd", .verification = "Basic", .token = "t0k"}), 0);
  const std::string ok = R"({"ok":true})";
  // The answer is the whole expected body, newline included where the server writes one. The text
  // in ok also marks the rows whose content type is checked.
  struct Case {
    std::string method, path, body;
    std::vector<std::string> headers;
    std::string answer;
  } cases[] = {
      {"POST",
       "/v1/api/alice/m/none",
       "{}",
       {},
       ErrorBody("requestError.invalidParams", "Workflow Not Exist")},
      {"POST",
       "/v1/api/alice/m/get",
       "{}",
       {},
       ErrorBody("requestError.invalidParams", "Workflow Not Exist")},
      {"GET", "/v1/api/alice/m/get", "not json", {}, ok},  // a GET's body is not read
      // The body is judged before the enabled flag.
      {"POST",
       "/v1/api/alice/m/off",
       "",
       {},
       ErrorBody("internalError", "unexpected end of JSON input")},
      {"POST",
       "/v1/api/alice/m/off",
       "{}",
       {},
       ErrorBody("requestError.invalidParams", "Not Enable")},
      {"POST", "/v1/api/alice/m/white", "{}", {"X-Real-Ip: 192.0.2.2"}, ok},
      {"POST",
       "/v1/api/alice/m/white",
       "{}",
       {"X-Real-Ip:  192.0.2.2"},
       ok},  // the header's blanks are trimmed
      {"POST",
       "/v1/api/alice/m/white",
       "{}",
       {"X-Real-Ip: 192.0.2.3"},
       ErrorBody("permissionDenied", "192.0.2.3 not in whitelist")},
      // A proxy that names nobody: the caller is the proxy itself.
      {"POST",
       "/v1/api/alice/m/white",
       "{}",
       {},
       ErrorBody("permissionDenied", "127.0.0.1 not in whitelist")},
      // An empty entry names nobody, not a caller whose address is unknown.
      {"POST",
       "/v1/api/alice/m/blank",
       "{}",
       {},
       ErrorBody("permissionDenied", "127.0.0.1 not in whitelist")},
      {"POST",
       "/v1/api/alice/m/blank",
       "{}",
       {"X-Real-Ip:"},
       ErrorBody("permissionDenied", "127.0.0.1 not in whitelist")},
      {"POST", "/v1/api/alice/m/blank", "{}", {"X-Real-Ip: 10.9.9.9"}, ok},
      {"POST", "/v1/api/alice/m/self", "{}", {}, ok},
      {"POST",
       "/v1/api/alice/m/self",
       "{}",
       {"X-Real-Ip: 10.9.9.9"},
       ErrorBody("permissionDenied", "10.9.9.9 not in whitelist")},
      {"POST",
       "/v1/api/alice/m/token",
       "{}",
       {},
       ErrorBody("requestError.invalidParams", "Token is required")},
      {"POST",
       "/v1/api/alice/m/token",
       "{}",
       {"Token: t0K"},
       ErrorBody("requestError.invalidParams", "Invalid Token")},
      {"POST", "/v1/api/alice/m/token", "{}", {"Token: t0k"}, ok},
      {"POST",
       "/v1/api/alice/m/pass",
       "{}",
       {"User: u"},
       ErrorBody("requestError.invalidParams", "User/Password is required")},
      {"POST",
       "/v1/api/alice/m/pass",
       "{}",
       {"User: u", "Password: x"},
       ErrorBody("requestError.invalidParams", "Invalid User/Password")},
      {"POST",
       "/v1/api/alice/m/pass",
       "{}",
       {"User: x", "Password: p"},
       ErrorBody("requestError.invalidParams", "Invalid User/Password")},
      {"POST", "/v1/api/alice/m/pass", "{}", {"User: u", "Password: p"}, ok},
      // A rule the server does not know admits nobody.
      {"POST",
       "/v1/api/alice/m/odd",
       "{}",
       {"Token: t0k"},
       ErrorBody("permissionDenied", "unknown login verification: Basic")},
      {"POST", "/v1/api/alice/m/open", "{}", {}, ok},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, c.body, c.headers);
    // Refusals come with status 200 as well; only the body tells them from a success.
    EXPECT_EQ(r.status, 200);
    std::string want = c.answer == ok ? ok : c.answer;
    EXPECT_EQ(r.body, want) << c.method << " " << c.path << " " << c.body;
    if (c.answer == ok) {
      // Compared with its charset, and only for successes; the content type of a refusal is left
      // open.
      EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
    }
  }
  // A form-encoded body is no JSON either.
  auto form = Call("POST", "/v1/api/alice/m/open", "a=1", {"Content-Type: application/x-www-form-urlencoded"});
  // Only the beginning is compared: the code is fixed by this test, while the parser's message
  // after it is not.
  EXPECT_TRUE(form.body.starts_with(R"({"response":{"error":{"code":"internalError")")) << form.body;
}

// The X-Real-Ip header counts only from a trusted proxy: from any other peer the peer itself is
// judged.
TEST(PublishedApiProxies, TheHeaderOfAnUntrustedPeerIsNotBelieved) {
  ServerProcess server(ServerProcess::Options{.conf = "ConsumerStartDelayMs = 0\nTrustedProxies = 192.0.2.9\n"});
  ASSERT_TRUE(server.started()) << server.Output();
  std::string alice = server.SignIn("alice");
  vireon::testing::HttpClient client(server.Base());
  Endpoint e{.function = "white", .whitelist = "192.0.2.2;127.0.0.1"};
  auto id = json::Parse(client.Call("POST", "/v1/workflow/create", WorkflowBody(e), {alice}).body);
  ASSERT_TRUE(id.ok());
  int64_t wid = (*id)["response"].value("id", int64_t{0});
  client.Call("POST", "/v1/workflow/enabled", R"({"id":)" + std::to_string(wid) + R"(,"enabled":true})", {alice});
  Endpoint only{.function = "only", .whitelist = "192.0.2.2"};
  auto id2 = json::Parse(client.Call("POST", "/v1/workflow/create", WorkflowBody(only), {alice}).body);
  int64_t wid2 = (*id2)["response"].value("id", int64_t{0});
  client.Call("POST", "/v1/workflow/enabled", R"({"id":)" + std::to_string(wid2) + R"(,"enabled":true})", {alice});
  EXPECT_EQ(client.Call("POST", "/v1/api/alice/m/white", "{}", {"X-Real-Ip: 192.0.2.3"}).body, R"({"ok":true})");
  // The refusal names the address that was really judged, which proves that the header played no
  // part in it.
  EXPECT_EQ(client.Call("POST", "/v1/api/alice/m/only", "{}", {"X-Real-Ip: 192.0.2.2"}).body,
            ErrorBody("permissionDenied", "127.0.0.1 not in whitelist"));
}

TEST_F(PublishedApiWithoutRedis, SyncAnswersOnBothEngines) {
  for (std::string engine : {"fast", "standard"}) {
    // The engine's name is spliced into the output, so the answer shows that the workflow saved
    // for that engine was the one that ran: for "fast" the stored text becomes {"engine":"fast"}.
    ASSERT_GT(Publish({.function = "sync-" + engine, .engine = engine, .output = R"({\"engine\":\")" + engine + R"(\"})"}), 0);
    auto r = Call("GET", "/v1/api/alice/m/sync-" + engine, "");
    // Published for POST: the GET finds nothing; the POST answers the output as stored.
    EXPECT_EQ(r.body, ErrorBody("requestError.invalidParams", "Workflow Not Exist"));
    // There is no polling here as there is in the Redis suite: without Redis the endpoint is
    // expected to answer as soon as the enabling request has returned.
    r = Call("POST", "/v1/api/alice/m/sync-" + engine, R"({"x":1})");
    EXPECT_EQ(r.body, R"({"engine":")" + engine + R"("})") << engine;
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  }
  // Many at once: none holds a server thread while it waits.
  std::vector<std::thread> callers;
  // Atomic because 32 threads add to it. EXPECT macros stay out of the threads; they only count
  // correct answers.
  std::atomic<int> answered{0};
  for (int i = 0; i < 32; ++i) {
    callers.emplace_back([&] {
      if (Call("POST", "/v1/api/alice/m/sync-fast", "{}").body == R"({"engine":"fast"})") ++answered;
    });
  }
  // All threads must be joined before the counter is read, and before it goes out of scope,
  // because they hold it by reference.
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), 32);
}

TEST_F(PublishedApiWithRedis, SyncAnswersOnBothEngines) {
  for (std::string engine : {"fast", "standard"}) {
    ASSERT_GT(Publish({.function = "sync-" + engine, .engine = engine, .output = R"({\"engine\":\")" + engine + R"(\"})"}), 0);
    // With Redis the enabled flag reaches the endpoint maps through the change announcement.
    std::string body;
    // The body lives outside the lambda so that the last answer is still there afterwards. If the
    // wait runs out, the comparison below shows "Not Enable" as the reason.
    EXPECT_TRUE(Eventually([&] {
      body = Call("POST", "/v1/api/alice/m/sync-" + engine, "{}").body;
      return body != ErrorBody("requestError.invalidParams", "Not Enable");
    }));
    EXPECT_EQ(body, R"({"engine":")" + engine + R"("})") << engine;
  }
}

// The checks are a static method of the fixture, so this suite and the next run the same four
// workflows against their own server.
TEST_F(PublishedApiWithoutRedis, FailedRunsAnswerTheError) { FailedRunsAnswerTheError(); }
TEST_F(PublishedApiWithRedis, FailedRunsAnswerTheError) { FailedRunsAnswerTheError(); }

// The answer comes at once; the run, read back by the editor, holds the request snapshot byte
// for byte: HTML escaping, numbers as doubles, sorted keys, canonical header names without Host
// and without the credentials.
TEST_F(PublishedApiWithoutRedis, AsyncAnswersTheUidAndTheRunHoldsTheSnapshot) {
  // Uses the standard engine, the one EndedRun is asked about below; the default of Endpoint is
  // "fast".
  ASSERT_GT(Publish({.trigger = "async-api", .function = "async", .engine = "standard"}), 0);
  const std::string body = R"({"b":"<x>&","a":12345678901234567890,"c":1e-7,"d":1e21,"a2":[1.5,2]})";
  // The two spellings of X-Two have to merge into one entry with the values a and b in the order
  // sent, and x-real-ip has to turn into X-Real-Ip. Neither the empty Accept nor the three
  // credential headers may show up in the snapshot.
  auto r = Call("POST", "/v1/api/alice/m/async?q=1", body,
                {"Accept:", "Content-Type: application/json", "x-real-ip: 192.0.2.7", "X-Two: a", "x-two: b",
                 "Token: secret", "Authorization: Bearer s", "Cookie: c=1"});
  auto answer = json::Parse(r.body);
  ASSERT_TRUE(answer.ok()) << r.body;
  std::string uid = (*answer)["response"].value("uid", std::string());
  ASSERT_FALSE(uid.empty()) << r.body;
  // The uid is read out first and then put back into the full text, so extra fields or a missing
  // newline would be noticed.
  EXPECT_EQ(r.body, R"({"response":{"uid":")" + uid + "\"}}\n");
  Json run = EndedRun(uid, "standard");
  ASSERT_EQ(run.value("status", std::string()), "done") << run.dump();
  std::string snapshot = run.value("triggerData", std::string());
  const std::string head =
      R"({"URL":{"Scheme":"","Opaque":"","User":null,"Host":"","Path":"/v1/api/alice/m/async","RawPath":"",)"
      R"("OmitHost":false,"ForceQuery":false,"RawQuery":"q=1","Fragment":"","RawFragment":""},)"
      R"("Header":{"Content-Length":[")" + std::to_string(body.size()) +
      R"("],"Content-Type":["application/json"],"X-Real-Ip":["192.0.2.7"],"X-Two":["a","b"]},)"
      R"("Body":{"a":12345678901234567000,"a2":[1.5,2],"b":"\u003cx\u003e\u0026","c":1e-7,"d":1e+21},)"
      R"("RemoteAddr":"127.0.0.1:)";
  EXPECT_TRUE(snapshot.starts_with(head)) << snapshot;
  EXPECT_TRUE(snapshot.ends_with(R"(","MultipartForm":null})")) << snapshot;
}

// Uploads are written only once every check has passed.
TEST_F(PublishedApiWithoutRedis, MultipartFormsAndARefusedOneStoresNothing) {
  // The Token check is there so that one call can be refused after its form has arrived; the same
  // form is then sent again with the token.
  ASSERT_GT(Publish({.trigger = "async-api", .function = "upload", .verification = "Token", .token = "t",
                     .engine = "standard"}),
            0);
  // The file name tries to climb two folders up. The line break before the closing boundary
  // belongs to the boundary, so the file is exactly "abc", three bytes.
  const std::string form =
      "--XX\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
      "--XX\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"../../a.txt\"\r\nContent-Type: text/plain\r\n\r\n"
      "abc\r\n--XX--\r\n";
  // This folder lies beside the executable, not in the server's temporary folder, so it may hold
  // files from earlier runs. The test therefore compares counts before and after and does not
  // expect an empty folder.
  const std::filesystem::path files = std::filesystem::path(VIREON_BINARY).parent_path() / "files";
  // A folder that does not exist yet sets ec, the loop does not start and the count is 0. Only
  // names ending in "-a.txt" are counted, which fits stored names that put something in front of
  // the upload's own.
  auto count = [&] {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(files, ec); !ec && it != std::filesystem::directory_iterator();
         ++it)
      n += it->path().filename().string().ends_with("-a.txt");
    return n;
  };
  const size_t before = count();
  auto refused = Call("POST", "/v1/api/alice/m/upload", form, {"Content-Type: multipart/form-data; boundary=XX"});
  EXPECT_EQ(refused.body, ErrorBody("requestError.invalidParams", "Token is required"));
  // Measured right after the refusal: a file written before the token check would already be in
  // the folder.
  EXPECT_EQ(count(), before);
  auto r = Call("POST", "/v1/api/alice/m/upload", form, {"Content-Type: multipart/form-data; boundary=XX", "Token: t"});
  auto answer = json::Parse(r.body);
  ASSERT_TRUE(answer.ok()) << r.body;
  std::string uid = (*answer)["response"].value("uid", std::string());
  // The upload has to be on disk by the time the answer with the uid arrives; there is no wait
  // here.
  EXPECT_EQ(count(), before + 1);
  Json run = EndedRun(uid, "standard");
  auto snapshot = json::Parse(run.value("triggerData", std::string()));
  ASSERT_TRUE(snapshot.ok());
  // A form leaves Body null. Its fields go to MultipartForm, where "Value" maps a name to a list,
  // because a form may repeat a name, and "File" does the same for uploads.
  EXPECT_TRUE((*snapshot)["Body"].is_null());
  const Json& mf = (*snapshot)["MultipartForm"];
  EXPECT_EQ(mf["Value"], (Json{{"note", {"hello"}}}));
  const Json& doc = mf["File"]["doc"][0];
  // The "../../" is cut from the recorded name, and the check on the parent folder below shows
  // that it did not move the stored file either.
  EXPECT_EQ(doc["Filename"], "a.txt");
  EXPECT_EQ(doc["Size"], 3);
  // The snapshot does not carry the bytes; TmpFile names the file that holds them.
  EXPECT_TRUE(doc["Content"].is_null());
  std::string stored = doc["TmpFile"];
  EXPECT_EQ(std::filesystem::path(stored).parent_path(), files);
  EXPECT_EQ(vireon::testing::ReadFile(stored), "abc");
  // Removed by hand because the folder outlives the test; the cleanup of the server's temporary
  // folder does not reach it.
  std::filesystem::remove(stored);
}

TEST_F(PublishedApiWithoutRedis, AsyncWebhookStartsARunWithTheRawBody) {
  // The trigger here is the default "sync-api", so this also shows that the asynchronous webhook
  // starts a workflow published for synchronous calls.
  ASSERT_GT(Publish({.function = "hook", .engine = "standard"}), 0);
  // The last segment is a whole endpoint path with its slashes percent-encoded:
  // %2Fv1%2Fapi%2Falice%2Fm%2Fnone stands for /v1/api/alice/m/none.
  auto missing = Call("POST", "/v1/webhook/async-api/%2Fv1%2Fapi%2Falice%2Fm%2Fnone", "raw");
  EXPECT_EQ(missing.body, ErrorBody("requestError.invalidParams", "workflow not exist"));
  auto r = Call("POST", "/v1/webhook/async-api/%2Fv1%2Fapi%2Falice%2Fm%2Fhook", "raw <text>");
  auto answer = json::Parse(r.body);
  ASSERT_TRUE(answer.ok()) << r.body;
  // The key is "Uid" with a capital letter on this route, while /v1/api answers "uid".
  std::string uid = (*answer)["response"].value("Uid", std::string());
  ASSERT_FALSE(uid.empty()) << r.body;
  Json run = EndedRun(uid, "standard");
  EXPECT_EQ(run.value("status", std::string()), "done");
  // Unlike the snapshot of /v1/api, the trigger data is the body alone: it is not parsed as JSON
  // and its angle brackets are not escaped.
  EXPECT_EQ(run.value("triggerData", std::string()), "raw <text>");
  // The synchronous webhook route answers 200 with an empty body even for a path that names no
  // endpoint.
  auto sync = Call("POST", "/v1/webhook/sync-api/anything", "whatever");
  EXPECT_EQ(sync.status, 200);
  EXPECT_EQ(sync.body, "");
}

// The webhook route starts an endpoint's workflow only for a caller that passes the endpoint's
// own checks, with the answers of /v1/api; a refused call starts no run.
TEST_F(PublishedApiWithoutRedis, AsyncWebhookPassesTheEndpointsChecks) {
  // Each entry pairs an endpoint with headers that must be refused and headers that must pass, so
  // that a refusal cannot come from an endpoint that is simply broken.
  struct Hook {
    Endpoint endpoint;
    std::vector<std::string> refused_headers, admitted_headers;
    std::string refusal;
  } hooks[] = {
      {{.function = "h-token", .verification = "Token", .token = "t0k"},
       {"Token: t0K"},
       {"Token: t0k"},
       ErrorBody("requestError.invalidParams", "Invalid Token")},
      {{.function = "h-token2", .verification = "Token", .token = "t0k"},
       {},
       {"Token: t0k"},
       ErrorBody("requestError.invalidParams", "Token is required")},
      {{.function = "h-pass", .verification = "Password", .user = "u", .password = "p"},
       {"User: u", "Password: x"},
       {"User: u", "Password: p"},
       ErrorBody("requestError.invalidParams", "Invalid User/Password")},
      {{.function = "h-white", .whitelist = "192.0.2.1"},
       {"X-Real-Ip: 192.0.2.9"},
       {"X-Real-Ip: 192.0.2.1"},
       ErrorBody("permissionDenied", "192.0.2.9 not in whitelist")},
      {{.function = "h-blank", .whitelist = "10.9.9.9;"},
       {},
       {"X-Real-Ip: 10.9.9.9"},
       ErrorBody("permissionDenied", "127.0.0.1 not in whitelist")},
  };
  // Counts the stored runs straight from the server's SQLite file. A database or query error gives
  // -1, which can never pass for the expected 1.
  auto runs = [&](int64_t id) {
    auto db = storage::Database::OpenSqlite({server_->dir().File("vireon.db")});
    if (!db.ok()) return int64_t{-1};
    auto n = (*db)->QueryRow("select count(*) as cnt from execution where workflow_id=?", {id});
    return n.ok() ? n->Int("cnt") : int64_t{-1};
  };
  // Taken by reference because the loop fills in the trigger and the engine that the table leaves
  // at their defaults.
  for (auto& h : hooks) {
    h.endpoint.trigger = "async-api";
    h.endpoint.engine = "standard";
    const int64_t id = Publish(h.endpoint);
    ASSERT_GT(id, 0);
    const std::string path =
        "/v1/webhook/async-api/%2Fv1%2Fapi%2Falice%2Fm%2F" + h.endpoint.function;
    // The refused call comes before the admitted one, so a run it had started would be part of the
    // count taken at the end.
    EXPECT_EQ(Call("POST", path, "raw", h.refused_headers).body, h.refusal) << h.endpoint.function;
    auto admitted = json::Parse(Call("POST", path, "raw", h.admitted_headers).body);
    ASSERT_TRUE(admitted.ok());
    std::string uid = (*admitted)["response"].value("Uid", std::string());
    ASSERT_FALSE(uid.empty()) << admitted->dump();
    // Reading the run to its end also makes sure that its row is stored before runs(id) counts it.
    EXPECT_EQ(EndedRun(uid, "standard").value("triggerData", std::string()), "raw");
    EXPECT_EQ(runs(id), 1) << h.endpoint.function;
  }
}

// An endpoint's token and password are stored sealed: neither its api row nor its stored
// definition nor its run's copy holds them, while its owner's editor shows them and the checks
// hold. An endpoint stored before in the clear keeps working, and the next start seals it.
TEST(PublishedApiSecrets, TokensAndPasswordsAreSealedAtRest) {
  ServerProcess server(ServerProcess::Options{.conf = "ConsumerStartDelayMs = 0\n"});
  ASSERT_TRUE(server.started()) << server.Output();
  const std::string alice = server.SignIn("alice");
  vireon::testing::HttpClient client(server.Base());
  // Unlike the fixture's Value, this does not record a failure for an error answer; the checks
  // that follow have to notice it.
  auto as_alice = [&](const std::string& path, const std::string& body) {
    auto j = json::Parse(client.Call("POST", path, body, {alice}).body);
    return j.ok() ? (*j)["response"] : Json();
  };
  auto publish = [&](const Endpoint& e) {
    int64_t id = as_alice("/v1/workflow/create", WorkflowBody(e)).value("id", int64_t{0});
    as_alice("/v1/workflow/enabled", R"({"id":)" + std::to_string(id) + R"(,"enabled":true})");
    return id;
  };
  // Runs and workflows both list their nodes under "apps", so one lookup serves both. It gives the
  // parameters of the trigger node, whose id WorkflowBody sets to "api", or null if there is none.
  auto params = [](const Json& run_or_workflow) {
    for (const Json& app : run_or_workflow["apps"])
      if (app.value("instId", std::string()) == "api") return app["parameters"];
    return Json();
  };
  // Opened beside the running server, on the same file, because the HTTP answers show the owner
  // clear values and cannot tell how they are stored.
  auto db = storage::Database::OpenSqlite({server.dir().File("vireon.db")});
  ASSERT_TRUE(db.ok());
  // Every text the database holds of an endpoint: its api row, its definition, its runs' copies.
  auto stored = [&](int64_t id) {
    // Collects the clear columns along with the sealed ones, so that a value left in either kind
    // of place is found by a plain text search.
    std::string all;
    auto api = (*db)->Query("select * from api where workflow_id=?", {id});
    if (api.ok())
      for (const auto& r : *api)
        for (const char* c :
             {"header_token", "header_password", "header_token_sealed", "header_password_sealed"})
          all += r.Text(c) + "\n";
    for (const char* sql : {"select apps from workflow where id=?",
                            "select apps from execution where workflow_id=?"}) {
      auto rows = (*db)->Query(sql, {id});
      if (rows.ok())
        for (const auto& r : *rows) all += r.Text("apps") + "\n";
    }
    return all;
  };
  const int64_t token_id = publish({.trigger = "async-api",
                                    .function = "sec-token",
                                    .verification = "Token",
                                    .token = "Tok-Secret-1",
                                    .engine = "standard"});
  const int64_t pass_id = publish({.trigger = "async-api",
                                   .function = "sec-pass",
                                   .verification = "Password",
                                   .user = "u",
                                   .password = "Pw-Secret-2",
                                   .engine = "standard"});
  ASSERT_GT(token_id, 0);
  ASSERT_GT(pass_id, 0);
  // Tried first with a token that differs only in its last character, to show that the stored form
  // still lets the server compare the whole value.
  EXPECT_EQ(client.Call("POST", "/v1/api/alice/m/sec-token", "{}", {"Token: Tok-Secret-2"}).body,
            ErrorBody("requestError.invalidParams", "Invalid Token"));
  std::string uid;
  // The order matters: uid keeps the last run started, so sec-token has to come last for the token
  // check on the run below.
  for (auto [path, headers] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"sec-pass", {"User: u", "Password: Pw-Secret-2"}},
           {"sec-token", {"Token: Tok-Secret-1"}}}) {
    auto r = json::Parse(client.Call("POST", "/v1/api/alice/m/" + path, "{}", headers).body);
    ASSERT_TRUE(r.ok());
    uid = (*r)["response"].value("uid", std::string());
    ASSERT_FALSE(uid.empty()) << r->dump();
  }
  Json run;
  // The polling ends only on "done"; a run that fails would use up the whole wait and then stop
  // the test.
  ASSERT_TRUE(Eventually([&] {
    run = as_alice("/v1/execution/get", R"({"uid":")" + uid + R"(","engine":"standard"})");
    return run.value("status", std::string()) == "done";
  }));
  // The owner gets the clear token back from the run's copy too, not just from the workflow.
  EXPECT_EQ(params(run).value("header_token", std::string()), "Tok-Secret-1");
  Json shown = params(as_alice("/v1/workflow/get", R"({"id":)" + std::to_string(token_id) + "}"));
  EXPECT_EQ(shown.value("header_token", std::string()), "Tok-Secret-1");
  shown = params(as_alice("/v1/workflow/get", R"({"id":)" + std::to_string(pass_id) + "}"));
  EXPECT_EQ(shown.value("header_user", std::string()), "u");
  EXPECT_EQ(shown.value("header_password", std::string()), "Pw-Secret-2");
  const std::string at_rest = stored(token_id) + stored(pass_id);
  EXPECT_EQ(at_rest.find("Tok-Secret-1"), std::string::npos) << at_rest;
  EXPECT_EQ(at_rest.find("Pw-Secret-2"), std::string::npos) << at_rest;
  // Guards the two checks above: if the queries returned nothing, the search for clear values
  // would pass on an empty text.
  EXPECT_NE(at_rest.find("v2:"), std::string::npos) << at_rest;

  // A row and a definition as stored before: secrets in the clear, the sealing step not yet run.
  auto definition = json::Parse(
      (*(*db)->QueryRow("select apps from workflow where id=?", {token_id})).Text("apps"));
  ASSERT_TRUE(definition.ok());
  // The definition keeps its own copy of the token next to the one in the api table, so both
  // places must be rewritten to look like old data.
  for (Json& app : (*definition)["apps"])
    if (app.value("instId", std::string()) == "api")
      app["parameters"]["header_token"] = "Tok-Old-3";
  ASSERT_TRUE(
      (*db)
          ->Exec("update workflow set apps=? where id=?", {json::Dump(*definition), token_id})
          .ok());
  // The sealed column is set to NULL so that the clear column is the only source of the token when
  // the server starts again.
  ASSERT_TRUE((*db)
                  ->Exec("update api set header_token='Tok-Old-3', header_token_sealed=NULL where "
                         "workflow_id=?",
                         {token_id})
                  .ok());
  // This row records that the sealing step has run. With it in place the next start would take the
  // step as done and leave the rewritten rows alone.
  ASSERT_TRUE((*db)->Exec("delete from schema_version where version='api-secrets-sealed'").ok());
  ASSERT_TRUE(server.Restart()) << server.Output();
  // The former token has to fail now, which shows that the server works with the rewritten data
  // and not with something kept from before the restart.
  EXPECT_EQ(client.Call("POST", "/v1/api/alice/m/sec-token", "{}", {"Token: Tok-Secret-1"}).body,
            ErrorBody("requestError.invalidParams", "Invalid Token"));
  EXPECT_NE(client.Call("POST", "/v1/api/alice/m/sec-token", "{}", {"Token: Tok-Old-3"})
                .body.find("\"uid\""),
            std::string::npos);
  EXPECT_EQ(params(as_alice("/v1/workflow/get", R"({"id":)" + std::to_string(token_id) + "}"))
                .value("header_token", std::string()),
            "Tok-Old-3");
  // Sealing has to empty the clear column as well; a sealed copy beside a readable one would not
  // be enough.
  EXPECT_EQ((*(*db)->QueryRow("select header_token from api where workflow_id=?", {token_id}))
                .Text("header_token"),
            "");
  EXPECT_EQ((*(*db)->QueryRow("select apps from workflow where id=?", {token_id}))
                .Text("apps")
                .find("Tok-Old-3"),
            std::string::npos);
}

// On MySQL too: the sealed values (longer than the 50 characters of the clear columns) have
// columns of their own, added to the table by the schema sync.
TEST(PublishedApiSecrets, SealedOnMysqlToo) {
  // The test makes a database of its own, and the parts of its DSN are handed to the server as
  // separate settings. The same DSN serves later to look into the tables directly.
  const std::string dsn = storage::testing::CreateMysqlDatabase("sealed");
  ASSERT_FALSE(dsn.empty());
  auto mysql = storage::ParseMysqlDsn(dsn);
  ASSERT_TRUE(mysql.ok());
  ServerProcess server(ServerProcess::Options{
      .conf = "DbDriver = mysql\nMysqlHost = " + mysql->host + "\nMysqlPort = " + mysql->port +
              "\nMysqlUser = " + mysql->user + "\nMysqlPassword = " + mysql->password +
              "\nMysqlDb = " + mysql->db + "\nConsumerStartDelayMs = 0\n"});
  ASSERT_TRUE(server.started()) << server.Output();
  vireon::testing::HttpClient client(server.Base());
  auto signed_in =
      client.Call("POST", "/v1/user/login", R"({"name":"vireon","password":"Vireon@24"})");
  const std::string set = signed_in.headers["set-cookie"];
  ASSERT_FALSE(set.empty()) << signed_in.body;
  // A Set-Cookie value has attributes after the first semicolon; only the name and value before it
  // are sent back.
  const std::string cookie = "Cookie: " + set.substr(0, set.find(';'));
  // 40 letters and "-secret" make 47 characters: just short enough for the 50 of the clear column,
  // while the sealed form needs the longer one.
  const std::string token = std::string(40, 'T') + "-secret";
  auto created = json::Parse(
      client
          .Call("POST", "/v1/workflow/create",
                WorkflowBody({.function = "long", .verification = "Token", .token = token}),
                {cookie})
          .body);
  ASSERT_TRUE(created.ok());
  const int64_t id = (*created)["response"].value("id", int64_t{0});
  ASSERT_GT(id, 0) << created->dump();
  client.Call("POST", "/v1/workflow/enabled",
              R"({"id":)" + std::to_string(id) + R"(,"enabled":true})", {cookie});
  EXPECT_EQ(client.Call("POST", "/v1/api/vireon/m/long", "{}", {"Token: " + token}).body,
            R"({"ok":true})");
  auto db = storage::Database::OpenMysql(*mysql);
  ASSERT_TRUE(db.ok());
  auto row = (*db)->QueryRow(
      "select header_token, header_token_sealed from api where workflow_id=?", {id});
  ASSERT_TRUE(row.ok()) << row.status().message();
  EXPECT_EQ(row->Text("header_token"), "");
  // The clear column is empty and the sealed one carries the "v2:" prefix, so the value was moved,
  // not copied.
  EXPECT_TRUE(row->Text("header_token_sealed").starts_with("v2:"))
      << row->Text("header_token_sealed");
  auto apps = (*db)->QueryRow("select apps from workflow where id=?", {id});
  ASSERT_TRUE(apps.ok());
  EXPECT_EQ(apps->Text("apps").find(token), std::string::npos);

  // A row and a definition as stored before: secrets in the clear, the sealing step not yet
  // recorded. The next start seals both, once; the endpoint keeps its token.
  auto definition = json::Parse(apps->Text("apps"));
  ASSERT_TRUE(definition.ok());
  for (Json& app : (*definition)["apps"])
    if (app.value("instId", std::string()) == "api") app["parameters"]["header_token"] = "Tok-Old-4";
  ASSERT_TRUE(
      (*db)->Exec("update workflow set apps=? where id=?", {json::Dump(*definition), id}).ok());
  ASSERT_TRUE((*db)
                  ->Exec("update api set header_token='Tok-Old-4', header_token_sealed=NULL where "
                         "workflow_id=?",
                         {id})
                  .ok());
  // On MySQL the finished step is noted in data_migration, whereas the SQLite test above removes
  // it from schema_version. The count of 1 shows that the first start recorded it, so the deletion
  // below really takes something away.
  auto recorded = (*db)->QueryRow(
      "select count(*) as n from data_migration where version='api-secrets-sealed'");
  ASSERT_TRUE(recorded.ok()) << recorded.status().message();
  EXPECT_EQ(recorded->Int("n"), 1);
  ASSERT_TRUE((*db)->Exec("delete from data_migration where version='api-secrets-sealed'").ok());
  ASSERT_TRUE(server.Restart()) << server.Output();
  // The endpoint has to accept the rewritten token, which proves that sealing kept the value and
  // did not just clear it.
  EXPECT_EQ(client.Call("POST", "/v1/api/vireon/m/long", "{}", {"Token: Tok-Old-4"}).body,
            R"({"ok":true})");
  row = (*db)->QueryRow("select header_token, header_token_sealed from api where workflow_id=?",
                        {id});
  ASSERT_TRUE(row.ok()) << row.status().message();
  EXPECT_EQ(row->Text("header_token"), "");
  EXPECT_TRUE(row->Text("header_token_sealed").starts_with("v2:"))
      << row->Text("header_token_sealed");
  // Read again after the restart; the earlier result still holds the definition as it was before.
  apps = (*db)->QueryRow("select apps from workflow where id=?", {id});
  ASSERT_TRUE(apps.ok());
  EXPECT_EQ(apps->Text("apps").find("Tok-Old-4"), std::string::npos) << apps->Text("apps");
  // The sealed form must be present in the definition, otherwise a token that was simply dropped
  // would pass the check above.
  EXPECT_NE(apps->Text("apps").find("v2:"), std::string::npos) << apps->Text("apps");
  recorded = (*db)->QueryRow(
      "select count(*) as n from data_migration where version='api-secrets-sealed'");
  ASSERT_TRUE(recorded.ok());
  // One row again: the restart ran the step and recorded it a single time.
  EXPECT_EQ(recorded->Int("n"), 1);
}

// A workflow published as a template goes without its endpoint's token and password: neither
// the template nor another user's clone of it holds them, clear or sealed, and the author's
// endpoint keeps them.
TEST(PublishedApiSecrets, TemplatesGoWithoutThem) {
  // The port is chosen before the start because the configuration has to name it: the public host
  // and the template service endpoint both carry this host and port, so the server acts as its own
  // template hub.
  const int port = vireon::testing::FreePort();
  const std::string host = "templates.example:" + std::to_string(port);
  ServerProcess hub(ServerProcess::Options{
      .conf = "PublicHost = http://" + host + "\nTemplateServiceEndpoint = https://" + host +
              "\nConsumerStartDelayMs = 0\n",
      .port = port});
  ASSERT_TRUE(hub.started()) << hub.Output();
  vireon::testing::HttpClient client(hub.Base());
  const std::string alice = hub.SignIn("alice"), bob = hub.SignIn("bob");
  // The caller's login is a parameter, because the test switches between alice, who publishes, and
  // bob, who clones.
  auto call = [&](const std::string& who, const std::string& path, const std::string& body) {
    auto j = json::Parse(client.Call("POST", path, body, {who}).body);
    return j.ok() ? (*j)["response"] : Json();
  };
  // Only the token is checked on calls, but a user and a password are set too, so that one
  // template covers both secret fields and one field that is allowed to stay.
  const int64_t id = call(alice, "/v1/workflow/create",
                          WorkflowBody({.function = "tpl",
                                        .verification = "Token",
                                        .token = "Tok-Tpl-5",
                                        .user = "u",
                                        .password = "Pw-Tpl-6"}))
                         .value("id", int64_t{0});
  ASSERT_GT(id, 0);
  call(alice, "/v1/workflow/enabled", R"({"id":)" + std::to_string(id) + R"(,"enabled":true})");
  EXPECT_EQ(client.Call("POST", "/v1/workflow/publish", R"({"id":)" + std::to_string(id) + "}",
                        {alice})
                .body,
            "{\"response\":{}}\n");
  // The template goes by the id of the workflow it was published from, in this request as well as
  // in the query on workflow_template below.
  Json cloned = call(bob, "/v1/workflow_template/clone", R"({"templateId":)" + std::to_string(id) + "}");
  const int64_t clone_id = cloned.value("workflowId", int64_t{0});
  ASSERT_GT(clone_id, 0) << cloned.dump();

  auto db = storage::Database::OpenSqlite({hub.dir().File("vireon.db")});
  ASSERT_TRUE(db.ok());
  auto tpl = (*db)->QueryRow("select apps from workflow_template where template_id=?", {id});
  ASSERT_TRUE(tpl.ok()) << tpl.status().message();
  auto copy = (*db)->QueryRow("select apps from workflow where id=?", {clone_id});
  ASSERT_TRUE(copy.ok()) << copy.status().message();
  auto api_row = (*db)->QueryRow("select * from api where workflow_id=?", {clone_id});
  std::string api_texts;
  // A clone without an api row holds no secrets there, so a missing row is accepted and leaves the
  // text empty.
  if (api_row.ok())
    for (const char* c :
         {"header_token", "header_password", "header_token_sealed", "header_password_sealed"})
      api_texts += api_row->Text(c);
  Json shown = call(bob, "/v1/workflow/get", R"({"id":)" + std::to_string(clone_id) + "}");
  // Four places are searched: the template, the clone's definition, the clone's api row and what
  // bob's editor receives. The prefix "v2:" is looked for as well, since a sealed value carried
  // along would still be the author's.
  for (const std::string& text :
       {tpl->Text("apps"), copy->Text("apps"), api_texts, json::Dump(shown)}) {
    EXPECT_EQ(text.find("Tok-Tpl-5"), std::string::npos) << text;
    EXPECT_EQ(text.find("Pw-Tpl-6"), std::string::npos) << text;
    EXPECT_EQ(text.find("v2:"), std::string::npos) << text;
  }
  for (const std::string& text : {tpl->Text("apps"), copy->Text("apps")}) {
    auto graph = json::Parse(text);
    ASSERT_TRUE(graph.ok()) << text;
    // Without this flag a definition that has no "api" node would pass, as the checks in the loop
    // would never run.
    bool found = false;
    for (const Json& app : (*graph)["apps"]) {
      if (app.value("instId", std::string()) != "api") continue;
      found = true;
      // The default "?" makes a missing field fail: the field has to be there and be empty. The
      // user is no secret and must have come along unchanged.
      EXPECT_EQ(app["parameters"].value("header_token", std::string("?")), "") << text;
      EXPECT_EQ(app["parameters"].value("header_password", std::string("?")), "") << text;
      EXPECT_EQ(app["parameters"].value("header_user", std::string()), "u") << text;
    }
    EXPECT_TRUE(found) << text;
  }
  // Publishing must not strip the original, so alice's endpoint still opens with her token.
  EXPECT_EQ(client.Call("POST", "/v1/api/alice/m/tpl", "{}", {"Token: Tok-Tpl-5"}).body,
            R"({"ok":true})");
  // Enabled before its owner sets a token, the copy refuses every caller.
  auto copied = json::Parse(copy->Text("apps"));
  ASSERT_TRUE(copied.ok());
  // The clone's function is read from its stored definition, since the test does not assume that
  // it is still called "tpl".
  std::string function;
  for (const Json& app : (*copied)["apps"])
    if (app.value("instId", std::string()) == "api")
      function = app["parameters"].value("function", std::string());
  ASSERT_FALSE(function.empty());
  call(bob, "/v1/workflow/enabled", R"({"id":)" + std::to_string(clone_id) + R"(,"enabled":true})");
  // The clone still demands a token but has an empty one stored. Neither the author's token nor an
  // arbitrary one may pass, and the answer is the ordinary refusal.
  for (const char* given : {"Tok-Tpl-5", "x"})
    EXPECT_EQ(client.Call("POST", "/v1/api/bob/m/" + function, "{}", {std::string("Token: ") + given})
                  .body,
              ErrorBody("requestError.invalidParams", "Invalid Token"))
        << given;
}

// Callers are placed from the working folder's City database and counted by place; the
// shutdown's flush writes the day's counts.
TEST(PublishedApiPlaces, CallersAreLocatedAndCountedUntilShutdown) {
  // The folder is made before the server so that the City database is already in it at the start;
  // the server then uses the same folder for its own files.
  auto folder = std::make_shared<vireon::testing::TempDir>();
  std::string cmd = "perl '" VIREON_SOURCE_DIR "/tests/testing/tools/write_city_mmdb.pl' '" +
                    folder->File("GeoLite2-City.mmdb") + "'";
  // A nonzero result means that the script, or perl itself, did not run properly; the place checks
  // below would be pointless then.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ServerProcess server(ServerProcess::Options{.conf = "ConsumerStartDelayMs = 0\n", .folder = folder});
  ASSERT_TRUE(server.started()) << server.Output();
  std::string alice = server.SignIn("alice");
  vireon::testing::HttpClient client(server.Base());
  auto id = json::Parse(client.Call("POST", "/v1/workflow/create",
                                    WorkflowBody({.trigger = "async-api", .function = "geo", .engine = "standard"}),
                                    {alice})
                            .body);
  ASSERT_TRUE(id.ok());
  int64_t wid = (*id)["response"].value("id", int64_t{0});
  client.Call("POST", "/v1/workflow/enabled", R"({"id":)" + std::to_string(wid) + R"(,"enabled":true})", {alice});
  // The loopback connection counts as a proxy here, as in the whitelist tests, so X-Real-Ip
  // decides where a caller is placed. The last address is loopback itself.
  for (const char* ip : {"192.0.2.1", "192.0.2.2", "203.0.113.5", "127.0.0.1"}) {
    auto r = client.Call("POST", "/v1/api/alice/m/geo", "{}", {std::string("X-Real-Ip: ") + ip});
    EXPECT_NE(r.body.find("\"uid\""), std::string::npos) << r.body;
  }
  auto db = storage::Database::OpenSqlite({folder->File("vireon.db")});
  ASSERT_TRUE(db.ok());
  // The asynchronous runs are stored by their consumer, after the answers.
  EXPECT_TRUE(Eventually([&] {
    // Waiting for four rows before the signal keeps the shutdown from cutting in while runs are
    // still on their way into the table.
    auto n = (*db)->QueryRow("select count(*) as cnt from execution where workflow_id=?", {wid});
    return n.ok() && n->Int("cnt") == 4;
  }));
  // SIGTERM asks for an orderly shutdown. The exit code has to be 0 within 20 seconds, and only
  // then are the day's counts read, because the flush happens on the way out.
  server.process().Signal(SIGTERM);
  EXPECT_EQ(server.process().WaitExit(20000), 0);
  auto rows = (*db)->Query("select country, count from daily_country_count where workflow_id=? order by country", {wid});
  ASSERT_TRUE(rows.ok());
  std::vector<std::pair<std::string, int64_t>> countries;
  for (const auto& r : *rows) countries.emplace_back(r.Text("country"), r.Int("count"));
  // Four calls were made but the counts add up to three: a caller without a known country is left
  // out here.
  EXPECT_EQ(countries, (std::vector<std::pair<std::string, int64_t>>{{"China", 1}, {"Japan", 2}}));
  // The asynchronous runs are stored in any order.
  auto runs = (*db)->Query("select ip_country, ip_province from execution where workflow_id=? "
                           "order by ip_country, ip_province", {wid});
  ASSERT_TRUE(runs.ok());
  std::vector<std::string> places;
  for (const auto& r : *runs) places.push_back(r.Text("ip_country") + "/" + r.Text("ip_province"));
  // All four runs are stored, though. The caller without a place has two empty texts, giving "/",
  // which sorts first.
  EXPECT_EQ(places, (std::vector<std::string>{"/", "China/Taipei", "Japan/Tokyo", "Japan/Tokyo"}));
}

TEST_F(PublishedApiWithoutRedis, Analytics) {
  // The fast workflow is saved first so that the standard one is the newest. The daily counts
  // without a workflow id and the first entry of the option list below both rely on this.
  const int64_t fast = Publish({.function = "an-fast"});
  const int64_t standard = Publish({.function = "an-std", .engine = "standard"});
  ASSERT_GT(fast, 0);
  ASSERT_GT(standard, 0);
  // The numbered ranges give one date more than their number: "7" gives 8 and "30" gives 31. A
  // custom range includes both ends, so March 1 to March 3 gives 3, and a reversed one gives none.
  // With an empty start the answer is the 8 dates of the default.
  struct Case {
    std::string body;
    size_t dates;
  } ranges[] = {{R"({"dateRange":"7"})", 8},
                {R"({})", 8},
                {R"({"dateRange":"30"})", 31},
                {R"({"dateRange":"custom","startAt":"2024-03-01","endAt":"2024-03-03"})", 3},
                {R"({"dateRange":"custom","startAt":"2024-03-03","endAt":"2024-03-01"})", 0},
                {R"({"dateRange":"custom","startAt":"","endAt":"2024-03-01"})", 8}};
  for (const auto& r : ranges) {
    Json total = Value(AsAlice("/v1/workflow/daily_total_exec_count", r.body));
    EXPECT_EQ(total["dates"].size(), r.dates) << r.body;
    // Dates and counts are parallel lists, so they must have equal lengths, also for the empty
    // range.
    EXPECT_EQ(total["doneCounts"].size(), r.dates);
    EXPECT_EQ(total["totalDone"], 0);
    Json one = Value(AsAlice("/v1/workflow/daily_exec_count", r.body));
    // None of the bodies names a workflow, so the server has to choose one itself.
    EXPECT_EQ(one["workflowId"], standard) << "the newest workflow";
    EXPECT_EQ(one["dates"].size(), r.dates);
  }
  // The body is cut off in the middle of an array, to reach the branch for unreadable JSON.
  EXPECT_EQ(AsAlice("/v1/workflow/daily_exec_count", "[1"),
            ErrorBody("requestError.invalidParams", "requestError.invalidParams"));

  // The world map: a signed-in caller's, all 254 countries in their order.
  std::string anonymous = Call("POST", "/v1/api/geo_country_count", "{}").body;
  EXPECT_TRUE(anonymous.starts_with(R"({"response":{"error":{"code":"loginVerificationError")")) << anonymous;
  Json geo = Value(AsAlice("/v1/api/geo_country_count", R"({"workflowId":)" + std::to_string(fast) + "}"));
  EXPECT_EQ(geo["list"].size(), 254u);
  EXPECT_EQ(geo["list"][0], (Json{{"name", "Afghanistan"}, {"value", 0}}));
  EXPECT_EQ(geo["workflowId"], fast);
  EXPECT_EQ(geo["pieceValue"], 20);
  // This suite's folder has no City database, so the map is still answered, with zeros, and the
  // notice says why.
  EXPECT_TRUE(geo["notice"].get<std::string>().starts_with("Can not detect GeoLite2-City.mmdb")) << geo.dump();

  // The count per node exists for the standard engine only; for a fast workflow the request is
  // refused.
  EXPECT_EQ(AsAlice("/v1/workflow/running_appinst_count",
                    R"({"workflowId":)" + std::to_string(fast) + "}"),
            ErrorBody("requestError.invalidParams", "Only support standard workflow"));
  Json running = Value(AsAlice("/v1/workflow/running_appinst_count", R"({"workflowId":)" + std::to_string(standard) + "}"));
  // Both objects are keyed by the node ids from WorkflowBody. With nothing in progress, each node
  // has a count of 0 and the two share one colour.
  EXPECT_EQ(running["nodeIdToColor"], (Json{{"api", "#FFF6F6"}, {"out", "#FFF6F6"}}));
  EXPECT_EQ(running["nodeIdToDoingCnt"], (Json{{"api", 0}, {"out", 0}}));
  Json options = Value(AsAlice("/v1/workflow/total_list", R"({"triggerApps":["sync-api"]})"));
  ASSERT_TRUE(options["list"].is_array());
  EXPECT_EQ(options["list"][0], (Json{{"value", standard}, {"label", "an-std"}}));
  // Compared as text because here the order of the fields counts as well; the parsed comparison
  // after it would not notice a different order.
  EXPECT_EQ(AsAlice("/v1/workflow/appinst_status_info",
                    R"({"workflowId":)" + std::to_string(standard) + R"(,"nodeId":"out"})"),
            "{\"response\":{\"finished\":0,\"running\":0,\"error\":0}}\n");
  EXPECT_EQ(Value(AsAlice("/v1/workflow/appinst_cost_info", R"({"workflowId":)" + std::to_string(standard) +
                                                                 R"(,"nodeId":"out"})")),
            (Json{{"min", 0}, {"max", 0}, {"avg", 0}}));
}

// The example workflows, imported at start for the built-in account, answer once enabled.
TEST(PublishedApiExamples, SyncAndAsyncApiAnswerThroughHttp) {
  ServerProcess server(ServerProcess::Options{.conf = "ConsumerStartDelayMs = 0\n"});
  ASSERT_TRUE(server.started()) << server.Output();
  const std::string admin = server.SignIn("vireon");
  vireon::testing::HttpClient client(server.Base());
  std::map<std::string, int64_t> ids;
  // The import may still be going on when the server already answers, so the list is polled until
  // both names are in it. The ids gathered on the way are needed to enable the two workflows.
  ASSERT_TRUE(Eventually([&] {
    auto list = json::Parse(client.Call("POST", "/v1/workflow/list", R"({"limit":100})", {admin}).body);
    if (!list.ok() || !(*list)["response"]["list"].is_array()) return false;
    for (const Json& w : (*list)["response"]["list"]) ids[w.value("name", std::string())] = w.value("id", int64_t{0});
    return ids.count("Sync API") && ids.count("Async API");
  })) << server.Output();
  for (const char* name : {"Sync API", "Async API"}) {
    client.Call("POST", "/v1/workflow/enabled", R"({"id":)" + std::to_string(ids[name]) + R"(,"enabled":true})", {admin});
  }
  EXPECT_EQ(client.Call("GET", "/v1/api/vireon/examples/sync").body, R"({"message":"hello from the synchronous API"})");
  auto async = json::Parse(client.Call("GET", "/v1/api/vireon/examples/async").body);
  ASSERT_TRUE(async.ok());
  std::string uid = (*async)["response"].value("uid", std::string());
  ASSERT_FALSE(uid.empty());
  // Kept outside the lambda so that a failed wait can report the last status it saw.
  std::string status;
  EXPECT_TRUE(Eventually([&] {
    auto run = json::Parse(client.Call("POST", "/v1/execution/get", R"({"uid":")" + uid + R"(","engine":"standard"})",
                                       {admin}).body);
    if (!run.ok()) return false;
    status = (*run)["response"].value("status", std::string());
    return status == "done";
  })) << status;
}

// A run that waits in a "callback" node: its callback id, once the node waits.
class Callbacks : public PublishedApiWithoutRedis {
 protected:
  // Builds api, wait, out with an asynchronous trigger, so the starting call returns at once while
  // the run stops in "wait". The module is "cb", which puts the endpoints under /v1/api/alice/cb/.
  static int64_t PublishWaiting(const std::string& function) {
    Json params = {{"method", "POST"}, {"module", "cb"}, {"function", function}, {"login_verification", "None"}};
    std::string body = R"({"name":")" + function + R"(","desc":"d","engine":"standard","apps":[)" +
                       Node("api", "async-api", "wait", json::Dump(params)) + "," + Node("wait", "callback", "out") +
                       "," + Node("out", "workflow-output", "", R"({"workflow_output":"{}"})") + "]}";
    Json v = Value(AsAlice("/v1/workflow/create", body));
    int64_t id = v.is_object() ? v.value("id", int64_t{0}) : 0;
    Value(AsAlice("/v1/workflow/enabled", R"({"id":)" + std::to_string(id) + R"(,"enabled":true})"));
    return id;
  }
  // Either text can be empty when starting or waiting failed; the tests check callback_id before
  // they go on.
  struct Waiting {
    std::string uid, callback_id;
  };
  // Starts a run, then reads it again and again until the output of the "wait" node holds a
  // CallbackId.
  static Waiting StartAndWait(const std::string& function) {
    Waiting w;
    auto started = json::Parse(Call("POST", "/v1/api/alice/cb/" + function, "{}").body);
    if (!started.ok()) return w;
    w.uid = (*started)["response"].value("uid", std::string());
    Eventually([&] {
      auto j = json::Parse(AsAlice("/v1/execution/get", R"({"uid":")" + w.uid + R"(","engine":"standard"})"));
      if (!j.ok()) return false;
      for (const Json& app : (*j)["response"]["apps"]) {
        // Before a node has run, its runtime may be missing or not be an object. The contains()
        // test must come first, because indexing a const value with a key it lacks is undefined.
        if (app.value("instId", std::string()) != "wait" || !app.contains("runtime") || !app["runtime"].is_object())
          continue;
        const Json& out = app["runtime"]["output"];
        if (out.is_array() && !out.empty() && out[0].contains("CallbackId")) w.callback_id = out[0]["CallbackId"];
      }
      return !w.callback_id.empty();
    });
    return w;
  }
  // Writes the node's status straight into the table, found by its callback id. This holds the
  // node in a state that a test could otherwise meet only by lucky timing.
  static void SetStatus(const std::string& callback_id, const std::string& status) {
    auto db = storage::Database::OpenSqlite({server_->dir().File("vireon.db")});
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->Exec("update app_inst set status=? where trigger_token=?", {status, callback_id}).ok());
  }
  // Waits for the end of the run and returns the first output entry of the "wait" node. If there
  // is none, it records a failure with the whole run and returns null.
  static Json CallbackOutput(const std::string& uid) {
    Json run = EndedRun(uid, "standard");
    for (const Json& app : run["apps"]) {
      if (app.value("instId", std::string()) != "wait") continue;
      const Json* rt = app.contains("runtime") ? &app["runtime"] : nullptr;
      if (rt && rt->is_object() && (*rt)["output"].is_array() && !(*rt)["output"].empty()) return (*rt)["output"][0];
    }
    ADD_FAILURE() << run.dump();
    return Json();
  }
};

TEST_F(Callbacks, RefusalsByTheWaitingNodesState) {
  ASSERT_GT(PublishWaiting("states"), 0);
  EXPECT_EQ(Call("POST", "/v1/webhook/callback/202601abcdef", "{}").body,
            ErrorBody("requestError.notExist", "requestError.notExist"));
  Waiting w = StartAndWait("states");
  ASSERT_FALSE(w.callback_id.empty());
  SetStatus(w.callback_id, "todo");
  EXPECT_EQ(Call("POST", "/v1/webhook/callback/" + w.callback_id, "{}").body,
            ErrorBody("requestError.notReady", "requestError.notReady"));
  SetStatus(w.callback_id, "cancel");
  EXPECT_EQ(Call("POST", "/v1/webhook/callback/" + w.callback_id, "{}").body,
            ErrorBody("requestError.repeatedOperation", "wait-wait is canceled"));
  // Puts back the state of a waiting node; only now is the callback accepted and the run allowed
  // to go on.
  SetStatus(w.callback_id, "doing");
  EXPECT_EQ(Call("POST", "/v1/webhook/callback/" + w.callback_id, R"({"answer":42})").body, "{\"response\":{}}\n");
  // The callback's JSON body turns up as TriggerData in the node's output. Reading it waits for
  // the run to end, so the repeated callback below meets a node that is finished.
  EXPECT_EQ(CallbackOutput(w.uid)["TriggerData"], (Json{{"answer", 42}}));
  EXPECT_EQ(Call("POST", "/v1/webhook/callback/" + w.callback_id, "{}").body,
            ErrorBody("requestError.repeatedOperation", "requestError.repeatedOperation"));
}

// Ten callbacks at once: one write decides, the node is queued once and keeps that body.
TEST_F(Callbacks, TenAtOnceQueueTheNodeOnce) {
  // Published once for both rounds, so the node's count in the statistics at the end covers the
  // two runs together.
  const int64_t id = PublishWaiting("ten");
  ASSERT_GT(id, 0);
  // The second round sends empty bodies, to show that a callback without data resumes the node
  // just the same.
  for (bool empty : {false, true}) {
    Waiting w = StartAndWait("ten");
    ASSERT_FALSE(w.callback_id.empty());
    std::vector<std::thread> callers;
    std::atomic<int> answered{0};
    for (int i = 0; i < 10; ++i) {
      // i is captured by value because the loop changes it while the threads are starting; the
      // rest may be shared by reference, as the threads are joined within the same round.
      callers.emplace_back([&, i] {
        std::string body = empty ? "" : R"({"n":)" + std::to_string(i) + "}";
        if (Call("POST", "/v1/webhook/callback/" + w.callback_id, body).body == "{\"response\":{}}\n") ++answered;
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_GE(answered.load(), 1);  // the others: {} too, or "repeated" once the node is done
    Json out = CallbackOutput(w.uid);
    // Which of the ten bodies wins is a matter of timing, so only the presence of "n" is checked,
    // not its number.
    if (!empty) {
      ASSERT_TRUE(out["TriggerData"].is_object()) << out.dump();
      EXPECT_TRUE(out["TriggerData"].contains("n")) << out.dump();
    }
  }
  // Two runs, each: the waiting node ran twice (its first run and one resume), not eleven times.
  Json stats = Value(Call("GET", "/v1/workflow/statistic/" + std::to_string(id), "", {*alice_}).body);
  ASSERT_TRUE(stats.is_object());
  for (const Json& app : stats["appInsts"]) {
    if (app.value("instId", std::string()) == "wait") {
      // Two rounds of two executions give 4; ten resumes per round would give 22.
      EXPECT_EQ(app.value("count", 0), 4) << stats.dump();
    }
  }
}

}  // namespace
}  // namespace vireon::cmd
