/*
 * Runs the "json-to-echarts" node, which has a Python script draw a chart file and then keeps the
 * chart in Redis. The fixture points the node at two temporary folders, one for the script and one
 * for the data and chart files, and checks after each test that no file is left in the second.
 * Some tests use the project's own script; others put a small script in its place first, to
 * control what it prints, how it exits or how long it takes. The folders and the time limit are
 * settings of the whole process, so TearDown restores them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

#include "apps/logic/node_fixture.h"
#include "apps/web/png_size.h"
#include "apps/web/web.h"
#include "testing/eventually.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "utils/crypto.h"
#include "utils/embedded.h"
#include "utils/queue.h"

namespace vireon::apps::testing {
namespace {

using vireon::testing::Eventually;
using vireon::testing::ProcessGone;
using vireon::testing::ReadFile;
using vireon::testing::TempDir;

Constructor ChartRow() { return RowOf(web::WebApps(), "json-to-echarts"); }

constexpr const char* kBarChart =
    R"({"width":640,"height":480,"xAxis":{"type":"category","data":["a","b","c"]},)"
    R"("yAxis":{"type":"value"},"series":[{"type":"bar","data":[1,3,2]}]})";

// The error code makes a missing folder give an empty list instead of an exception. Names are
// sorted because directory order is not defined.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) {
    names.push_back(e.path().lexically_relative(folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What a failed run outputs: the format is echoed, while path and key stay empty.
Json EmptyOutput(const std::string& format) {
  return {{"FilePath", ""}, {"FileFormat", format}, {"FileRedisKey", ""}};
}

class ChartTest : public StoreTest {
 protected:
  void SetUp() override {
    // Opens the store itself in place of the base SetUp, as these tests need Redis.
    // ChartWithoutRedisTest keeps the base SetUp and has none.
    OpenStore(true);
    web::SetChartFolders({work_.path(), files_.path()});
  }
  void TearDown() override {
    web::SetChartFolders({});
    // One test lowers the limit to 3000 ms, which would otherwise carry over to the tests that
    // follow.
    web::Limits().chart_ms = 30000;
    // Nothing of any run stays: the data file and the chart go, only the folder remains.
    auto left = Entries(files_.path());
    // The folder is empty when a format was refused up front; otherwise the node has made "files"
    // and nothing may remain inside it.
    EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"files"})
        << ::testing::PrintToString(left);
    StoreTest::TearDown();
  }
  base::RunResult Chart(const std::string& json, const std::string& format,
                        const std::string& uid = "chart-1") {
    auto node =
        Build(ChartRow(), Describe("json-to-echarts", {{"json", json}, {"format", format}}), uid);
    return node ? node->Run() : base::RunResult{};
  }
  // A chart script of the test's own in the working folder; the node leaves it as it is.
  void Script(const std::string& python) { work_.Write("json_to_echarts.py", python); }

  TempDir work_;
  TempDir files_;
};

TEST_F(ChartTest, EachFormatFromTheProjectsScript) {
  struct Case {
    std::string format;
    std::function<void(const std::string&)> check;
  };
  const Case cases[] = {
      {"svg",
       [](const std::string& b) {
         EXPECT_TRUE(b.starts_with("<svg ")) << b.substr(0, 80);
         EXPECT_NE(b.find("width=\"640\" height=\"480\""), std::string::npos);
       }},
      {"png", [](const std::string& b) { EXPECT_EQ(PngSize(b), std::make_pair(640u, 480u)); }},
      {"pdf", [](const std::string& b) { EXPECT_TRUE(b.starts_with("%PDF")) << b.substr(0, 8); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    auto r = Chart(kBarChart, c.format);
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_TRUE(r.finished);
    const std::string path = r.output.value("FilePath", "");
    // The name is 36 hex digits and hyphens, the length of a UUID in text form, followed by the
    // format as its extension.
    EXPECT_TRUE(
        std::regex_match(path, std::regex(files_.path() + "/files/[0-9a-f-]{36}\\." + c.format)))
        << path;
    EXPECT_EQ(r.output["FileFormat"], c.format);
    EXPECT_EQ(r.output["FileRedisKey"], "json_to_echarts#7");
    EXPECT_FALSE(std::filesystem::exists(path)) << "the chart lives in Redis only";
    // The chart is stored under the run's uid and its path, so "chart-1" must match the default
    // uid of Chart.
    auto bytes = utils::GetFileFromRedis("chart-1", path);
    ASSERT_TRUE(bytes.ok()) << bytes.status().message();
    c.check(*bytes);
    auto h = pool_->Borrow();
    auto latest = h.Command({"GET", "json_to_echarts#7"});
    ASSERT_TRUE(latest.ok());
    // The second key holds the chart as Base64 text, while the per-run copy is read back as raw
    // bytes. All three formats write this same key, so each run has to replace the chart before
    // it.
    EXPECT_EQ(latest->str, utils::Base64Encode(*bytes));
    // Redis answers -1 for a key without expiry and -2 for a key that does not exist.
    EXPECT_EQ(h.Command({"TTL", "json_to_echarts#7"})->integer, -1) << "kept without expiry";
  }
  struct stat st {};
  ASSERT_EQ(::stat((files_.path() + "/files").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The project's script and renderer were written where the script runs.
  for (const char* name : {"json_to_echarts.py", "json_to_echarts.js"}) {
    EXPECT_EQ(ReadFile(work_.File(name)), *utils::FindEmbedded(std::string("chart/") + name))
        << name;
  }
  // "gif" consists of letters only and so gets past the character check; it is refused later as
  // unsupported.
  EXPECT_EQ(Chart(kBarChart, "gif").error.message(),
            "unsupported chart format \"gif\": svg, png or pdf");
  EXPECT_EQ(Chart("[1]", "svg").error.message(),
            "the chart data must be a JSON object (an ECharts option)");
}

TEST_F(ChartTest, TheScriptsAnswerDecides) {
  // Only the exact answer "ok" with exit status 0 is a success. "ok" plus a line break already
  // fails, and what was printed becomes the error message. On a failing exit the error text of the
  // script is used, or the exit status if there is none. The last case relies on this to bring the
  // file mode and contents back to the test.
  const struct {
    std::string name, python, format, error;
  } cases[] = {
      {"a line break after ok", "import sys; sys.stdout.write('ok\\n')", "png", "ok\n"},
      {"a failing exit",
       "import sys; sys.stdout.write('ok'); sys.stderr.write('bad data'); sys.exit(1)", "png",
       "bad data"},
      {"a silent failing exit", "import sys; sys.exit(3)", "png", "exit status 3"},
      // The arguments: the chart path, then the data file (0600, holding the chart data).
      {"the data file",
       "import os, sys\nsys.stdout.write('%o %s' % (os.stat(sys.argv[2]).st_mode & 0o777, "
       "open(sys.argv[2]).read()))",
       "svg", "600 {\"a\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.python);
    auto r = Chart(R"({"a":1})", c.format);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.error.message(), c.error);
    EXPECT_EQ(r.output, EmptyOutput(c.format));
    EXPECT_EQ(ReadFile(work_.File("json_to_echarts.py")), c.python)
        << "a script in place is never overwritten";
  }
  // An empty format names a chart file ending in a dot.
  Script("import sys; sys.stdout.write(sys.argv[1])");
  // The empty format passes the character check. The script prints its first argument, which is
  // not "ok", so the chart path comes back as the error message.
  auto r = Chart("{}", "");
  EXPECT_TRUE(
      std::regex_match(r.error.message(), std::regex(files_.path() + "/files/[0-9a-f-]{36}\\.")))
      << r.error.message();
}

TEST_F(ChartTest, AScriptPastTheLimitIsKilledWithItsGroup) {
  TempDir side;
  // The script starts a child that becomes sleep and stays in the same process group, then records
  // both process ids. The ids go to a separate folder, because a file left in files_ would fail
  // the check in TearDown.
  Script(
      "import os, time\n"
      "child = os.fork()\n"
      "if child == 0: os.execvp('sleep', ['sleep', '30'])\n"
      "open('" +
      side.File("pids") +
      "', 'w').write('%d %d' % (os.getpid(), child))\n"
      "time.sleep(30)\n");
  // Room for the interpreter to start on a busy machine (no module beyond os and time).
  web::Limits().chart_ms = 3000;
  auto r = Chart("{}", "png");
  EXPECT_EQ(r.error.message(), "execute command timeout");
  EXPECT_EQ(r.output, EmptyOutput("png"));
  std::istringstream pids(ReadFile(side.File("pids")));
  pid_t script = 0, child = 0;
  pids >> script >> child;
  // Unread ids stay 0. This stops the test if the script was killed before it could write them, as
  // the check below would then prove nothing.
  ASSERT_GT(script, 0);
  ASSERT_GT(child, 0);
  // The processes may vanish a moment after Run returns, hence the wait instead of a single look.
  EXPECT_TRUE(Eventually([&] { return ProcessGone(script) && ProcessGone(child); }));
}

TEST_F(ChartTest, AFormatOtherThanLettersAndDigitsIsRefusedBeforeAnythingIsWritten) {
  // "../x" and "png/" would change the folder the chart goes to, since the format becomes the
  // file's extension. The last one ends in a UTF-8 letter outside ASCII, which does not count as a
  // letter here.
  for (const char* format : {"../x", "a.b", "p n", "png/", "pn\xC3\xA9"}) {
    auto r = Chart("{}", format);
    EXPECT_EQ(r.error.message(),
              "format \"" + std::string(format) + "\" may hold only letters and digits");
    EXPECT_EQ(r.output, EmptyOutput(format));
  }
  EXPECT_TRUE(Entries(files_.path()).empty());
  // The script's folder is empty too, so the format is checked even before the script is put in
  // place.
  EXPECT_TRUE(Entries(work_.path()).empty());
}

class ChartWithoutRedisTest : public StoreTest {};

TEST_F(ChartWithoutRedisTest, FailsAtOnce) {
  // The number 1 is no chart object, yet the error speaks of Redis, so that check comes before the
  // one on the data.
  auto node = Build(ChartRow(), Describe("json-to-echarts", {{"json", 1}, {"format", "png"}}));
  auto r = node->Run();
  EXPECT_EQ(r.error.message(), "json-to-echarts needs Redis: the chart is stored only there");
  EXPECT_EQ(r.output, EmptyOutput("png"));
  // The node does all its work in Run; resuming it gives a result that is not finished.
  EXPECT_FALSE(node->Resume(Json()).finished);
}

}  // namespace
}  // namespace vireon::apps::testing
