// The SSH client against a real sshd on loopback (root only: it makes a throw-away account).
#include "pkg/sshclient/sshclient.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/sshd_server.h"
#include "testing/temp_dir.h"

namespace vireon::sshclient {
namespace {

// One server serves the whole suite, since starting it is the costly part, while a test dials its
// own client. server_ doubles as the flag for "can run here": it stays null when the server is
// unavailable.
class SshClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Unavailable() gives the reason as text, and an empty text means the server can be started.
    if (testing::SshdServer::Unavailable().empty()) server_ = new testing::SshdServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies may use server_ without a
    // null check.
    if (!server_) GTEST_SKIP() << testing::SshdServer::Unavailable();
  }
  std::unique_ptr<Client> Dial() {
    auto c = Client::DialWithPasswd("127.0.0.1:" + std::to_string(server_->port()), server_->user(),
                                    server_->password(), {.known_hosts_file = server_->known_hosts()});
    EXPECT_TRUE(c.ok()) << c.status().message();
    // Null tells the caller that dialling failed; the EXPECT above does not stop the test, so
    // callers must assert on the pointer before using it.
    return c.ok() ? std::move(*c) : nullptr;
  }
  static testing::SshdServer* server_;
};
testing::SshdServer* SshClientTest::server_ = nullptr;

TEST_F(SshClientTest, KindsOfScripts) {
  auto c = Dial();
  ASSERT_TRUE(c);
  auto lines = c->Cmd("echo one").Cmd("echo two >&2").Cmd("echo three").Output();
  ASSERT_TRUE(lines.ok()) << lines.status().message();
  // Output holds stdout alone: "two" went to stderr and is missing, and the other lines keep the
  // order of the Cmd calls.
  EXPECT_EQ(*lines, "one\nthree\n");
  auto failing = c->Cmd("echo a").Cmd("exit 3").Cmd("echo never").Output();
  EXPECT_EQ(failing.status().message(), "Process exited with status 3");

  testing::TempDir dir;
  const std::string path = dir.File("s.sh");
  std::ofstream(path) << "x=41\necho $((x+1))\n";
  // The file is run as shell code, not echoed: x is 41, so the arithmetic prints 42.
  auto file = c->ScriptFile(path).Output();
  ASSERT_TRUE(file.ok()) << file.status().message();
  EXPECT_EQ(*file, "42\n");
  EXPECT_FALSE(c->ScriptFile(dir.File("none")).Run().ok());

  std::string out;
  auto script = c->Script("echo hi");
  // Output collects stdout itself, so a sink set beforehand makes it fail instead of replacing the
  // callback.
  script.SetStdio([&](std::string_view b) { out.append(b); }, nullptr);
  EXPECT_EQ(script.Output().status().message(), "Stdout already set");
  auto smart = c->Script("echo fine; echo bad >&2; exit 2").SmartOutput();
  EXPECT_EQ(smart.error.message(), "Process exited with status 2");
  // On failure SmartOutput hands back stderr, so "fine" from stdout is absent.
  EXPECT_EQ(smart.bytes, "bad\n");

  std::string shell_out;
  EXPECT_TRUE(c->Shell().SetStdio("echo from-shell\n", [&](std::string_view b) { shell_out.append(b); }, nullptr).Start().ok());
  // Read straight after Start, so Start has to return after the shell's output has reached the
  // callback.
  EXPECT_EQ(shell_out, "from-shell\n");
}

TEST_F(SshClientTest, HostKeysAndPasswordsAreChecked) {
  const std::string address = "127.0.0.1:" + std::to_string(server_->port());
  testing::TempDir dir;
  const std::string empty = dir.File("empty_known_hosts");
  // Creates the file, so that the first case meets an existing file without entries and the second
  // no file at all.
  std::ofstream(empty) << "";
  struct Case {
    std::string known_hosts, password, error_part;
  } cases[] = {
      {empty, server_->password(), "is not in the known hosts file"},
      {dir.File("missing"), server_->password(), "is not in the known hosts file"},
      {server_->ChangedKnownHosts(), server_->password(), "has changed"},
      {server_->known_hosts(), "wrong-password", "unable to authenticate " + server_->user() + " by password"},
  };
  // The first three cases pair the right password with bad host data, the last a wrong password
  // with good host data, so a refusal has one possible cause.
  for (const Case& c : cases) {
    auto r = Client::DialWithPasswd(address, server_->user(), c.password, {.known_hosts_file = c.known_hosts});
    ASSERT_FALSE(r.ok()) << c.known_hosts;
    EXPECT_NE(r.status().message().find(c.error_part), std::string::npos) << r.status().message();
    EXPECT_EQ(r.status().message().find(c.password), std::string::npos) << "no password in errors";
  }
}

}  // namespace
}  // namespace vireon::sshclient
