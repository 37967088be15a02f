// Go plug-ins through the running executable: the environment test sets "goPlugin"; a saved
// workflow's plug-in answers its published endpoint, and after a restart the first call
// answers too, starting the executable built before.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "cmd/server_process.h"
#include "testing/http_client.h"
#include "utils/crypto.h"
#include "utils/json.h"

namespace vireon::cmd {
namespace {

using json::Json;

// Builds a one-function Go plug-in into a workflow and follows it through a debug run, a published
// call and a server restart. Run answers "ready" without arguments and otherwise joins them, so
// the two answers tell the debug call from the workflow call. The test depends on its order: the
// workflow id from the create answer leads to the built library, and the library's write time,
// taken before the restart, is compared after it.
const std::string kPlugin =
    "package main\n\nimport \"strings\"\n\nfunc Run(args []string) (string, error) {\n"
    "\tif len(args) == 0 {\n\t\treturn \"ready\", nil\n\t}\n\treturn \"plugged:\" + strings.Join(args, \",\"), nil\n}\n";

// A body that is not JSON or has no "response" gives a null value, so a broken answer shows up as
// a mismatch in the comparison that follows.
Json Response(const testing::HttpReply& r) {
  auto j = json::Parse(r.body);
  if (!j.ok() || !j->contains("response")) return Json();
  return (*j)["response"];
}

TEST(GoPlugins, TestedSavedCalledAndCalledAgainAfterARestart) {
  auto server = std::make_unique<ServerProcess>(ServerProcess::Options{.conf = "ConsumerStartDelayMs = 0\n"});
  ASSERT_TRUE(server->started()) << server->Output();
  std::string alice = server->SignIn("alice");
  auto post = [&](const std::string& path, const std::string& body) {
    testing::HttpClient client(server->Base());
    return client.Call("POST", path, body, {alice});
  };

  EXPECT_EQ(Response(post("/v1/user/info", ""))["goPlugin"], false);
  Json debug = Json{{"workflowId", 1}, {"nodeId", "plug"}, {"code", kPlugin}};
  // No params are sent, so Run sees an empty args and takes its "ready" branch.
  EXPECT_EQ(Response(post("/v1/workflow/debug_go_plugin", debug.dump())), (Json{{"output", "ready"}}));
  EXPECT_EQ(Response(post("/v1/user/info", ""))["goPlugin"], true);

  Json api = {{"method", "POST"}, {"module", "m"}, {"function", "plug"}, {"login_verification", "None"},
              {"header_token", ""}, {"header_user", ""}, {"header_password", ""}, {"whitelist_ips", ""},
              {"debug_data", "{}"}};
  // The nodes run api, plug, out. The params a and b reach Run as args and come back as
  // "plugged:a,b", which out picks up through {{plug.output.0}}.
  const std::string body = R"({"name":"plug","desc":"d","engine":"standard","apps":[)" +
                           Node("api", "sync-api", "plug", api.dump()) + "," +
                           Node("plug", "go-plugin", "out", Json{{"code", kPlugin}, {"params", {"a", "b"}}}.dump()) +
                           "," + Node("out", "workflow-output", "", R"({"workflow_output":"{\"r\":\"{{plug.output.0}}\"}"})") +
                           "]}";
  Json created = Response(post("/v1/workflow/create", body));
  const int64_t id = created.value("id", int64_t{0});
  ASSERT_GT(id, 0) << created.dump();
  post("/v1/workflow/enabled", R"({"id":)" + std::to_string(id) + R"(,"enabled":true})");
  const std::string want = R"({"r":"plugged:a,b"})";
  EXPECT_EQ(testing::HttpClient(server->Base()).Call("POST", "/v1/api/alice/m/plug", "{}").body, want);

  // The library's path is made of the workflow id, the node id and the MD5 of the source.
  const std::string library =
      server->dir().File("plugins/alice/" + std::to_string(id) + "/plug/" + utils::MD5(kPlugin) + ".so");
  ASSERT_TRUE(std::filesystem::exists(library));
  const auto built_at = std::filesystem::last_write_time(library);

  // A new process knows no plug-in: the node registers its own code on the first call.
  auto folder = server->folder();
  // The first process has to be gone before another opens the same folder; folder was copied out
  // beforehand for that.
  server.reset();
  server = std::make_unique<ServerProcess>(ServerProcess::Options{.conf = "ConsumerStartDelayMs = 0\n", .folder = folder});
  ASSERT_TRUE(server->started()) << server->Output();
  EXPECT_EQ(testing::HttpClient(server->Base()).Call("POST", "/v1/api/alice/m/plug", "{}").body, want);
  EXPECT_EQ(std::filesystem::last_write_time(library), built_at) << "started, not built again";
}

}  // namespace
}  // namespace vireon::cmd
