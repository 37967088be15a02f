// Workflows through the executor with the real web nodes, on every side of the engine.

#include <gtest/gtest.h>

#include "apps/web/web.h"
#include "engine/engine_fixture.h"
#include "engine/factory.h"
#include "testing/fake_http.h"
#include "testing/temp_dir.h"
#include "utils/queue.h"

namespace vireon::engine::testing {
namespace {

using base::Json;
using vireon::testing::FakeHttpServer;
using vireon::testing::HttpRequest;
using vireon::testing::HttpResponse;

// A later node of the run reading a picture a node stored, by the name it output.
class FileReader : public base::IApp {
 public:
  // The file parameter is read once, when the node is built from its resolved parameters, so it
  // already holds the name the earlier node output and not the template. It is empty when the
  // parameter is absent.
  FileReader(const base::AppData* d, base::BaseApp b) : IApp(std::move(b)), path_(Params(d).value("file", "")) {}
  base::RunResult Run() override {
    // The picture is looked up by this run's uid together with the name, so the reader must belong
    // to the same run as the node that stored it. A failed lookup becomes the node's error.
    auto bytes = utils::GetFileFromRedis(base_.ExecutionUid, path_);
    if (!bytes.ok()) return {true, Json(), bytes.status()};
    // A PNG file starts with the byte 0x89 and the letters PNG, so this tells a real picture from
    // other stored bytes without decoding it.
    return {true, Json{{"size", bytes->size()}, {"png", bytes->starts_with("\x89PNG")}}, {}};
  }

 private:
  std::string path_;
};

Result<std::unique_ptr<base::IApp>> NewFileReader(const base::AppData* d, base::BaseApp b) {
  return std::unique_ptr<base::IApp>(std::make_unique<FileReader>(d, std::move(b)));
}

// Runs small graphs whose middle nodes are the real ones, with a local HTTP server as the web they
// talk to. A test may put another override over "do-nothing" when its last node has to read a
// file.
class WebWorkflowTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    nodes_.reset();  // the real nodes, with stand-ins only for the start and the end
    guards_.push_back(OverrideConstructor("start-trigger", &NewTestNode));
    guards_.push_back(OverrideConstructor("do-nothing", &NewTestNode));
  }
  void TearDown() override {
    // The overrides are dropped before the base fixture goes, so none of them outlasts the test.
    guards_.clear();
    EngineTest::TearDown();
  }

  std::vector<std::unique_ptr<ConstructorOverride>> guards_;
  // "/api" answers with 201 and JSON, so the branch test depends on the real status and not on a
  // usual 200. Any other path gets an HTML page with two h2 headings.
  FakeHttpServer server_{[](const HttpRequest& r) {
    if (r.path == "/api") return HttpResponse{201, {{"Content-Type", "application/json"}}, R"({"id":9})"};
    return HttpResponse{200, {{"Content-Type", "text/html"}},
                        "<html><head><title>Rows</title></head><body><h2>a</h2><h2>b</h2></body></html>"};
  }};
};

// The graph is start, api, if, and then T or F. The request's status decides the branch, which
// ties the output of one real node to the condition of another.
TEST_P(WebWorkflowTest, ABranchOnTheStatusOfARequest) {
  // value1 is a template that is filled in from the request's output; with the server's 201 the
  // comparison becomes 201 = 201 and the true branch is taken.
  Json when = Json::array({{{"type", "Number"}, {"value1", "{{api.output.0.code}}"},
                            {"operation", "number_equal"}, {"value2", "201"}}});
  std::string uid = Start(Graph({Node("start", "start-trigger", {"api"}),
                                 Node("api", "api-request", {"if"},
                                      {{"url", server_.Url("/api")}, {"method", "post"}, {"body", "{}"}}),
                                 Node("if", "IF", {"T", "F"},
                                      {{"condition_list", when}, {"relation", "and"}, {"true", "T"}, {"false", "F"}}),
                                 Node("T", "do-nothing"), Node("F", "do-nothing")}));
  Drain();
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "done") << out.error;
  // Stops here if the request node left no result, because the next line indexes into its output.
  ASSERT_TRUE(out.nodes.count("api"));
  EXPECT_EQ(out.nodes["api"].output[0]["body"], Json({{"id", 9}}));
  EXPECT_EQ(out.nodes["T"].status, "done") << "the 201 branch ran";
  // Only "done" is ruled out, so the test does not depend on how a branch that was not taken is
  // recorded.
  EXPECT_NE(out.nodes["F"].status, "done") << out.nodes["F"].status;
  // The parameter says "post" in lower case; the server must still see the method in capitals.
  EXPECT_EQ(server_.requests().at(0).method, "POST");
}

