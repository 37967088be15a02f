// Nodes that reach outside services, through the executor: a local SSH script whose output a
// condition reads, an upload to a Dropbox fake, and an e-mail approval decided by following
// the mailed link (its confirm page, then its POST) or ended by its time-out, each of its
// three branches taken.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "apps/email/email.h"
#include "apps/script/frame.h"
#include "controllers/api_wiring.h"
#include "controllers/base_controller.h"
#include "controllers/email_approval_controller.h"
#include "controllers/sync_api_calls.h"
#include "engine/factory.h"
#include "engine/workflow_fixture.h"
#include "env/settings.h"
#include "http/server.h"
#include "http/session.h"
#include "models/credential.h"
#include "models/user_space.h"
#include "testing/eventually.h"
#include "testing/fake_http.h"
#include "testing/fake_smtp.h"
#include "testing/http_client.h"
#include "testing/temp_dir.h"

namespace vireon::engine::testing {
namespace {

using base::Json;

// Gives the run real files under a temporary root and a way to store credentials. Only the start
// trigger is a test node; the nodes that reach out are the real ones.
class OutsideServiceWorkflowTest : public WorkflowEngineTest {
 protected:
  void SetUp() override {
    WorkflowEngineTest::SetUp();
    guard_ = OverrideConstructor("start-trigger", &NewTestNode);
    apps::script::SetScriptRoot(dir_.path());
    models::SetUserSpaceRoot(dir_.File("space"));
    // Opening an output stream does not create directories, so alice's folder has to exist before
    // a test writes her files into it.
    std::filesystem::create_directories(dir_.File("space/alice"));
  }
  void TearDown() override {
    guard_.reset();
    apps::script::SetScriptRoot("");
    models::SetUserSpaceRoot("");
    // The flags are a process-wide record that the tests point at local servers. Assigning a fresh
    // record drops those addresses, whichever of them a test had set.
    env::RunTimeCmdFlag = env::RunTimeCmdFlagRecord{};
    WorkflowEngineTest::TearDown();
  }
  // Stores a credential for alice and answers its id for a node's "cred" parameter. The running
  // number keeps the names apart: the first Dropbox one is "dropbox-access-token1". It uses EXPECT
  // because a fatal assertion can only stand in a function that returns nothing.
  int64_t Cred(const std::string& templ, const Json& params) {
    models::Credential c;
    c.User = "alice";
    c.Name = templ + std::to_string(++made_);
    c.Template = templ;
    c.Parameters = params.dump();
    auto r = models::AddCred(c);
    EXPECT_TRUE(r.ok()) << r.error.message();
    return r.value;
  }
  std::unique_ptr<ConstructorOverride> guard_;
  vireon::testing::TempDir dir_;
  int made_ = 0;
};

TEST_P(OutsideServiceWorkflowTest, SshOutputReadByACondition) {
  // The condition is joined to its successors by the names in "true" and "false", not by its list
  // of next nodes, which stays empty. Once the script has printed yes, the expression reads "yes"
  // == "yes".
  std::string uid = Start(Graph({Node("start", "start-trigger", {"ssh"}),
                                 Node("ssh", "ssh-client", {"if"}, {{"cred", 0}, {"script", "printf yes"}}),
                                 Node("if", "condition", {},
                                      {{"expr", R"("{{ssh.output.0}}" == "yes")"}, {"true", "yes"}, {"false", "no"}}),
                                 Node("yes", "do-nothing"), Node("no", "do-nothing")}));
  Drain();
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "done") << out.nodes["ssh"].error << out.nodes["if"].error;
  // printf adds no newline, so the output can be compared whole; a trailing one would also make
  // the condition false.
  EXPECT_EQ(out.nodes["ssh"].output[0], "yes");
  EXPECT_EQ(out.nodes["yes"].status, "done");
  // The branch not taken is only required not to be done, which leaves open how the engine records
  // a node it passed over.
  EXPECT_NE(out.nodes["no"].status, "done");
}

TEST_P(OutsideServiceWorkflowTest, DropboxUpload) {
  // Declared before the server whose handler fills it, so it is destroyed after the server and
  // outlives any request still being answered.
  std::vector<std::string> bodies;
  vireon::testing::FakeHttpServer dropbox([&](const vireon::testing::HttpRequest& r) {
    bodies.push_back(r.body);
    return vireon::testing::HttpResponse{200, {}, "{}"};
  });
  env::RunTimeCmdFlag.DropboxApiEndpoint = dropbox.Url("");
  // The unnamed stream is closed at the end of this statement, so the text is on disk before the
  // run opens the file.
  std::ofstream(dir_.File("space/alice/report.txt")) << "numbers";
  const int64_t cred = Cred("dropbox-access-token", {{"access_token", "tok"}});
  std::string uid = Start(Graph({Node("start", "start-trigger", {"up"}),
                                 Node("up", "upload-file-to-dropbox", {},
                                      {{"cred", cred}, {"dropbox_folder_path", "/in"}, {"local_filepath", "report.txt"}})}));
  Drain();
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "done") << out.nodes["up"].error;
  // The first output is itself a list with one line for the uploaded file, hence the array inside
  // the array.
  EXPECT_EQ(out.nodes["up"].output[0], Json::array({"report.txt success"}));
  // Comparing the whole list also proves that a single request was made and that it carried the
  // file's bytes unwrapped.
  EXPECT_EQ(bodies, std::vector<std::string>{"numbers"});
}

