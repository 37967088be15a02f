// The container way of the script nodes against a fake Docker Engine on a Unix socket.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "apps/logic/node_fixture.h"
#include "apps/script/frame.h"
#include "apps/script/script.h"
#include "apps/script/script_fixture.h"
#include "fakes/fake_docker.h"
#include "models/linux_account.h"
#include "pkg/docker/docker.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vireon::apps::testing {
namespace {

using vireon::testing::FakeDockerEngine;
using vireon::testing::TempDir;

// What the fake's containers do: the script's code says (they share this host's files).
FakeDockerEngine::Script Echo(const Json& config) {
  // Rebuilds the command line with single spaces, such as "sh <script> p1 p2", so a test can see
  // from the output what the container was told to run.
  std::string cmd;
  for (const Json& a : config["Cmd"]) {
    if (!cmd.empty()) cmd += ' ';
    cmd += a.get<std::string>();
  }
  // Cmd[1] is the script's path, right after the interpreter. Reading it here also proves that the
  // file was written before the container was created.
  const std::string code = vireon::testing::ReadFile(config["Cmd"][1].get<std::string>());
  FakeDockerEngine::Script s;
  // This test comes first, so code holding both words fails instead of running on.
  if (code.find("fail") != std::string::npos) {
    s.exit_code = 1;
    s.err = "boom";
  } else if (code.find("forever") != std::string::npos) {
    s.runs_until_stopped = true;
  } else {
    s.out = Json{{"cmd", cmd}}.dump();
  }
  return s;
}

// Sends the script nodes to engine_ through DOCKER_HOST and the EnableDocker flag. Both are
// process-wide, as is the script root, so TearDown undoes all three. Tests run a node and then
// read from the fake what it was asked to create, pull and remove.
class ContainerTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    script::SetScriptRoot(root_.path());
    env::RunTimeCmdFlag.EnableDocker = true;
    ::setenv("DOCKER_HOST", engine_.Host().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("DOCKER_HOST");
    script::SetScriptRoot("");
    env::RunTimeCmdFlag = env::RunTimeCmdFlagRecord{};
    StoreTest::TearDown();
  }
  // Builds and runs one node of the given template. The node id becomes part of the script file's
  // name and the container's name, so a test that needs to tell two runs apart passes different
  // ids.
  base::RunResult RunNode(std::string_view tmpl, const std::string& code, const std::string& user = "alice",
                          const std::string& node_id = "n1") {
    base::AppData d = Describe(std::string(tmpl), Json{{"code", code}, {"type", "file"}, {"params", Json{"p1", "p2"}}, {"timeout", 10}});
    // Must be set before the node is built from d, since the names of its files and containers
    // come from it.
    d.inst_id = node_id;
    base::BaseApp b = BaseOf(d);
    b.User = user;
    auto node = ScriptRow(tmpl)(&d, b);
    EXPECT_TRUE(node.ok()) << node.status().message();
    return node.ok() ? (*node)->Run() : base::RunResult{};
  }
  // Where the runs' files go (script::ScriptRunsFolder of the root).
  std::string RunsFolder() const { return root_.path() + "/script_runs"; }

  TempDir root_;
  // Declared before engine_, so the folder exists when the engine opens its socket there and is
  // removed only after the engine is gone.
  TempDir socket_dir_;
  // The list names the images the engine already has. The shell's image is in it and Python's is
  // not, so one kind of node must pull and the other must not.
  FakeDockerEngine engine_{socket_dir_.path(), &Echo, {"bash:devel"}};
};

