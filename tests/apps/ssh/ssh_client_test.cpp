// "ssh-client": remote scripts against a real sshd on loopback (root only), and the local
// way through the script runner.
#include "apps/ssh/ssh.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "apps/logic/node_fixture.h"
#include "apps/script/frame.h"
#include "env/settings.h"
#include "models/credential.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"

namespace vireon::apps::testing {
namespace {

Constructor Row() { return RowOf(ssh::SshApps(), "ssh-client"); }

// The temporary directory serves as script root, so files the local runner leaves behind can be
// counted there.
class SshNodeTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    script::SetScriptRoot(root_.path());
  }
  // The script root, the time limit and the flag record are process-wide, so each is put back
  // here; a 300 ms limit left over would cut short scripts of later tests.
  void TearDown() override {
    script::SetScriptRoot("");
    ssh::SetLocalScriptLimit(std::chrono::milliseconds(0));
    env::RunTimeCmdFlag = env::RunTimeCmdFlagRecord{};
    StoreTest::TearDown();
  }
  int64_t Cred(const std::string& user, const std::string& templ, const Json& params) {
    return AddCredential(user, templ, params.dump());
  }
  // The credential is Json so that a test can pass the number 0 or the text "0". A failed build
  // yields a default result instead of a null dereference.
  base::RunResult Run(Json cred, const std::string& script) {
    auto node = Build(Row(), Describe("ssh-client", Json{{"cred", cred}, {"script", script}}));
    return node ? node->Run() : base::RunResult{};
  }
  size_t FilesLeft() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(root_.path())) n += e.path().extension() == ".sh";
    return n;
  }
  vireon::testing::TempDir root_;
};

TEST_F(SshNodeTest, ConstructorMessages) {
  EXPECT_EQ(Row()(nullptr, base::BaseApp{}).status().message(), "appData can not be nil");
  const int64_t smtp = Cred("alice", "smtp", {{"host", "h"}, {"password", "p"}, {"port", 25}});
  const int64_t foreign = Cred("bob", "ssh", {{"host", "h"}, {"port", 22}, {"user", "u"}, {"password", "p"}});
  // The first two cases show that exactly two parameters are wanted: a third entry gets the same
  // message as a missing script. Bob's credential is a complete ssh one, so its refusal comes from
  // the owner and not from the content.
  struct Case {
    Json params;
    std::string error;
  } cases[] = {
      {{{"cred", 0}, {"script", "echo"}, {"extra", 1}}, "invalid parameter, cred/script is required"},
      {{{"cred", 0}}, "invalid parameter, cred/script is required"},
      {{{"cred", smtp}, {"script", "echo"}}, "ssh credential is required, not smtp credential"},
      {{{"cred", foreign}, {"script", "echo"}}, "invalid credential id in + app[node one]"},
      {{{"cred", 0}, {"script", 5}}, "App Name:node one,Template: ssh-client,error:host/username/script is required"},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildError(Row(), Describe("ssh-client", c.params)), c.error) << c.params;
}

TEST_F(SshNodeTest, LocalScriptsRunBySh) {
  // Carriage returns must be gone before sh reads the script. Left in, the output would be a,
  // newline, carriage return, b, carriage return.
  auto ok = Run(0, "printf 'a\\n'\r\nprintf b\r\n");
  EXPECT_TRUE(ok.error.ok()) << ok.error.message();
  EXPECT_EQ(ok.output, Json("a\nb"));
  // The text "0" also selects the local way. Unlike a remote failure, a local one keeps what the
  // script had already printed.
  auto failed = Run("0", "echo partial; exit 2");
  EXPECT_EQ(failed.error.message(), "exit status 2");
  EXPECT_EQ(failed.output, Json("partial\n"));
  ssh::SetLocalScriptLimit(std::chrono::milliseconds(300));
  auto slow = Run(0, "sleep 5; echo late");
  EXPECT_EQ(slow.error.message(), "execute command timeout");
  EXPECT_TRUE(slow.output.is_null());
  // Three runs have happened by now, one of them timed out, and each must have removed its script
  // file.
  EXPECT_EQ(FilesLeft(), 0u);
}

class SshRemoteTest : public SshNodeTest {
 protected:
  // One server is shared by the whole suite. If Unavailable() returns a reason, the pointer stays
  // null and SetUp skips each test with that reason.
  static void SetUpTestSuite() {
    if (vireon::testing::SshdServer::Unavailable().empty()) server_ = new vireon::testing::SshdServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    SshNodeTest::SetUp();
    // The skip returns from SetUp, so the server is not touched below; the base TearDown still
    // runs and resets the flags.
    if (!server_) GTEST_SKIP() << vireon::testing::SshdServer::Unavailable();
    env::RunTimeCmdFlag.SshKnownHostsFile = server_->known_hosts();
  }
  // Each call stores a new credential, so a wrong password can be tried without spoiling the good
  // one.
  int64_t Remote(const std::string& password) {
    return Cred("alice", "ssh", {{"host", "127.0.0.1"}, {"port", server_->port()}, {"user", server_->user()}, {"password", password}});
  }
  static vireon::testing::SshdServer* server_;
};
vireon::testing::SshdServer* SshRemoteTest::server_ = nullptr;

TEST_F(SshRemoteTest, ScriptsRunOnTheRemoteHost) {
  const int64_t cred = Remote(server_->password());
  auto ok = Run(cred, "echo \"$(whoami)\"; echo done");
  EXPECT_TRUE(ok.error.ok()) << ok.error.message();
  EXPECT_EQ(ok.output, Json(server_->user() + "\ndone\n"));
  // On a remote failure the error joins the exit status and stderr, while the "out" on stdout is
  // dropped and the output is null.
  auto failed = Run(cred, "echo out; echo 'it broke' >&2; exit 2");
  EXPECT_EQ(failed.error.message(), "Process exited with status 2:it broke\n");
  EXPECT_TRUE(failed.output.is_null());

  auto wrong = Run(Remote("not-the-password"), "echo hi");
  EXPECT_NE(wrong.error.message().find("unable to authenticate"), std::string::npos) << wrong.error.message();
  // This path names a file that was not written, and the credential is the working one, so the
  // host check alone can cause the refusal.
  env::RunTimeCmdFlag.SshKnownHostsFile = root_.File("no_known_hosts");
  auto unknown = Run(cred, "echo hi");
  EXPECT_NE(unknown.error.message().find("is not in the known hosts file"), std::string::npos) << unknown.error.message();

  auto node = Build(Row(), Describe("ssh-client", Json{{"cred", cred}, {"script", "echo"}}));
  ASSERT_TRUE(node);
  // The printed form of the node must not reveal the password.
  EXPECT_EQ(ssh::SshClientString(*node).find(server_->password()), std::string::npos);
}

}  // namespace
}  // namespace vireon::apps::testing
