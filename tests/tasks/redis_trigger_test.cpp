/*
 * Turns elements of Redis lists into workflow runs and checks which runs come out, in what order
 * and from which settings. Credentials and workflows are saved in the store, a listener is started
 * by CreateOrUpdate, Reconcile or WorkflowChanged, and what it takes ends in the create_execution
 * hook, which records the call instead of making an execution. The hook runs while the test goes
 * on, so its records are guarded by mu_ and tests wait with Eventually before they compare them.
 * The process clock is a fake one, which also lets a test count the sleeps.
 */
#include "tasks/redis_trigger.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <vector>

#include "apps/trigger/redis_trigger.h"
#include "base/app_params.h"
#include "env/settings.h"
#include "models/credential.h"
#include "models/models.h"
#include "models/workflow.h"
#include "testing/fake_clock.h"
#include "testing/fake_http.h"
#include "testing/redis_server.h"
#include "testing/store_fixture.h"
#include "utils/redis_pool.h"
#include "utils/time_source.h"

namespace vireon::tasks {
namespace {

using json::Json;
using vireon::testing::Eventually;
using vireon::testing::RedisServer;

class RedisTriggerTest : public ::testing::Test, protected vireon::testing::StoreFixture {
 protected:
  // As the server does: closing a listener shuts its connection down under a wait, and the
  // listener's next write must fail, not end the test binary.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    utils::SetProcessTimeSource(&clock_);
    OpenStore({}, {.register_models = models::RegisterModels});
    // Each call is noted in attempts_, but only a successful one in runs_ and names_. With
    // fail_next_ at 1, the first call for "a" leaves one attempt and no run, and the second adds
    // one to both.
    listeners_.options().create_execution = [this](const models::TaskWorkflow& w, const std::string& data) {
      const int64_t id = w.Id;
      std::lock_guard lock(mu_);
      attempts_.push_back(data);
      if (fail_next_ > 0) {
        --fail_next_;
        return std::pair<std::string, Status>{"", Status::Error("store is down")};
      }
      runs_.emplace_back(id, data);
      names_.push_back(w.Name);
      return std::pair<std::string, Status>{"uid-" + std::to_string(runs_.size()), Status()};
    };
  }
  // The listeners stop first, because they still use the hook's members, the store and the clock
  // that the next steps take away.
  void TearDown() override {
    listeners_.StopAll();
    CloseStore();
    utils::SetProcessTimeSource(nullptr);
  }

