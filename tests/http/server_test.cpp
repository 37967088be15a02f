#include "http/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/http_client.h"

namespace vireon::http {
namespace {

using testing::HttpClient;
using testing::HttpReply;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions opts;
    opts.threads = 2;
    opts.body_limit = 1024;
    server_ = std::make_unique<Server>(opts);
    Namespace v1(server_->router(), "/v1");
    auto wf = v1.Sub("/workflow");
    ASSERT_TRUE(wf.Post("/create", [](Context& c) { c.Write(200, "text/plain", "created:" + c.request.body); }).ok());
    ASSERT_TRUE(wf.Get("/get/:id", [](Context& c) {
      c.Write(200, "text/plain", "id=" + c.request.params["id"] + " q=" + c.request.QueryValue("q"));
    }).ok());
    ASSERT_TRUE(wf.Get("/get/latest", [](Context& c) { c.Write(200, "text/plain", "latest"); }).ok());
    ASSERT_TRUE(wf.Get("/boom", [](Context&) -> void { throw std::runtime_error("unexpected"); }).ok());
    ASSERT_TRUE(wf.Get("/wait", [](Context& c) {
      auto done = c.Defer();
      std::thread([&c, done] {
        c.Write(200, "text/plain", "waited");
        done->Finish();
      }).detach();
    }).ok());
    server_->AddFilter([](Context& c) {
      if (c.request.path.find("/v1") != std::string::npos) return false;
      c.Write(200, "text/html", "static " + c.request.path);
      return true;
    });
    ASSERT_TRUE(server_->Listen(0, "127.0.0.1").ok());
    server_->Start();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, RoutesFiltersAndErrors) {
  HttpClient c(Base());
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    long status;
    const char* reply;
  } cases[] = {
      {"POST", "/v1/workflow/create", "{}", 200, "created:{}"},
      {"GET", "/v1/workflow/create", "", 404, "404 page not found"},  // only POST has it
      {"GET", "/v1/workflow/get/42?q=a%20b", "", 200, "id=42 q=a b"},
      {"GET", "/v1/workflow/get/latest", "", 200, "latest"},         // literal beats parameter
      {"GET", "/v1/workflow/get/", "", 404, "404 page not found"},   // a parameter is not empty
      {"GET", "/v1/workflow/get/1/2", "", 404, "404 page not found"},
      {"GET", "/v1/workflow/boom", "", 500, "500 internal server error"},
      {"GET", "/v1/workflow/get/7", "", 200, "id=7 q="},             // still serving after a 500
      {"GET", "/index.html", "", 200, "static /index.html"},
      {"GET", "/v1/workflow/wait", "", 200, "waited"},
  };
  for (const auto& k : cases) {
    HttpReply r = c.Call(k.method, k.path, k.body);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path;
    EXPECT_EQ(r.body, k.reply) << k.method << " " << k.path;
  }
  EXPECT_EQ(c.connections_opened(), 1) << "keep-alive reuses one connection";
}

TEST_F(ServerTest, BodyOverTheLimitIs413) {
  HttpClient c(Base());
  HttpReply r = c.Call("POST", "/v1/workflow/create", std::string(2048, 'x'));
  EXPECT_EQ(r.status, 413);
  HttpClient again(Base());
  EXPECT_EQ(again.Call("POST", "/v1/workflow/create", "ok").body, "created:ok");
}

TEST(Router, RejectsADuplicateRoute) {
  Router r;
  ASSERT_TRUE(r.Add("GET", "/a/:id", [](Context&) {}).ok());
  EXPECT_FALSE(r.Add("get", "/a/:id", [](Context&) {}).ok());
  EXPECT_FALSE(r.Add("GET", "/a/:name", [](Context&) {}).ok());
  EXPECT_TRUE(r.Add("POST", "/a/:id", [](Context&) {}).ok());
}

TEST(Request, HeadersQueryAndCookies) {
  Request r;
  r.headers.emplace("cookie", "a=1; vireon_uid=abc%3D; b=2");
  r.headers.emplace("Content-Type", "application/json");
  r.query = "x=1&y=a+b&z&x=2";
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Cookie("vireon_uid"), "abc%3D");
  EXPECT_EQ(r.Cookie("c"), "");
  EXPECT_EQ(r.QueryValue("x"), "1");
  EXPECT_EQ(r.QueryValue("y"), "a b");
  EXPECT_EQ(r.QueryValue("z"), "");
  EXPECT_EQ(PercentDecode("%41%zz%4"), "A%zz%4");
}

}  // namespace
}  // namespace vireon::http