VIREON_ENGINE_SIDES(OutsideServiceWorkflowTest);

// The e-mail approval's pages on a real listener, and its waiter's looks allowed one by one.
class EmailApprovalWorkflowTest : public OutsideServiceWorkflowTest {
 protected:
  void SetUp() override {
    OutsideServiceWorkflowTest::SetUp();
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);  // the pages' and the mail's templates
    // One path serves both steps: GET shows the confirm page and POST records the decision, so
    // merely opening the link decides nothing.
    std::vector<controllers::Route> routes = {
        {"/webhook", "/email_approval/:data", "get", controllers::EmailApprovalController::Confirm},
        {"/webhook", "/email_approval/:data", "post", controllers::EmailApprovalController::Record},
    };
    ASSERT_TRUE(controllers::RegisterRoutes(server_.router(), sessions_, routes, wiring_).ok());
    ASSERT_TRUE(server_.Listen(0, "127.0.0.1").ok());
    server_.Start();
    // Port 0 lets the system choose, so the address is known only after Listen. It has to be set
    // before an approval is sent, because the mailed links are built from it.
    env::RunTimeCmdFlag.PublicHost = "http://127.0.0.1:" + std::to_string(server_.port());
    // The mail server presents its own certificate, so its authority is written out as a file for
    // the sender to trust.
    std::ofstream(dir_.File("ca.pem")) << smtp_.ca_pem();
    env::RunTimeCmdFlag.TrustedCaFile = dir_.File("ca.pem");
    // Replaces the waiter's pause between looks. Each look uses up one permit, and without any the
    // waiter stays here, which lets a test act while an approval is certain to be still open. A
    // stop request answers false, so that the waiter can be ended with no permits left.
    apps::email::SetLookPause([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        int n = permits_.load();
        // The exchange succeeds only if the count is still the one just read. If another thread
        // changed it, the loop reads it again, so the count cannot fall below zero.
        if (n > 0 && permits_.compare_exchange_weak(n, n - 1)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return false;
    });
  }
  void TearDown() override {
    // The waiter is stopped first because its pause uses permits_ of this fixture; only then may
    // the pause be taken away. The working directory is changed back before the temporary one is
    // removed.
    apps::email::StopApprovalWaiter();
    apps::email::SetLookPause(nullptr);
    server_.Stop();
    ASSERT_EQ(::chdir(cwd_.c_str()), 0);
    OutsideServiceWorkflowTest::TearDown();
  }
  // Runs start -> approval -> one of yes, no, end until the approval waits; answers the run.
  std::string StartApproval(int64_t timeout) {
    const int64_t cred = Cred("smtp", {{"host", "127.0.0.1"}, {"port", smtp_.port()}, {"password", "smtp-secret"},
                                       {"from", "sender@example.com"}});
    std::string uid = Start(Graph({Node("start", "start-trigger", {"ea"}),
                                   Node("ea", "email-approval", {},
                                        {{"cred", cred}, {"title", "Ship it?"}, {"text_content", "v2"}, {"type", "or"},
                                         {"members", {"ann@example.com"}}, {"followers", Json::array()},
                                         {"attachments", Json::array()}, {"true_text", "Yes"}, {"false_text", "No"},
                                         {"timeout", timeout}, {"true", "yes"}, {"false", "no"}, {"terminate", "end"}}),
                                   Node("yes", "do-nothing"), Node("no", "do-nothing"), Node("end", "do-nothing")}));
    Drain();
    // The waiting count is shared by the process, so exactly 1 also shows that an earlier approval
    // in the same test has left the list.
    EXPECT_EQ(apps::email::WaitingApprovals(), 1u) << Result(uid).nodes["ea"].error;
    return uid;
  }
  // Follows ann's link: the confirm page, then its button.
  void Decide(const std::string& word) {
    // The last mail is the one that belongs to the current run: the server keeps those of earlier
    // runs in the same test.
    auto mails = smtp_.messages();
    ASSERT_FALSE(mails.empty());
    const std::string html = vireon::testing::ParseSmtpMessage(mails.back().data).html;
    const std::string prefix = env::RunTimeCmdFlag.PublicHost;
    const size_t at = html.find(prefix + "/v1/webhook/email_approval/");
    ASSERT_NE(at, std::string::npos) << html;
    // The link runs up to the closing quote of its attribute. The word after its last dot is the
    // decision, so a path ending in ".true" becomes one ending in ".false" to press the other
    // button, whichever link was found first.
    std::string path = html.substr(at + prefix.size(), html.find('"', at) - at - prefix.size());
    path = path.substr(0, path.rfind('.')) + "." + word;
    vireon::testing::HttpClient browser(prefix);
    // The page must offer a form that posts, as the decision is made by the second request alone.
    EXPECT_NE(browser.Call("GET", path).body.find("method=\"post\""), std::string::npos);
    EXPECT_NE(browser.Call("POST", path).body.find("Your decision"), std::string::npos);
  }
  // Lets the waiter look until the wait ends, then runs what it queued.
  void Resume() {
    // More permits than the wait needs are given at once. What is left is taken back afterwards,
    // so the next approval is again held until Resume is called.
    permits_ = 100;
    ASSERT_TRUE(vireon::testing::Eventually([] { return apps::email::WaitingApprovals() == 0; }));
    permits_ = 0;
    DrainInstances();
  }