  // Stores a credential and answers its id. The counter gives each a name of its own within a
  // test, "r1", "r2" and so on; another tmpl makes one of the wrong kind for a trigger.
  int64_t Cred(const std::string& user, int port, const std::string& auth, const std::string& tmpl = "redis-auth") {
    models::Credential c;
    c.Name = "r" + std::to_string(++creds_);
    c.User = user;
    c.Template = tmpl;
    c.Others = c.Name;
    c.Parameters = json::Dump(Json{{"host", "127.0.0.1"}, {"port", port}, {"auth", auth}});
    auto r = models::AddCred(c);
    EXPECT_TRUE(r.ok()) << r.error.message();
    return r.value;
  }
  // cred is Json rather than a number, so that a test can also pass the id as a string.
  static Json Params(Json cred, const std::string& method, int64_t select, const std::string& key) {
    return {{"cred", cred}, {"method", method}, {"select", select}, {"key", key}, {"debug_data", "{}"}};
  }
  // Stores (or updates) alice's workflow with the nodes' parameters; answers the row.
  models::Workflow Save(std::vector<Json> nodes, bool enabled = true, int64_t id = 0,
                       const std::string& name = "lists") {
    models::Workflow w;
    w.Id = id;
    w.Name = name;
    w.User = "alice";
    w.Enabled = enabled;
    w.TriggerApp = "redis-trigger";
    base::WorkflowData g;
    int n = 0;
    for (Json& p : nodes) {
      base::AppData app;
      app.inst_id = "r" + std::to_string(++n);
      app.name = "redis " + std::to_string(n);
      app.template_ = "redis-trigger";
      app.parameters = std::move(p);
      g.apps.push_back(app);
    }
    w.Apps = *json::Marshal(g);
    auto session = db_->Borrow();
    EXPECT_TRUE(session->Begin().ok());
    // Id 0 creates a row and takes over the id it was given; any other id updates that row, which
    // is how tests play a save made elsewhere.
    auto r = id == 0 ? models::CreateWorkflow(*session, &w) : models::UpdateWorkflow(*session, &w);
    EXPECT_TRUE(r.ok()) << r.status().message();
    if (id == 0) w.Id = *r;
    // Committed before returning, so that a pass or an announcement right after it finds the new
    // row.
    EXPECT_TRUE(session->Commit().ok());
    return w;
  }
  // Copies the data under the lock, in the order the runs were made, so the caller can compare it
  // while listeners go on adding.
  std::vector<std::string> Runs() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& [id, data] : runs_) out.push_back(data);
    return out;
  }
  std::vector<std::string> Attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  // Dials a new connection for each command and logs in with the server's own password, whatever
  // the workflow's credential says. No SELECT is sent, so it works on database 0 only.
  static utils::RedisReply On(const RedisServer& s, std::initializer_list<std::string_view> args) {
    auto c = utils::RedisConnection::Dial("127.0.0.1", s.port(), 2000, 2000);
    EXPECT_TRUE(c.ok());
    if (!s.password().empty()) {
      EXPECT_TRUE((*c)->Command({"AUTH", s.password()}).ok());
    }
    auto r = (*c)->Command(args);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : utils::RedisReply{};
  }
  bool Listening(int64_t id) {
    return Eventually([&] { return listeners_.Has(id); });
  }

  vireon::testing::FakeTimeSource clock_{std::chrono::system_clock::now()};
  RedisListeners listeners_;
  std::mutex mu_;
  std::vector<std::pair<int64_t, std::string>> runs_;
  std::vector<std::string> names_;  // the workflow name each run was made with
  std::vector<std::string> attempts_;
  // How many of the next calls to the hook fail; set before the listener starts.
  int fail_next_ = 0;
  int creds_ = 0;
};

// Builds the trigger directly, with no listener. An empty error means the settings are accepted,
// and then the method must come out in upper case.
TEST_F(RedisTriggerTest, NodeSettingsAndTheirMessages) {
  RedisServer server;
  const int64_t own = Cred("alice", server.port(), "");
  const int64_t bobs = Cred("bob", server.port(), "");
  const int64_t smtp = Cred("alice", server.port(), "", "smtp");
  const int64_t system = Cred("system", server.port(), "");
  (void)system;
  const std::string wrap = "App Name:node one,Template: redis-trigger,error:";
  struct Case {
    Json params;
    std::string error;
    std::string method = "";
  };
  // Only debug_data is missing, yet the node is refused, with a message that names the other three
  // keys.
  Json four = Params(own, "lpush", 0, "k");
  four.erase("debug_data");
  // Messages are compared whole, so the blank at the end of "node one " counts. Another user's
  // credential gets the same message as an id that does not exist, and so does not give away that
  // it is there.
  const Case cases[] = {
      {Params(own, "Lpush", 0, "k"), "", "LPUSH"},
      {Params(std::to_string(own), "rpush", 2, "k"), "", "RPUSH"},
      {Params(-1, "rpush", 0, "k"), "", "RPUSH"},
      {Params(own, "lpop", 0, "k"), wrap + "method is required, only [lpush rpush] allowed"},
      {Params(own, "lpush", -1, "k"), wrap + "select should be > 0"},
      {Params(own, "lpush", 0, "  "), wrap + "key should be set"},
      {four, "invalid parameter, cred/method/select/key is required"},
      {Params(smtp, "lpush", 0, "k"), "redis-auth credential is required, not smtp credential"},
      {Params(bobs, "lpush", 0, "k"), "invalid credential id:" + std::to_string(bobs) + " in app name:node one "},
      {Params(999, "lpush", 0, "k"), "invalid credential id:999 in app name:node one "},
  };
  for (const Case& c : cases) {
    base::AppData d;
    d.name = "node one";
    d.template_ = "redis-trigger";
    // The settings are read from the runtime part, which has to exist before it is written
    // through.
    d.runtime.emplace();
    d.runtime->parameters = c.params;
    base::BaseApp b;
    b.User = "alice";
    auto s = apps::trigger::NewRedisTrigger(&d, b);
    EXPECT_EQ(s.ok() ? "" : s.status().message(), c.error) << c.params;
    if (s.ok()) {
      EXPECT_EQ(s->Method, c.method);
    }
  }
  // This server's own Redis database is no trigger's list; another database of it is.
  env::RunTimeCmdFlag.RedisIp = "localhost";
  env::RunTimeCmdFlag.RedisPort = std::to_string(server.port());
  for (auto [db, error] : {std::pair{0, wrap + "the server's own Redis database cannot be listened to"}, {1, std::string()}}) {
    base::AppData d;
    d.name = "node one";
    d.template_ = "redis-trigger";
    d.runtime.emplace();
    d.runtime->parameters = Params(own, "lpush", db, "k");
    base::BaseApp b;
    b.User = "alice";
    auto s = apps::trigger::NewRedisTrigger(&d, b);
    EXPECT_EQ(s.ok() ? "" : s.status().message(), error);
  }
  // These settings are process-wide; left in place, they could make a later test's server on the
  // same port count as the server's own.
  env::RunTimeCmdFlag.RedisIp.clear();
  env::RunTimeCmdFlag.RedisPort.clear();
}

