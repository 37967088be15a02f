/*
 * Sends real HTTP requests to a server that has TransparentStatic as its filter and one API route
 * behind it. The filter works on static/ below the working folder, so the fixture moves the
 * process into a temporary folder and the tests prepare or inspect files there. The first request
 * for the entry page also writes it to static/index.html, and several tests rely on that copy. The
 * cases cover which requests reach the router, ranges and caching headers, paths that try to climb
 * out, and the replacement of old copies.
 */
#include "http/transparent_static.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "env/settings.h"
#include "http/server.h"
#include "testing/http_client.h"
#include "testing/temp_dir.h"
#include "utils/crypto.h"

namespace vireon::http {
namespace {

using testing::HttpClient;

// Runs the filter in a server whose working folder is a fresh one.
class TransparentStaticTest : public ::testing::Test {
 protected:
  // The working folder changes before the server starts, since its threads resolve relative paths
  // against it. Port 0 lets the system pick a free port, so Base() is of use only after Listen.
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
  // The server stops first: the working folder belongs to the whole process, and a request still
  // running would see it change. Leaving the folder here also comes before dir_ is destroyed.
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

  // A file on disk must not win here: the answer is built from PublicHost, which SetUp has set to
  // example.test.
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

  // Both ends of a range count, so 0-8 is nine bytes, the length of "<!DOCTYPE".
  auto part = c.Call("GET", "/", "", {"Range: bytes=0-8"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "<!DOCTYPE");
  EXPECT_EQ(part.headers["content-range"], "bytes 0-8/" + std::to_string(full.body.size()));
  EXPECT_EQ(c.Call("GET", "/", "", {"Range: bytes=-4"}).body, full.body.substr(full.body.size() - 4));
  // A start past the end gives 416, also when the number does not fit in 64 bits. An end or a
  // suffix length that is too large is cut to the file instead, so the whole page comes back with
  // 206. The start 18446744073709551615 is the largest 64-bit value, where adding one would wrap
  // to 0. A range that is reversed or not a number gives 416 too.
  struct RangeCase {
    const char* range;
    long status;
    std::string body;
  } ranges[] = {
      {"bytes=999999-", 416, ""},
      {"bytes=99999999999999999999-", 416, ""},                  // past 64 bits
      {"bytes=0-99999999999999999999", 206, full.body},
      {"bytes=-99999999999999999999", 206, full.body},
      {"bytes=18446744073709551615-18446744073709551616", 416, ""},
      {"bytes=5-2", 416, ""},
      {"bytes=x-", 416, ""},
  };
  for (const auto& k : ranges) {
    auto r = c.Call("GET", "/", "", {std::string("Range: ") + k.range});
    EXPECT_EQ(r.status, k.status) << k.range;
    if (k.status == 206) {
      EXPECT_EQ(r.body, k.body) << k.range;
    }
  }

  EXPECT_EQ(c.Call("GET", "/", "", {"If-None-Match: " + full.headers["etag"]}).status, 304);
  EXPECT_EQ(c.Call("GET", "/", "", {"If-Modified-Since: " + full.headers["last-modified"]}).status, 304);
  EXPECT_EQ(c.Call("GET", "/", "", {"If-None-Match: \"other\""}).status, 200);

  dir_.Write("static/docs/a.txt", "a");
  dir_.Write("static/docs/b.css", "b{}");
  // A folder asked for without its slash is redirected, because relative links such as a.txt in
  // the listing would otherwise resolve against the parent.
  EXPECT_EQ(c.Call("GET", "/docs").headers["location"], "/docs/");
  auto listing = c.Call("GET", "/docs/");
  EXPECT_NE(listing.body.find("<a href=\"a.txt\">a.txt</a>"), std::string::npos);
  auto css = c.Call("GET", "/docs/b.css");
  EXPECT_EQ(css.body, "b{}");
  EXPECT_EQ(css.headers["content-type"], "text/css");

  // A redirect's Location is percent-encoded.
  dir_.Write("static/a b/\xc3\xa9t\xc3\xa9/x.txt", "x");
  EXPECT_EQ(c.Call("GET", "/a%20b").headers["location"], "/a%20b/");
  EXPECT_EQ(c.Call("GET", "/a%20b/%C3%A9t%C3%A9").headers["location"], "/a%20b/%C3%A9t%C3%A9/");
  // The path is decoded and then encoded again, so %25 becomes a percent sign and must come out as
  // %25, not bare. No folder of that name exists: the redirect depends on the trailing index.html
  // alone.
  EXPECT_EQ(c.Call("GET", "/a%20b/%25/index.html").headers["location"], "/a%20b/%25/");
}

// Whatever its encoding, no path names something outside static/: not listed, not served,
// not redirected to, and no request text becomes a header.
TEST_F(TransparentStaticTest, NoPathLeavesTheStaticFolder) {
  // Both files sit in the working folder, one level above static/, where a single ".." that got
  // through would reach them.
  dir_.Write("secret.txt", "TOP SECRET");
  dir_.Write("conf/app.conf", "httpport = 1\n");
  dir_.Write("static/docs/a.txt", "a");
  HttpClient c(Base());
  ASSERT_EQ(c.Call("GET", "/").status, 200);  // the entry page copied
  struct Case {
    const char* path;
    long status;  // 0: any answer that leaks nothing
  } cases[] = {
      {"/..%00/", 400},
      {"/%00../secret.txt", 400},
      {"/docs/..%00/", 400},
      {"/%00", 400},
      {"/a%01b", 400},
      {"/x%0d%0aSet-Cookie:%20vireon_uid=S;%20Path=/%0d%0aX:/index.html", 400},
      {"/x%0aLocation:%20http://evil.test/", 400},
      {"/../secret.txt", 400},
      {"/%2e%2e/secret.txt", 400},
      {"/%2E%2E%2Fsecret.txt", 400},
      {"/..%2fsecret.txt", 400},
      {"/..%5csecret.txt", 400},  // a backslash
      {"/..\\secret.txt", 400},
      {"/docs/%2e%2e/%2e%2e/secret.txt", 400},
      {"/%252e%252e/secret.txt", 0},  // decoded once: a name, not ".."
      {"/%252e%252e%252fsecret.txt", 0},
      {"/%c0%ae%c0%ae/secret.txt", 0},  // overlong UTF-8 dots: a name as well
      {"/%c0%ae%c0%ae%c0%afsecret.txt", 0},
      {"/docs/%2e/", 200},
      {"/docs/", 200},
  };
  for (const auto& k : cases) {
    auto r = c.Call("GET", k.path);
    if (k.status != 0) {
      EXPECT_EQ(r.status, k.status) << k.path;
    }
    EXPECT_EQ(r.body.find("TOP SECRET"), std::string::npos) << k.path;
    EXPECT_EQ(r.body.find("conf/"), std::string::npos) << k.path;
    EXPECT_EQ(r.body.find("secret.txt\">"), std::string::npos) << k.path;
    EXPECT_EQ(r.body.find("static/"), std::string::npos) << k.path;  // a listing of the working folder
    EXPECT_FALSE(r.headers.contains("set-cookie")) << k.path;
    // A missing header reads as an empty string here, so answers without a redirect pass the two
    // checks below.
    const std::string& location = r.headers["location"];
    // The cast matters where char is signed: a byte above 0x7f would be negative and count as a
    // control character. Carriage return and line feed, which could start a new header, are below
    // 0x20.
    EXPECT_TRUE(std::none_of(location.begin(), location.end(),
                             [](char ch) { return static_cast<unsigned char>(ch) < 0x20; }))
        << k.path;
    EXPECT_EQ(location.find(".."), std::string::npos) << k.path;
  }
  // Shows that listings still work, so the checks above did not pass merely because nothing is
  // listed.
  EXPECT_NE(c.Call("GET", "/docs/").body.find("a.txt"), std::string::npos);
}

TEST_F(TransparentStaticTest, AnEmbeddedFolderIsNeverWrittenAsAFile) {
  HttpClient c(Base());
  EXPECT_EQ(c.Call("GET", "/config").status, 200);  // the entry page
  // A regular file of this name would block the folder that static/config/config.js needs.
  EXPECT_FALSE(std::filesystem::is_regular_file(dir_.File("static/config")));
}

// The entry page that executables wrote before they listed their copies.
constexpr const char* kPlaceholder = R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <title>Vireon</title>
  <script src="config/config.js"></script>
</head>
<body>
  <h1>Vireon</h1>
  <p>The workflow server is running. The API answers under <code>/v1</code>.</p>
</body>
</html>
)";

// An upgrade: copies that an earlier executable wrote are replaced by this one's files; a copy
// changed by hand, or one that no list names, stays.
TEST_F(TransparentStaticTest, CopiesOfAnEarlierExecutableAreReplaced) {
  HttpClient c(Base());
  const std::string current = c.Call("GET", "/").body;
  ASSERT_NE(current.find("<title>Vireon</title>"), std::string::npos);
  const std::string list = testing::ReadFile(dir_.File("static/.written-digests"));
  // A line of the list is the digest of the content as written, a space, the path and a newline.
  EXPECT_NE(list.find(utils::Sha256Hex(current) + " static/index.html\n"), std::string::npos) << list;

  // A copy is replaced when its own digest equals the listed one. "<p>old editor</p>" matches its
  // line and goes; "<p>mine</p>" beside that same line differs, so it was edited and stays. The
  // placeholder is recognised without a line.
  struct Case {
    const char* name;
    std::string on_disk;
    std::string listed;  // the digest the list records; empty: no line
    bool replaced;
  } cases[] = {
      {"written by an earlier executable", "<p>old editor</p>", utils::Sha256Hex("<p>old editor</p>"), true},
      {"changed by hand", "<p>mine</p>", utils::Sha256Hex("<p>old editor</p>"), false},
      {"not listed", "<p>mine</p>", "", false},
      {"the placeholder of executables before the list", kPlaceholder, "", true},
  };
  for (const auto& k : cases) {
    dir_.Write("static/index.html", k.on_disk);
    dir_.Write("static/.written-digests", k.listed.empty() ? "" : k.listed + " static/index.html\n");
    // The server keeps running while the files change under it, so the comparison has to happen on
    // a request and not only at start. An editor route serves the same entry page as "/".
    EXPECT_EQ(c.Call("GET", "/some/route").body, k.replaced ? current : k.on_disk) << k.name;
    EXPECT_EQ(testing::ReadFile(dir_.File("static/index.html")), k.replaced ? current : k.on_disk) << k.name;
    if (k.replaced) {
      // The new digest takes the place of the old one, so that the next executable can recognise
      // this copy in turn.
      EXPECT_EQ(testing::ReadFile(dir_.File("static/.written-digests")),
                utils::Sha256Hex(current) + " static/index.html\n")
          << k.name;
    }
  }
}

}  // namespace
}  // namespace vireon::http