TEST_P(WebWorkflowTest, APageAsRows) {
  // The css part picks the h2 elements, one row for each, and string(.) takes the text, so
  // headings a and b become two rows. The raw string needs its J delimiter because string(.) is
  // followed by a quote, which would end a plain one.
  std::string uid = Start(Graph({Node("start", "start-trigger", {"html"}),
                                 Node("html", "html-extract", {},
                                      {{"url", server_.Url("/page")},
                                       {"type", "html"},
                                       {"extract", R"J({"h":{"css":"h2","value":"string(.)"}})J"}})}));
  Drain();
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "done") << out.error;
  // The rows come as one array inside the first output item, not as one item per row.
  EXPECT_EQ(out.nodes["html"].output[0], Json::parse(R"([{"h":"a"},{"h":"b"}])"));
}

TEST_P(WebWorkflowTest, AScreenshotReadByALaterNode) {
  // Takes over the "do-nothing" template from the node SetUp installed, so the graph's last node
  // reads the stored file.
  guards_.push_back(OverrideConstructor("do-nothing", &NewFileReader));
  std::string uid = Start(Graph({Node("start", "start-trigger", {"shot"}),
                                 Node("shot", "webpage-screenshot", {"read"},
                                      {{"emulate", ""}, {"url", server_.Url("/page")}}),
                                 Node("read", "do-nothing", {}, {{"file", "{{shot.output.0}}"}})}));
  Drain();
  Outcome out = Result(uid);
  // Without Redis there is nowhere to keep the picture, so the expected result is the node's
  // error. The checks on the reader do not apply then.
  if (!GetParam().redis) {
    EXPECT_NE(out.nodes["shot"].error.find("webpage-screenshot needs Redis: the picture is stored only there"),
              std::string::npos)
        << out.nodes["shot"].error;
    return;
  }
  EXPECT_EQ(out.status, "done") << out.nodes["shot"].error << out.nodes["read"].error;
  EXPECT_EQ(out.nodes["read"].output[0]["png"], true);
  // A lower bound only, since the exact size depends on how the page is drawn.
  EXPECT_GT(out.nodes["read"].output[0]["size"].get<int64_t>(), 100);
}

TEST_P(WebWorkflowTest, AChartReadByALaterNode) {
  vireon::testing::TempDir work, files;
  // The chart folders are a setting outside the fixture. They are put back right after the drain,
  // before a check can return early and before the temporary folders are removed.
  apps::web::SetChartFolders({work.path(), files.path()});
  guards_.push_back(OverrideConstructor("do-nothing", &NewFileReader));
  const std::string option = R"({"xAxis":{"data":["a","b"]},"yAxis":{},"series":[{"type":"line","data":[1,2]}]})";
  std::string uid = Start(Graph({Node("start", "start-trigger", {"chart"}),
                                 Node("chart", "json-to-echarts", {"read"}, {{"json", option}, {"format", "png"}}),
                                 Node("read", "do-nothing", {}, {{"file", "{{chart.output.0.FilePath}}"}})}));
  Drain();
  apps::web::SetChartFolders({});
  Outcome out = Result(uid);
  if (!GetParam().redis) {
    EXPECT_NE(out.nodes["chart"].error.find("json-to-echarts needs Redis: the chart is stored only there"),
              std::string::npos)
        << out.nodes["chart"].error;
    // Even when storing fails, the node still outputs the format along with its error.
    EXPECT_EQ(out.nodes["chart"].output[0]["FileFormat"], "png");
    return;
  }
  EXPECT_EQ(out.status, "done") << out.nodes["chart"].error << out.nodes["read"].error;
  EXPECT_EQ(out.nodes["chart"].output[0]["FileRedisKey"], "json_to_echarts#7");
  EXPECT_EQ(out.nodes["read"].output[0]["png"], true);
  EXPECT_GT(out.nodes["read"].output[0]["size"].get<int64_t>(), 100);
}

// Runs the tests above on the engine's sides; GetParam().redis tells a test which kind it is on.
VIREON_ENGINE_SIDES(WebWorkflowTest);

}  // namespace
}  // namespace vireon::engine::testing