// The listener has to take from the end opposite the push. After LPUSH of a and then b the list
// reads b, a, so the oldest element is on the right; after RPUSH it is on the left.
TEST_F(RedisTriggerTest, ElementsBecomeRunsFirstInFirstOut) {
  RedisServer server;
  struct Case {
    const char* method;
    const char* push;
  };
  for (const Case c : {Case{"lpush", "LPUSH"}, Case{"rpush", "RPUSH"}}) {
    {
      std::lock_guard lock(mu_);
      // Both rounds share the fixture, and the second would otherwise begin with three runs
      // already counted.
      runs_.clear();
    }
    // The first node is invalid: the second one's settings are used.
    auto w = Save({Params(Cred("alice", server.port(), ""), "pop", 0, "bad"),
                   Params(Cred("alice", server.port(), ""), c.method, 3, "jobs")});
    listeners_.CreateOrUpdate(w);
    ASSERT_TRUE(Listening(w.Id));
    EXPECT_EQ(listeners_.Running().at(w.Id).Key, "jobs");
    auto conn = utils::RedisConnection::Dial("127.0.0.1", server.port(), 2000, 2000);
    // The selected database belongs to the connection, so the pushes below have to use this same
    // one; On dials anew each time and would push to database 0.
    ASSERT_TRUE((*conn)->Command({"SELECT", "3"}).ok());
    // The last element looks like JSON and must still arrive as the text that was pushed.
    for (const char* e : {"a", "b", R"({"n":1})"}) ASSERT_TRUE((*conn)->Command({c.push, "jobs", e}).ok());
    ASSERT_TRUE(Eventually([&] { return Runs().size() == 3; })) << c.method;
    EXPECT_EQ(Runs(), (std::vector<std::string>{"a", "b", R"({"n":1})"})) << c.method;
    listeners_.Close(w.Id);
    EXPECT_FALSE(listeners_.Has(w.Id));
  }
}

TEST_F(RedisTriggerTest, ManyElementsKeepTheirOrderWithOrWithoutBlmpop) {
  for (const bool refused : {false, true}) {
    {
      std::lock_guard lock(mu_);
      runs_.clear();
    }
    // A server for each round, so that the permission taken away in one does not carry over to
    // another.
    RedisServer server;
    // A server that does not let the listener take several at once gets single pops.
    if (refused) On(server, {"ACL", "SETUSER", "default", "-blmpop"});
    auto w = Save({Params(Cred("alice", server.port(), ""), "lpush", 0, "q")});
    std::vector<std::string> pushed;
    std::vector<std::string_view> lpush{"LPUSH", "q"};
    // The strings are all in place before the next loop takes views of them. Filling both vectors
    // in one loop would let pushed grow and move its strings, leaving earlier views dangling.
    for (int i = 0; i < 250; ++i) pushed.push_back(std::to_string(i));
    for (const auto& e : pushed) lpush.push_back(e);
    auto conn = utils::RedisConnection::Dial("127.0.0.1", server.port(), 2000, 2000);
    // Pushed in one command before the listener starts, so a backlog of 250 awaits it, with "0" at
    // the tail as the first to be taken.
    ASSERT_TRUE((*conn)->Command(lpush).ok());
    listeners_.CreateOrUpdate(w);
    ASSERT_TRUE(Eventually([&] { return Runs().size() == pushed.size(); })) << refused;
    EXPECT_EQ(Runs(), pushed) << refused;
    // A refused BLMPOP only changes how elements are taken; unlike a refused AUTH it does not end
    // the listener.
    EXPECT_TRUE(listeners_.Has(w.Id)) << refused;
    listeners_.Close(w.Id);
  }
}

