#include "http/transparent_static.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "env/settings.h"
#include "http/server.h"
#include "testing/http_client.h"
#include "testing/temp_dir.h"

namespace vireon::http {
namespace {

using testing::HttpClient;

// Runs the filter in a server whose working folder is a fresh one.
class TransparentStaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    old_cwd_ = ::getcwd(buf, sizeof buf);
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    env::RunTimeCmdFlag.PublicHost = "http://example.test:8080";
    server_.AddFilter(TransparentStatic);
    ASSERT_TRUE(server_.router().Add("GET", "/v1/ping", [](Context& c) { c.Write(200, "text/plain", "pong"); }).ok());
    ASSERT_TRUE(server_.Listen(0, "127.0.0.1").ok());
    server_.Start();
  }
  void TearDown() override {
    server_.Stop();
    env::RunTimeCmdFlag.PublicHost = "http://localhost";
    ASSERT_EQ(::chdir(old_cwd_.c_str()), 0);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  testing::TempDir dir_;
  std::string old_cwd_;
  Server server_{ServerOptions{.threads = 2}};
};

TEST_F(TransparentStaticTest, EditorPathsConfigAndTheApi) {
  HttpClient c(Base());
  auto root = c.Call("GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_NE(root.body.find("<title>Vireon</title>"), std::string::npos);
  EXPECT_TRUE(testing::ReadFile(dir_.File("static/index.html")).starts_with("<!DOCTYPE html>"));

  dir_.Write("static/config/config.js", "stale copy");
  auto config = c.Call("GET", "/config/config.js");
  EXPECT_EQ(config.body, "window.g = {baseURL:'http://example.test:8080'}");
  EXPECT_EQ(config.headers["content-type"], "application/javascript");

  auto route = c.Call("GET", "/workflows/42/edit");  // an editor route: the entry page
  EXPECT_EQ(route.status, 200);
  EXPECT_EQ(route.body, root.body);

  EXPECT_EQ(c.Call("GET", "/v1/ping").body, "pong");
  EXPECT_EQ(c.Call("GET", "/assets/v1.js").status, 404);  // "/v1" anywhere goes to the router
  EXPECT_EQ(c.Call("GET", "/a/../../etc/passwd").status, 400);

  auto redirect = c.Call("GET", "/index.html");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers["location"], "/");
}

TEST_F(TransparentStaticTest, StaticFileRules) {
  HttpClient c(Base());
  auto full = c.Call("GET", "/");
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.headers["content-type"], "text/html; charset=utf-8");

  auto part = c.Call("GET", "/", "", {"Range: bytes=0-8"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "<!DOCTYPE");
  EXPECT_EQ(part.headers["content-range"], "bytes 0-8/" + std::to_string(full.body.size()));
  EXPECT_EQ(c.Call("GET", "/", "", {"Range: bytes=-4"}).body, full.body.substr(full.body.size() - 4));
  EXPECT_EQ(c.Call("GET", "/", "", {"Range: bytes=999999-"}).status, 416);

  EXPECT_EQ(c.Call("GET", "/", "", {"If-None-Match: " + full.headers["etag"]}).status, 304);
  EXPECT_EQ(c.Call("GET", "/", "", {"If-Modified-Since: " + full.headers["last-modified"]}).status, 304);
  EXPECT_EQ(c.Call("GET", "/", "", {"If-None-Match: \"other\""}).status, 200);

  dir_.Write("static/docs/a.txt", "a");
  dir_.Write("static/docs/b.css", "b{}");
  EXPECT_EQ(c.Call("GET", "/docs").headers["location"], "/docs/");
  auto listing = c.Call("GET", "/docs/");
  EXPECT_NE(listing.body.find("<a href=\"a.txt\">a.txt</a>"), std::string::npos);
  auto css = c.Call("GET", "/docs/b.css");
  EXPECT_EQ(css.body, "b{}");
  EXPECT_EQ(css.headers["content-type"], "text/css");
}

TEST_F(TransparentStaticTest, AnEmbeddedFolderIsNeverWrittenAsAFile) {
  HttpClient c(Base());
  EXPECT_EQ(c.Call("GET", "/config").status, 200);  // the entry page
  EXPECT_FALSE(std::filesystem::is_regular_file(dir_.File("static/config")));
}

}  // namespace
}  // namespace vireon::http
