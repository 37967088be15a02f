// Go plug-ins with the real toolchain: built once per md5, called through their process,
// replaced by a new md5, refused without Run or with another shape, restarted after their
// process died, registered from the node's own code when the registry lacks them, and the
// environment test.
#include "apps/script/go_plugin.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "apps/logic/node_fixture.h"
#include "apps/script/frame.h"
#include "apps/script/script.h"
#include "models/workflow.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "utils/crypto.h"

namespace vireon::apps::testing {
namespace {

using vireon::testing::TempDir;

// The plug-in's answer names its version and depends on its first argument.
std::string Plugin(const std::string& version) {
  return "package main\n\nimport (\n\t\"errors\"\n\t\"os\"\n\t\"strings\"\n)\n\n"
         "func Run(args []string) (string, error) {\n"
         "\tif len(args) == 0 {\n\t\treturn \"ready\", nil\n\t}\n"
         "\tswitch args[0] {\n"
         "\tcase \"panic\":\n\t\tpanic(\"boom\")\n"
         "\tcase \"exit\":\n\t\tos.Stderr.WriteString(\"leaving\")\n\t\tos.Exit(3)\n"
         "\tcase \"err\":\n\t\treturn \"done\", errors.New(\"it failed\")\n"
         "\t}\n"
         "\treturn \"" + version + ":\" + strings.Join(args, \",\"), nil\n}\n";
}

class GoPluginTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    script::SetScriptRoot(root_.path());
    models::SetPluginRoot(root_.path());
    script::StopGoPlugins();
  }
  void TearDown() override {
    script::StopGoPlugins();
    models::SetPluginRoot("");
    script::SetScriptRoot("");
    StoreTest::TearDown();
  }

  // The source file as the store writes it, and its md5.
  std::pair<std::string, std::string> Source(const std::string& node, const std::string& code) {
    const std::string md5 = utils::MD5(code);
    return {root_.Write("plugins/alice/7/" + node + "/" + md5 + ".go", code), md5};
  }
  Status Register(const std::string& node, const std::string& code) {
    auto [file, md5] = Source(node, code);
    return script::RegisterOrUpdateGoPlugin("alice", 7, node, file, md5);
  }
  static base::RunResult RunNode(Json params, const std::string& code = "", const std::string& node = "n1") {
    base::AppData d = Describe("go-plugin", Json{{"code", code}, {"params", std::move(params)}});
    d.inst_id = node;
    auto built = RowOf(script::ScriptApps(), "go-plugin")(&d, BaseOf(d));
    EXPECT_TRUE(built.ok());
    return (*built)->Run();
  }

  TempDir root_;
};

TEST_F(GoPluginTest, BuiltOncePerVersionCalledAndReplaced) {
  // No registry yet in this process, then no entry for the node.
  EXPECT_TRUE(RunNode(Json{"a"}).error.IsNotFound());
  EXPECT_EQ(RunNode(Json{"a"}).error.message(), "invalid plugin");

  ASSERT_TRUE(Register("n1", Plugin("v1")).ok());
  base::RunResult r = RunNode(Json{"a", "b"});
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, Json("v1:a,b"));
  // A text and an error together; a panic is the call's error and the process stays.
  const int pid = script::GoPluginPid("alice", 7, "n1");
  r = RunNode(Json{"err"});
  EXPECT_EQ(r.output, Json("done"));
  EXPECT_EQ(r.error.message(), "it failed");
  EXPECT_EQ(RunNode(Json{"panic"}).error.message(), "boom");
  EXPECT_EQ(script::GoPluginPid("alice", 7, "n1"), pid);

  // The same md5 builds and starts nothing.
  const std::string library = root_.File("plugins/alice/7/n1/" + utils::MD5(Plugin("v1")) + ".so");
  const auto built_at = std::filesystem::last_write_time(library);
  {
    vireon::testing::LogCapture logs;
    ASSERT_TRUE(Register("n1", Plugin("v1")).ok());
    bool logged = false;
    for (const std::string& line : logs.lines()) logged |= line.find("code no change, ignore") != std::string::npos;
    EXPECT_TRUE(logged);
  }
  EXPECT_EQ(std::filesystem::last_write_time(library), built_at);
  EXPECT_EQ(script::GoPluginPid("alice", 7, "n1"), pid);

  // A new md5 replaces the entry.
  ASSERT_TRUE(Register("n1", Plugin("v2")).ok());
  EXPECT_EQ(RunNode(Json{"a"}).output, Json("v2:a"));

  // Without Run: the loader's text, and the earlier entry stays.
  const std::string broken = "package main\n\nfunc run(args []string) (string, error) { return \"\", nil }\n";
  const std::string broken_library = root_.File("plugins/alice/7/n1/" + utils::MD5(broken) + ".so");
  EXPECT_EQ(Register("n1", broken).message(), "plugin: symbol Run not found in plugin " + broken_library);
  EXPECT_EQ(RunNode(Json{"a"}).output, Json("v2:a"));
}

TEST_F(GoPluginTest, AProcessThatDiesIsStartedAgain) {
  ASSERT_TRUE(Register("n1", Plugin("v1")).ok());
  // Killed between calls: the next call starts it again.
  const int pid = script::GoPluginPid("alice", 7, "n1");
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(vireon::testing::Eventually([&] {
    siginfo_t info{};
    // Dead and waitable, left for the host to reap.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }));
  base::RunResult again = RunNode(Json{"a"});
  EXPECT_TRUE(again.error.ok()) << again.error.message();
  EXPECT_EQ(again.output, Json("v1:a"));
  // Ended inside a call: that call fails with how it ended, the server and the next call go on.
  base::RunResult r = RunNode(Json{"exit"});
  EXPECT_EQ(r.error.message(), "plugin process ended: exit status 3: leaving");
  EXPECT_EQ(RunNode(Json{"b"}).output, Json("v1:b"));
}

TEST_F(GoPluginTest, ANodeMissingFromTheRegistryRegistersItsOwnCode) {
  // The executable is built the first time, and only started once the registry is lost.
  base::RunResult r = RunNode(Json{"x"}, Plugin("own"), "n2");
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, Json("own:x"));
  const std::string library = root_.File("plugins/alice/7/n2/" + utils::MD5(Plugin("own")) + ".so");
  const auto built_at = std::filesystem::last_write_time(library);
  script::StopGoPlugins();
  EXPECT_EQ(RunNode(Json{"y"}, Plugin("own"), "n2").output, Json("own:y"));
  EXPECT_EQ(std::filesystem::last_write_time(library), built_at);
}

TEST_F(GoPluginTest, TheEnvironmentTest) {
  env::RunTimeCmdFlag.GoPluginEnvReady = false;
  const std::string shape = root_.Write("t/shape.go", "package main\n\nfunc Run(n int) string { return \"\" }\n");
  auto wrong = script::TestGoPluginEnv("alice", shape, root_.File("lib/x_1_n/1.so"));
  EXPECT_EQ(wrong.status().message(), "plugin: symbol Run is func(int) string, not func([]string) (string, error)");
  EXPECT_FALSE(env::RunTimeCmdFlag.GoPluginEnvReady);

  const std::string good = root_.Write("t/good.go", Plugin("v1"));
  auto ok = script::TestGoPluginEnv("alice", good, root_.File("lib/x_1_n/2.so"));  // its folder is made
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_EQ(*ok, "ready");
  EXPECT_TRUE(env::RunTimeCmdFlag.GoPluginEnvReady);
  env::RunTimeCmdFlag.GoPluginEnvReady = false;
}

}  // namespace
}  // namespace vireon::apps::testing