TEST_F(RedisTriggerTest, RefusedAuthEndsTheListenerAndThePassRetries) {
  RedisServer server("s3cret");
  auto w = Save({Params(Cred("alice", server.port(), "wrong"), "lpush", 0, "q")});
  On(server, {"LPUSH", "q", "x"});
  listeners_.CreateOrUpdate(w);
  ASSERT_TRUE(Eventually([&] { return !listeners_.Has(w.Id); })) << "a refused AUTH ends the listener";
  // The element is still in the list: a listener that could not log in has taken nothing.
  EXPECT_EQ(On(server, {"LLEN", "q"}).integer, 1);
  // The credential is fixed; the next pass starts the listener again.
  Save({Params(Cred("alice", server.port(), "s3cret"), "lpush", 0, "q")}, true, w.Id);
  ASSERT_TRUE(listeners_.Reconcile().ok());
  ASSERT_TRUE(Eventually([&] { return Runs().size() == 1; }));
  EXPECT_EQ(Runs()[0], "x");
  // A server without a password is not sent the empty one.
  RedisServer open;
  auto w2 = Save({Params(Cred("alice", open.port(), ""), "rpush", 0, "q")});
  listeners_.CreateOrUpdate(w2);
  On(open, {"RPUSH", "q", "y"});
  // Two in all, because "x" from the first server is still recorded.
  ASSERT_TRUE(Eventually([&] { return Runs().size() == 2; }));
}

TEST_F(RedisTriggerTest, ThePassFollowsTheStore) {
  RedisServer server;
  const int64_t cred = Cred("alice", server.port(), "");
  auto w = Save({Params(cred, "lpush", 0, "one")});
  auto off = Save({Params(cred, "lpush", 0, "off")}, false);
  ASSERT_TRUE(listeners_.Reconcile().ok());
  ASSERT_TRUE(Listening(w.Id));
  EXPECT_FALSE(listeners_.Has(off.Id));
  // A new key saved elsewhere replaces the listener: one listens, on the new key.
  Save({Params(cred, "lpush", 0, "two")}, true, w.Id);
  ASSERT_TRUE(listeners_.Reconcile().ok());
  ASSERT_EQ(listeners_.Running().size(), 1u);
  EXPECT_EQ(listeners_.Running().at(w.Id).Key, "two");
  // Pushed to the old key first, so a listener left on it would have its chance. The single run
  // "new" and the one element remaining in "one" show that nobody listens there.
  On(server, {"LPUSH", "one", "old"});
  On(server, {"LPUSH", "two", "new"});
  ASSERT_TRUE(Eventually([&] { return Runs().size() == 1; }));
  EXPECT_EQ(Runs()[0], "new");
  EXPECT_EQ(On(server, {"LLEN", "one"}).integer, 1);
  // Disabled elsewhere: the announcement stops it at once, and so would the pass.
  ASSERT_TRUE(models::EnabledWorkflowWithStatus(w.Id, false).ok());
  // Only the id is passed, so what to do comes from the stored row: the same call stops the
  // listener here and starts it again below. Has is checked without waiting, as the change is made
  // before the call returns.
  listeners_.WorkflowChanged(w.Id);
  EXPECT_FALSE(listeners_.Has(w.Id));
  ASSERT_TRUE(listeners_.Reconcile().ok());
  EXPECT_FALSE(listeners_.Has(w.Id));
  ASSERT_TRUE(models::EnabledWorkflowWithStatus(w.Id, true).ok());
  listeners_.WorkflowChanged(w.Id);
  EXPECT_TRUE(listeners_.Has(w.Id));
}