  // Read while the fixture is constructed, before SetUp changes the directory, so it holds the
  // place to return to.
  std::string cwd_ = std::filesystem::current_path().string();
  vireon::testing::FakeSmtpServer smtp_{{}};
  http::SessionManager sessions_{std::make_unique<http::FileSessionStore>(dir_.File("session"), 86400)};
  controllers::SyncApiCalls sync_calls_;
  // Built from sync_calls_ and therefore declared after it, since members are initialised in the
  // order of their declaration.
  controllers::ApiWiring wiring_{models::NoWorkflowSubsystems(), sync_calls_};
  http::Server server_{http::ServerOptions{.threads = 2}};
  // Starts at zero, so an approval cannot be looked at before the test allows it.
  std::atomic<int> permits_{0};
};

TEST_P(EmailApprovalWorkflowTest, EachDecisionTakesItsBranch) {
  // The status is the number the node records for each outcome: 1 for yes, -1 for no and 99 when
  // the time ran out.
  struct Case {
    std::string word;  // "" : nobody decides, the time-out ends it
    std::string branch;
    int64_t status;
  } cases[] = {{"true", "yes", 1}, {"false", "no", -1}, {"", "end", 99}};
  for (const Case& c : cases) {
    // The undecided case gets a short time-out that the granted looks can reach. The decided ones
    // get 3600, so that their end comes from the decision and not from the clock.
    std::string uid = StartApproval(c.word.empty() ? 7 : 3600);
    if (!c.word.empty()) Decide(c.word);
    Resume();
    Outcome out = Result(uid);
    EXPECT_EQ(out.status, "done") << c.branch << " " << out.nodes["ea"].error;
    ASSERT_EQ(out.nodes["ea"].output.size(), 1u);
    EXPECT_EQ(out.nodes["ea"].output[0]["Status"], c.status);
    // Compares both ways for all three nodes: the expected branch must be done, and the other two
    // must not be.
    for (const char* b : {"yes", "no", "end"}) EXPECT_EQ(out.nodes[b].status == "done", c.branch == b) << b;
  }
}

// Names its sides itself: the standard engine alone, once with each value of the second field.
INSTANTIATE_TEST_SUITE_P(Sides, EmailApprovalWorkflowTest,
                         ::testing::Values(Side{"standard", false}, Side{"standard", true}), SideName);

}  // namespace
}  // namespace vireon::engine::testing
