#include "http/server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <thread>

namespace vireon::http {
namespace {

struct Reply {
  long status = 0;
  std::string body;
};

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One curl handle per client, so keep-alive reuses the connection between calls.
class Client {
 public:
  explicit Client(uint16_t port) : base_("http://127.0.0.1:" + std::to_string(port)), curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }

  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    Reply r;
    std::string url = base_ + path;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, method == "POST" ? body.c_str() : nullptr);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    if (method != "POST") curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r.body);
    if (curl_easy_perform(curl_) == CURLE_OK) curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
    long opened = 0;
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &opened);
    connections_ += opened;
    return r;
  }
  long Connections() const { return connections_; }  // opened so far

 private:
  std::string base_;
  CURL* curl_;
  long connections_ = 0;
};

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

  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, RoutesFiltersAndErrors) {
  Client c(server_->port());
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
    Reply r = c.Call(k.method, k.path, k.body);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path;
    EXPECT_EQ(r.body, k.reply) << k.method << " " << k.path;
  }
  EXPECT_EQ(c.Connections(), 1) << "keep-alive reuses one connection";
}

TEST_F(ServerTest, BodyOverTheLimitIs413) {
  Client c(server_->port());
  Reply r = c.Call("POST", "/v1/workflow/create", std::string(2048, 'x'));
  EXPECT_EQ(r.status, 413);
  Client again(server_->port());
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