TEST_F(ContainerTest, EachRunHasItsContainerOnTheUsersNetwork) {
  base::RunResult py = RunNode("python-script", "print(1)");
  ASSERT_TRUE(py.error.ok()) << py.error.message();
  // A second Python run for the same user must find both the network and the image in place, which
  // the counts below confirm.
  base::RunResult again = RunNode("python-script", "print(2)", "alice", "n2");
  ASSERT_TRUE(again.error.ok()) << again.error.message();
  base::RunResult sh = RunNode("shell-script", "echo hi");
  ASSERT_TRUE(sh.error.ok()) << sh.error.message();

  // One network, one pull of the image the engine lacked; the local one is not pulled.
  EXPECT_EQ(engine_.network_creations(), 1);
  EXPECT_EQ(engine_.pulls(), std::vector<std::string>{"python:3.13.0b1-alpine3.19"});
  EXPECT_EQ(engine_.version(), "1.41") << "the engine's older version wins";
  EXPECT_EQ(engine_.containers(), 0u) << "every container is removed";

  auto created = engine_.created();
  // Stops the test here if a container is missing, because the entries are indexed below in the
  // order of the runs.
  ASSERT_EQ(created.size(), 3u);
  const Json& c = created[0];
  // User 1's node n1 gives u-1-n1-0 as the container's name, while the script file joins the same
  // parts with a # as u-1#n1.py.
  EXPECT_EQ(c["Name"], "u-1-n1-0");
  EXPECT_EQ(c["Image"], "python:3.13.0b1-alpine3.19");
  const std::string script = RunsFolder() + "/u-1#n1.py";
  // The four parts are the interpreter, the script and one file for each of the two parameters.
  ASSERT_EQ(c["Cmd"].size(), 4u);
  EXPECT_EQ(c["Cmd"][0], "python3");
  EXPECT_EQ(c["Cmd"][1], script);
  // 67108864 bytes are 64 * 1024 * 1024, or 64 MiB. Docker counts memory and swap together in
  // MemorySwap, so the equal value below leaves the container no swap.
  EXPECT_EQ(c["HostConfig"]["Memory"], 67108864);
  EXPECT_EQ(c["HostConfig"]["MemorySwap"], 67108864);
  // A quota of 30000 in each period of 100000 microseconds is 0.3 of one CPU.
  EXPECT_EQ(c["HostConfig"]["CpuQuota"], 30000);
  EXPECT_EQ(c["HostConfig"]["CpuPeriod"], 100000);
  // The endpoint's key is the same for all users here, and the network is picked by NetworkID,
  // which is the user's name.
  EXPECT_EQ(c["NetworkingConfig"]["EndpointsConfig"]["orchestration"]["NetworkID"], "alice");
  const Json& mounts = c["HostConfig"]["Mounts"];
  ASSERT_EQ(mounts.size(), 3u) << "the script and its two parameter files";
  for (const Json& m : mounts) {
    EXPECT_EQ(m["Source"], m["Target"]) << "standalone: the same path";
    EXPECT_EQ(m["ReadOnly"], true);
  }
  // The output is the container's text; the shell passes its parameters as arguments.
  EXPECT_EQ(py.output.get<std::string>().find("{\"cmd\":\"python3 " + script), 0u) << py.output;
  EXPECT_EQ(created[2]["Image"], "bash:devel");
  EXPECT_EQ(created[2]["Cmd"], (Json{"sh", RunsFolder() + "/u-1#n1.sh", "p1", "p2"}));
  // Only the script is mounted, since the shell got p1 and p2 on its command line and needs no
  // parameter files.
  EXPECT_EQ(created[2]["HostConfig"]["Mounts"].size(), 1u);
}

TEST_F(ContainerTest, UsersGetNetworksOfTheirOwnAndAnOldNetworkIsKept) {
  // Bob's network exists before his first run, with a subnet outside the range that new networks
  // are taken from.
  engine_.AddNetwork("bob", "10.0.0.0/24");
  for (const char* user : {"alice", "carol", "bob"}) {
    base::RunResult r = RunNode("shell-script", "echo", user);
    EXPECT_TRUE(r.error.ok()) << user << ": " << r.error.message();
  }
  auto nets = engine_.networks();
  ASSERT_EQ(nets.size(), 3u);
  EXPECT_NE(nets["alice"], nets["carol"]);
  EXPECT_EQ(nets["bob"], "10.0.0.0/24");
  // Three users but two creations, because Bob's network was reused with its old subnet.
  EXPECT_EQ(engine_.network_creations(), 2);
  EXPECT_TRUE(nets["alice"].starts_with("9.128.")) << nets["alice"];
  EXPECT_TRUE(nets["alice"].ends_with(".0/24")) << nets["alice"];
}

TEST_F(ContainerTest, AFailingScriptFailsItsRun) {
  base::RunResult r = RunNode("shell-script", "fail");
  // The script's stderr and the exit status are joined with nothing between them, so "boom" and
  // "exit status 1" run together.
  EXPECT_EQ(r.error.message(), "boomexit status 1");
  EXPECT_TRUE(r.output.is_null());
  EXPECT_EQ(engine_.containers(), 0u);
}

// Stops a node while its container is running and checks that the run ends, the container is
// removed and the script file is deleted.
TEST_F(ContainerTest, AStopLeavesNoContainer) {
  base::AppData d = Describe("python-script", Json{{"code", "forever"}, {"type", "cmd"}, {"timeout", 10}});
  auto node = Build(ScriptRow("python-script"), d);
  ASSERT_TRUE(node);
  std::thread stopper([&] {
    // Waits until the container exists and the latest request is the wait on it, so that Terminate
    // meets a run that is blocked there and not one still starting. Terminate is called even if
    // that state isn't reached in time.
    vireon::testing::Eventually([&] { return engine_.containers() == 1 && !engine_.calls().empty() &&
                                             engine_.calls().back().find("/wait") != std::string::npos; });
    node->Terminate(Json());
  });
  base::RunResult r = node->Run();
  // The thread uses node and engine_ by reference, so it has to finish before they are inspected
  // or destroyed.
  stopper.join();
  EXPECT_EQ(r.error.message(), "context canceled");
  EXPECT_EQ(engine_.containers(), 0u);
  EXPECT_FALSE(std::filesystem::exists(RunsFolder() + "/u-1#n1.py"));
}

