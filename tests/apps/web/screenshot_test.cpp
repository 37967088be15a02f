/*
 * Tests how page titles become file names, then runs the "webpage-screenshot" node with a real
 * browser against a fake web server. The fixture fixes the process clock, since file names depend
 * on it, and shortens the browser limit. Shoot builds and runs one node, and the tests read the
 * picture back from Redis under the path that the node returned. After each fixture test no
 * browser profile of this process may be left in the temporary directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "apps/logic/node_fixture.h"
#include "apps/web/png_size.h"
#include "apps/web/web.h"
#include "testing/fake_clock.h"
#include "testing/fake_http.h"
#include "utils/files.h"
#include "utils/queue.h"
#include "utils/timefmt.h"

namespace vireon::apps::testing {
namespace {

using vireon::testing::FakeHttpServer;
using vireon::testing::HttpRequest;
using vireon::testing::HttpResponse;

Constructor ScreenshotRow() { return RowOf(web::WebApps(), "webpage-screenshot"); }

// Profiles of browsers this process started and has not cleaned up.
int LeftProfiles() {
  int n = 0;
  // The closing dash keeps process 12 from counting the profiles of process 123.
  const std::string prefix = "vireon-chromium-" + std::to_string(::getpid()) + "-";
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    n += e.path().filename().string().starts_with(prefix);
  }
  return n;
}

TEST(ScreenshotNameTest, TitlesBecomeSafeFileNames) {
  // Separators and control characters become underscores and leading dots are dropped, so "..."
  // leaves nothing. The last two cases show a limit of 100 bytes that never splits a character: 99
  // + 2 bytes is too long and the two-byte letter goes whole, while 98 + 2 fits exactly and only
  // the "z" is cut.
  const std::pair<std::string, std::string> cases[] = {
      {"Example", "Example"},
      {"a/b\\c\td\x7f", "a_b_c_d_"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"...", ""},
      {std::string(99, 'x') + "\xC3\xA9", std::string(99, 'x')},
      {std::string(98, 'x') + "\xC3\xA9z", std::string(98, 'x') + "\xC3\xA9"},
  };
  for (const auto& [title, want] : cases) EXPECT_EQ(web::TitleFileName(title), want) << title;
}

TEST(ScreenshotParamsTest, ExactlyTwoParameters) {
  EXPECT_EQ(BuildError(ScreenshotRow(), Describe("webpage-screenshot", {{"url", "http://x"}})),
            "invalid parameter, emulate/url is required");
  // Only the presence of the two parameters is checked when the node is built: numbers in place of
  // texts still pass.
  EXPECT_EQ(
      BuildError(ScreenshotRow(), Describe("webpage-screenshot", {{"url", 1}, {"emulate", 2}})),
      "");
}

class ScreenshotTest : public StoreTest {
 protected:
  void SetUp() override {
    // This stands in for the base SetUp, which is not called. The tests below need the Redis side
    // of the store to read the pictures back.
    OpenStore(true);
    utils::SetProcessTimeSource(&time_);
    web::Limits().browser_ms = 30000;
  }
  void TearDown() override {
    web::Limits().browser_ms = 90000;
    // The process-wide pointer refers to a member of this fixture, so it has to be cleared before
    // the fixture is destroyed.
    utils::SetProcessTimeSource(nullptr);
    StoreTest::TearDown();
    EXPECT_EQ(LeftProfiles(), 0) << "every browser profile is removed";
  }
  base::RunResult Shoot(const std::string& url, const std::string& emulate = "") {
    auto node =
        Build(ScreenshotRow(), Describe("webpage-screenshot", {{"emulate", emulate}, {"url", url}}),
              "shot-1");
    // A node that could not be built gives a default result, so a caller has to look at the error
    // or output it expects. The id "shot-1" given to Build is the one the tests pass to
    // GetFileFromRedis.
    return node ? node->Run() : base::RunResult{};
  }
  std::string Folder() const { return utils::GetCurrentAbPathByExecutable() + "/files/"; }

  vireon::testing::FakeTimeSource time_{std::chrono::system_clock::from_time_t(1767225600)};
  FakeHttpServer server_{[](const HttpRequest& r) {
    if (r.path == "/titled") {
      return HttpResponse{200, {{"Content-Type", "text/html"}},
                          "<html><head><title>Example</title></head><body><p>hello</p></body></html>"};
    }
    if (r.path == "/tall") {
      return HttpResponse{200, {{"Content-Type", "text/html"}},
                          "<html><body style='margin:0'><div style='height:5000px;background:#08f'></div></body></html>"};
    }
    return HttpResponse{404, {}, ""};
  }};
};

TEST_F(ScreenshotTest, ATitledPageIsNamedAfterItsTitleWhateverTheEmulation) {
  auto r = Shoot(server_.Url("/titled"), "iPhone X");
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  // Only the digits of the formatted time go into the name. Taking them from the same clock and
  // formatter keeps the test independent of the local time zone.
  std::string stamp;
  for (char c : utils::FormatLocalTime(time_.Now())) {
    if (std::isdigit(static_cast<unsigned char>(c))) stamp.push_back(c);
  }
  const std::string path = Folder() + "Example-" + stamp + ".png";
  EXPECT_EQ(r.output, path);
  EXPECT_TRUE(std::filesystem::is_directory(Folder()));
  EXPECT_FALSE(std::filesystem::exists(path)) << "the picture lives in Redis only";
  auto png = utils::GetFileFromRedis("shot-1", path);
  ASSERT_TRUE(png.ok()) << png.status().message();
  // The width stays 1024 although "iPhone X" was asked for.
  EXPECT_EQ(PngSize(*png).first, 1024u) << "emulate changes nothing";
}

TEST_F(ScreenshotTest, ATallPageIsCapturedWhole) {
  auto r = Shoot(server_.Url("/tall"));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  const std::string name = r.output.get<std::string>().substr(Folder().size());
  // Without a title the name is the fake clock's Unix seconds, a dash and five letters or digits.
  // Those five are not predictable, so the test matches a pattern and takes the real path from the
  // output.
  EXPECT_TRUE(std::regex_match(name, std::regex("1767225600-[0-9A-Za-z]{5}\\.png"))) << name;
  auto png = utils::GetFileFromRedis("shot-1", r.output.get<std::string>());
  ASSERT_TRUE(png.ok()) << png.status().message();
  // The page has no margin and one block 5000 pixels high, so the picture must be exactly that
  // high and not cut at the window's edge.
  EXPECT_EQ(PngSize(*png), std::make_pair(1024u, 5000u));
}

TEST_F(ScreenshotTest, AnUnreachablePageIsTheLoadError) {
  auto r = Shoot("http://127.0.0.1:" + std::to_string(vireon::testing::ClosedLoopbackPort()) + "/");
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.error.message(), "page load error net::ERR_CONNECTION_REFUSED");
  EXPECT_TRUE(r.output.is_null());
}

TEST_F(ScreenshotTest, RefusedBeforeAnyBrowserStarts) {
  EXPECT_EQ(Shoot("file:///etc/passwd").error.message(), "unsupported protocol scheme \"file\"");
  // The setting is shared by the whole process and has to be put back below, or later tests could
  // not start a browser.
  env::RunTimeCmdFlag.ChromiumPath = "/nonexistent/chromium";
  EXPECT_NE(Shoot(server_.Url("/titled")).error.message().find("cannot start /nonexistent/chromium"),
            std::string::npos);
  env::RunTimeCmdFlag.ChromiumPath = "chromium";
}

// Keeps the plain StoreTest set-up, in contrast to ScreenshotTest, which opens the store itself.
class ScreenshotWithoutRedisTest : public StoreTest {};

TEST_F(ScreenshotWithoutRedisTest, FailsAtOnce) {
  auto node = Build(ScreenshotRow(), Describe("webpage-screenshot",
                                              {{"emulate", ""}, {"url", "http://127.0.0.1:1/"}}));
  // The address has nothing to offer, yet the error is about Redis and not about loading the page:
  // the check comes before the page is visited.
  EXPECT_EQ(node->Run().error.message(), "webpage-screenshot needs Redis: the picture is stored only there");
}

}  // namespace
}  // namespace vireon::apps::testing