TEST_F(RedisTriggerTest, RunsAreMadeFromTheWorkflowAsLastStored) {
  RedisServer server;
  const int64_t cred = Cred("alice", server.port(), "");
  auto w = Save({Params(cred, "lpush", 0, "q")});
  listeners_.CreateOrUpdate(w);
  ASSERT_TRUE(Listening(w.Id));
  auto names = [&] {
    std::lock_guard lock(mu_);
    return names_;
  };
  On(server, {"LPUSH", "q", "a"});
  // The first run has to be made before the rename, or "a" might already carry the new name.
  ASSERT_TRUE(Eventually([&] { return Runs().size() == 1; }));
  // Saved elsewhere with the same list settings: the listener keeps listening and the
  // announcement, or else the pass, hands it the stored workflow.
  Save({Params(cred, "lpush", 0, "q")}, true, w.Id, "renamed");
  listeners_.WorkflowChanged(w.Id);
  On(server, {"LPUSH", "q", "b"});
  ASSERT_TRUE(Eventually([&] { return Runs().size() == 2; }));
  Save({Params(cred, "lpush", 0, "q")}, true, w.Id, "again");
  ASSERT_TRUE(listeners_.Reconcile().ok());
  On(server, {"LPUSH", "q", "c"});
  ASSERT_TRUE(Eventually([&] { return Runs().size() == 3; }));
  // One name per way of learning the workflow: the start, the announcement and the pass.
  EXPECT_EQ(names(), (std::vector<std::string>{"lists", "renamed", "again"}));
  EXPECT_EQ(Runs(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(RedisTriggerTest, AFailedRunCreationPutsTheElementBack) {
  RedisServer server;
  fail_next_ = 1;
  auto w = Save({Params(Cred("alice", server.port(), ""), "lpush", 0, "q")});
  On(server, {"LPUSH", "q", "a"});
  On(server, {"LPUSH", "q", "b"});
  listeners_.CreateOrUpdate(w);
  ASSERT_TRUE(Eventually([&] { return Runs().size() == 2; }));
  // "a" fails once and goes back to the end it was taken from, so it is tried again before "b".
  // Put at the other end, it would give a, b, a.
  EXPECT_EQ(Attempts(), (std::vector<std::string>{"a", "a", "b"}));
  // The listener pauses 60 seconds after the failure, once; on the fake clock.
  EXPECT_EQ(clock_.SleepCount(std::chrono::seconds(60)), 1u);
}

TEST_F(RedisTriggerTest, AListenerStoppedWhileConnectingNeverPolls) {
  // A server that accepts and never answers.
  int port = 0;
  int fd = vireon::testing::SilentLoopbackListener(&port);
  ASSERT_GE(fd, 0);
  // The password is not empty, so the listener begins with AUTH and then waits for an answer that
  // does not come.
  auto w = Save({Params(Cred("alice", port, "pw"), "lpush", 0, "q")});
  listeners_.CreateOrUpdate(w);
  pollfd p{fd, POLLIN, 0};
  // Waits at most five seconds for the connection; accept alone would block for good if the
  // listener never dialled.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  int peer = ::accept(fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  std::string seen;
  ASSERT_TRUE(Eventually([&] {
    char buf[256];
    pollfd q{peer, POLLIN, 0};
    // The short poll keeps read from blocking, so Eventually can look at its own time limit. The
    // bytes are gathered because a command may arrive in pieces.
    if (::poll(&q, 1, 10) == 1) {
      ssize_t n = ::read(peer, buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<size_t>(n));
    }
    return seen.find("AUTH") != std::string::npos;
  }));
  listeners_.Close(w.Id);
  EXPECT_FALSE(listeners_.Has(w.Id));
  // The listener's socket is shut down at once: the peer reads its end.
  ASSERT_TRUE(Eventually([&] {
    char buf[256];
    pollfd q{peer, POLLIN, 0};
    if (::poll(&q, 1, 10) != 1) return false;
    ssize_t n = ::read(peer, buf, sizeof buf);
    if (n > 0) seen.append(buf, static_cast<size_t>(n));
    // A read of 0 is the end of the stream, so from here on seen holds everything the listener
    // sent on this connection.
    return n == 0;
  }));
  // "POP" is part of the name of each list command that takes elements, blocking or not, so one
  // search covers them.
  EXPECT_EQ(seen.find("POP"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("SELECT"), std::string::npos) << seen;
  ::close(peer);
  ::close(fd);
}

}  // namespace
}  // namespace vireon::tasks