TEST_F(ContainerTest, MountSourcesLieUnderTheHostFolder) {
  // In this mode the engine sees the files under the host's folder and not under this process's
  // path. A mount's source therefore swaps the root for /srv/vireon/, while its target keeps the
  // local path that the command line uses.
  env::RunTimeCmdFlag.Mode = "cluster";
  env::RunTimeCmdFlag.AppHostAbsolutePath = "/srv/vireon/";
  ASSERT_TRUE(RunNode("python-script", "print(1)").error.ok());
  env::RunTimeCmdFlag.EnableScriptUser = true;  // the files go to the user's numeric-id folder
  // The second run uses another node id, so its files are named u-1#n2 and can be told from the
  // first run's.
  ASSERT_TRUE(RunNode("python-script", "print(1)", "alice", "n2").error.ok());
  // Looks up the id the run used for alice. With an id of 1001 the files would lie in
  // script_runs/1001/.
  auto id = models::GetLinuxUserId("alice", root_.path());
  ASSERT_TRUE(id.ok());
  auto created = engine_.created();
  ASSERT_EQ(created.size(), 2u);
  const Json& plain = created[0]["HostConfig"]["Mounts"];
  EXPECT_EQ(plain[0]["Source"], "/srv/vireon/script_runs/u-1#n1.py");
  EXPECT_EQ(plain[0]["Target"], RunsFolder() + "/u-1#n1.py");
  // The script's name is predictable but the parameter files' names are not, so only their folder
  // is checked.
  EXPECT_TRUE(plain[1]["Source"].get<std::string>().starts_with("/srv/vireon/script_runs/")) << plain[1];
  const Json& user = created[1]["HostConfig"]["Mounts"];
  const std::string space = "script_runs/" + std::to_string(*id) + "/";
  EXPECT_EQ(user[0]["Source"], "/srv/vireon/" + space + "u-1#n2.py");
  EXPECT_TRUE(user[1]["Source"].get<std::string>().starts_with("/srv/vireon/" + space)) << user[1];
}

TEST_F(ContainerTest, ParallelSnippetsGetContainersOfTheirOwn) {
  Json list = Json::array();
  // The snippets are written to alice's own snippet folder, the place from which her nodes may
  // refer to them.
  for (const char* name : {"a.sh", "b.sh", "c.sh"}) list.push_back(root_.Write(std::string("snippet/alice/") + name, "echo"));
  base::AppData d = Describe("multi-script-task", Json{{"language", "shell"}, {"run_mode", ""}, {"snippet_list", list},
                                                       {"type", "cmd"}, {"params", Json::array()}, {"timeout", 10}});
  auto node = Build(ScriptRow("multi-script-task"), d);
  ASSERT_TRUE(node);
  base::RunResult r = node->Run();
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  // Parallel runs may create their containers in any order, so the names are compared as a set.
  std::set<std::string> names;
  for (const Json& c : engine_.created()) names.insert(c["Name"].get<std::string>());
  // The last number is the snippet's index. Without it the three containers would ask for the same
  // name.
  EXPECT_EQ(names, (std::set<std::string>{"u-1-n1-0-0", "u-1-n1-0-1", "u-1-n1-0-2"}));
}

TEST_F(ContainerTest, TheEngineMayListenOnTcp) {
  // A second fake that is reached over TCP. The fixture's engine keeps running on its socket, so a
  // request sent to the wrong one would be seen in its list.
  FakeDockerEngine tcp("", &Echo, {"bash:devel"});
  ::setenv("DOCKER_HOST", tcp.Host().c_str(), 1);
  base::RunResult r = RunNode("shell-script", "echo");
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(tcp.created().size(), 1u);
  EXPECT_EQ(tcp.containers(), 0u);
  EXPECT_TRUE(engine_.created().empty());
}

// The subnet depends only on the range, the user and the last argument. Equal input gives the same
// /24, and a higher last argument gives another one, which leaves a way on when the first choice
// is taken.
TEST(UserSubnetTest, CarvesA24PerUser) {
  auto a = docker::UserSubnet("9.128.11.10/16", "alice", 0);
  auto a2 = docker::UserSubnet("9.128.11.10/16", "alice", 0);
  auto next = docker::UserSubnet("9.128.11.10/16", "alice", 1);
  ASSERT_TRUE(a.ok() && a2.ok() && next.ok());
  EXPECT_EQ(*a, *a2);
  EXPECT_NE(*a, *next);
  EXPECT_TRUE(a->starts_with("9.128.") && a->ends_with(".0/24")) << *a;
  EXPECT_EQ(*docker::UserSubnet("10.1.2.3/24", "alice", 0), "10.1.2.0/24");
  EXPECT_FALSE(docker::UserSubnet("nonsense", "alice", 0).ok());
}

}  // namespace
}  // namespace vireon::apps::testing
