/*
 * Drives socket listeners with real TCP and UDP clients on loopback, once for each of two
 * databases. AddWorkflow stores a workflow and has its socket row made from the graph; StartOrStop
 * then brings the listener in line with that row. Events go either to a trigger that records them
 * in the fixture or, with Real, on to the run queue. They arrive on another thread, so the records
 * are guarded by mu_ and the tests poll with Eventually.
 */
#include "pkg/socket/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "env/settings.h"
#include "models/execution.h"
#include "models/models.h"
#include "models/workflow.h"
#include "testing/process.h"
#include "testing/store_fixture.h"
#include "utils/json.h"
#include "utils/queue.h"

namespace vireon::socket {
namespace {

using namespace std::chrono_literals;
using vireon::testing::Eventually;
using vireon::testing::FreePort;

// A loopback client socket; -1 on failure.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
// Gives the client's end in the form that an event's Addr has. Only the port is read from the
// socket: an unconnected UDP socket has no fixed local address, so the loopback address is written
// out.
std::string LocalAddr(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}
// The probe is a real connection, so a listener that accepts Connect or Close would report it as
// events.
bool Listening(int port) {
  int fd = Connect(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}
// Sends one datagram; answers the sender's address.
std::string SendUdp(int port, const std::string& data) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Read after sendto, which gives the unbound socket its port, and before the close, which gives
  // it up.
  std::string from = LocalAddr(fd);
  ::close(fd);
  return from;
}

// The port goes into the JSON as a string, while events is inserted as it stands and must itself
// be a JSON array.
std::string SocketGraph(const std::string& type, int port, const std::string& events,
                        const std::string& engine = "fast") {
  return R"({"engine":")" + engine + R"(","apps":[{"instId":"s","template":"socket","parameters":{"type":")" + type +
         R"(","host":"127.0.0.1","port":")" + std::to_string(port) + R"(","events":)" + events + "}}]}";
}

// The parameter chooses the database: true for MySQL, false for SQLite.
class SocketTest : public ::testing::TestWithParam<bool>, protected vireon::testing::StoreFixture {
 protected:
  void SetUp() override {
    env::RunTimeCmdFlag.DbDriver = GetParam() ? "mysql" : "sqlite3";
    OpenStore({.mysql = GetParam()}, {.register_models = models::RegisterModels, .db_prefix = "socket"});
  }
  void TearDown() override {
    // The listeners go first, then the threads are joined, and the store is closed last, when none
    // of them can use it.
    listeners_.reset();
    group_.StopAndJoin();
    CloseStore();
    env::RunTimeCmdFlag.DbDriver = "sqlite3";
  }

  // Listeners whose runs are recorded here (fail_ first failures) instead of created.
  Listeners& Recording(int fail = 0) {
    fail_ = fail;
    ListenerOptions o;
    o.initial_backoff = 1ms;
    o.max_backoff = 4ms;
    o.trigger = [this](const Event& e, int64_t id) -> Delivery {
      // The second field tells the listener what to do after an error: true makes it end, false
      // makes it try the same event again.
      if (gone_.load()) return {Status::Error("no such workflow"), true};
      // The count before the decrement decides: with 3 the calls see 3, 2 and 1 and fail, and the
      // fourth sees 0 and is recorded.
      if (fail_.fetch_sub(1) > 0) return {Status::Error("server busy"), false};
      std::lock_guard lock(mu_);
      events_.push_back(e);
      ids_.push_back(id);
      return {};
    };
    listeners_ = std::make_unique<Listeners>(o);
    listeners_->Start(group_);
    return *listeners_;
  }
  Listeners& Real() {
    listeners_ = std::make_unique<Listeners>();
    listeners_->Start(group_);
    return *listeners_;
  }
  // Returns a copy made under the lock, so a test can look through it while more events arrive.
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  int64_t AddWorkflow(const std::string& graph, bool enabled = true) {
    auto r = db_->Exec("INSERT INTO workflow (name, user, enabled, trigger_app, engine, apps) VALUES (?,?,?,?,?,?)",
                       {std::string("sock"), std::string("ann"), enabled, std::string("socket"),
                        std::string("fast"), graph});
    EXPECT_TRUE(r.ok()) << r.status().message();
    const int64_t id = r.ok() ? r->last_insert_id : 0;
    // Makes the socket row from the stored graph. StartOrStop works from that row, so a test that
    // changes the graph later has to call this again.
    EXPECT_TRUE(models::AddOrUpdateSocket(id).ok());
    return id;
  }
  models::Socket Row(int64_t id) {
    auto r = models::GetSocket(id);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : models::Socket{};
  }

  utils::ThreadGroup group_;
  std::unique_ptr<Listeners> listeners_;
  std::mutex mu_;
  std::vector<Event> events_;
  std::vector<int64_t> ids_;
  std::atomic<int> fail_{0};
  std::atomic<bool> gone_{false};
};

TEST_P(SocketTest, TheRowIsWrittenFromTheSocketNode) {
  const int64_t udp = AddWorkflow(SocketGraph("udp", 9999, R"(["Connect","Close"])"), false);
  models::Socket row = Row(udp);
  EXPECT_EQ(row.Events, "Data") << "a UDP listener only has datagrams";
  EXPECT_EQ(row.Name, "sock");
  EXPECT_FALSE(row.Enabled);
  EXPECT_EQ(row.BufferSize, 0);
  const int64_t tcp = AddWorkflow(SocketGraph("tcp", 9000, R"(["Connect","Data","Close"])"));
  EXPECT_EQ(Row(tcp).Events, "Connect/Data/Close");
  EXPECT_TRUE(Row(tcp).Enabled);
  // A port that is no number changes nothing.
  const int64_t old_id = Row(tcp).Id;
  ASSERT_TRUE(db_->Exec("UPDATE workflow SET apps=? WHERE id=?", {SocketGraph("tcp", 0, "[]"), tcp}).ok());
  // SocketGraph takes the port as an int, so a bad one is made in two steps: port 0 is stored as
  // "0", and that text is then replaced by "80a".
  ASSERT_TRUE(db_->Exec("UPDATE workflow SET apps=REPLACE(apps, '\"0\"', '\"80a\"') WHERE id=?", {tcp}).ok());
  Status bad = models::AddOrUpdateSocket(tcp);
  EXPECT_EQ(bad.message(), "strconv.ParseInt: parsing \"80a\": invalid syntax");
  // The same Id and port show that the old row was left in place and not deleted and made anew.
  EXPECT_EQ(Row(tcp).Id, old_id);
  EXPECT_EQ(Row(tcp).Port, "9000");
}

TEST_P(SocketTest, TcpEventsFollowTheAcceptedSet) {
  struct Case {
    std::string events;
    std::vector<std::string> actions;
  };
  const Case cases[] = {{R"(["Connect","Data","Close"])", {"Connect", "Data", "Close"}},
                        {R"(["Data"])", {"Data"}},
                        {R"(["Close"])", {"Close"}}};
  Listeners& l = Recording();
  for (const auto& c : cases) {
    {
      // The same fixture records all three cases, so the events of the one before are dropped
      // first.
      std::lock_guard lock(mu_);
      events_.clear();
    }
    const int port = FreePort();
    const int64_t id = AddWorkflow(SocketGraph("tcp", port, c.events));
    l.StartOrStop(id);
    ASSERT_TRUE(l.IsOpen(id));
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    const std::string me = LocalAddr(fd);
    // Of these cases, only the one with several actions accepts Connect. Its event is awaited
    // before the write so that the order of the events is fixed.
    if (c.actions.size() > 1) {
      ASSERT_TRUE(Eventually([&] { return Events().size() == 1; }));  // the connect first
    }
    ASSERT_EQ(::write(fd, "hi", 2), 2);
    // Where Data is accepted, it must be recorded before the socket closes. With only Close
    // accepted the bytes give no event, so there is nothing to wait for.
    if (c.events.find("Data") != std::string::npos) {
      ASSERT_TRUE(Eventually([&] {
        for (const auto& e : Events())
          if (e.Action == "Data") return true;
        return false;
      }));
    }
    ::close(fd);
    ASSERT_TRUE(Eventually([&] { return Events().size() == c.actions.size(); })) << c.events;
    auto got = Events();
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Action, c.actions[i]) << c.events;
      // Connect and Close carry no data; the address is the client's in all three.
      EXPECT_EQ(got[i].Data, got[i].Action == "Data" ? "hi" : "");
      EXPECT_EQ(got[i].Addr, me);
    }
    l.Close(id);
    // Checked without polling: the port is already free when Close returns.
    EXPECT_FALSE(Listening(port));
  }
}

TEST_P(SocketTest, AUdpDatagramIsCutToTheBufferAndDisablingEndsTheListener) {
  Listeners& l = Recording();
  const int port = FreePort();
  const int64_t id = AddWorkflow(SocketGraph("udp", port, "[]"));
  l.StartOrStop(id);
  const std::string from = SendUdp(port, std::string(2000, 'x'));
  ASSERT_TRUE(Eventually([&] { return Events().size() == 1; }));
  // The row's buffer size of 0 gives a buffer of 1024 bytes. The other 976 bytes of the datagram
  // are dropped and don't come as a second event.
  EXPECT_EQ(Events()[0].Data, std::string(1024, 'x'));
  EXPECT_EQ(Events()[0].Addr, from);
  EXPECT_EQ(Events()[0].Action, "Data");
  ASSERT_TRUE(models::EnabledWorkflowWithStatus(id, false).ok());
  // Nothing tells the listener that the workflow was disabled. The next datagram makes it find
  // out, and it ends without reporting that datagram.
  SendUdp(port, "late");
  EXPECT_TRUE(Eventually([&] { return !l.IsOpen(id); }));
  EXPECT_EQ(Events().size(), 1u);
}

TEST_P(SocketTest, TheStopMarkerFromLoopbackEndsTheListenerAndLaterItIsData) {
  Listeners& l = Recording();
  const int port = FreePort();
  const int64_t id = AddWorkflow(SocketGraph("tcp", port, R"(["Data"])"));
  l.StartOrStop(id);
  int fd = Connect(port);
  // The marker counts only at the start of what is read: after a leading "x" the 20 bytes are
  // ordinary data.
  ASSERT_EQ(::write(fd, "x" "wezdsuzvk#ddlaeyzbu", 20), 20);
  // The first write must be read before the second is sent, as TCP could otherwise hand both over
  // in one read and the marker wouldn't stand at the start.
  ASSERT_TRUE(Eventually([&] { return Events().size() == 1; }));
  ASSERT_EQ(::write(fd, "wezdsuzvk#ddlaeyzbu", 19), 19);
  EXPECT_TRUE(Eventually([&] { return !Listening(port); }));
  // The listener closes its port and then leaves the registry, on its loop's thread.
  EXPECT_TRUE(Eventually([&] { return !l.IsOpen(id); }));
  ::close(fd);
  EXPECT_EQ(Events().size(), 1u);

  const int uport = FreePort();
  const int64_t uid = AddWorkflow(SocketGraph("udp", uport, "[]"));
  l.StartOrStop(uid);
  // Text after the marker doesn't matter: the datagram ends the listener and isn't reported.
  SendUdp(uport, "wezdsuzvk#ddlaeyzbu and more");
  EXPECT_TRUE(Eventually([&] { return !l.IsOpen(uid); }));
  EXPECT_EQ(Events().size(), 1u);
}

TEST_P(SocketTest, AFailedRunCreationBacksOffAndGoesOnUntilTheWorkflowIsGone) {
  Listeners& l = Recording(3);
  const int port = FreePort();
  const int64_t id = AddWorkflow(SocketGraph("udp", port, "[]"));
  l.StartOrStop(id);
  SendUdp(port, "one");
  // Three attempts fail and the fourth delivers, so the event is recorded just once.
  ASSERT_TRUE(Eventually([&] { return Events().size() == 1; }));
  EXPECT_EQ(Events()[0].Data, "one") << "the event is tried again, not lost";
  EXPECT_TRUE(l.IsOpen(id));
  // From here each delivery reports that the workflow is gone, so the listener gives up instead of
  // backing off.
  gone_.store(true);
  SendUdp(port, "two");
  EXPECT_TRUE(Eventually([&] { return !l.IsOpen(id); }));
}

TEST_P(SocketTest, OneListenerPerWorkflowAndTheSameAddressIsANoOp) {
  Listeners& l = Recording();
  const int a = FreePort();
  const int64_t id = AddWorkflow(SocketGraph("tcp", a, R"(["Data"])"));
  l.StartOrStop(id);
  l.StartOrStop(id);  // same host, port and type: stays
  EXPECT_TRUE(Listening(a));
  // A second listener of another workflow on a port in use only logs its listen error.
  const int64_t other = AddWorkflow(SocketGraph("tcp", a, R"(["Data"])"));
  l.StartOrStop(other);
  // The port is taken by the first workflow's listener, so this one never opens, and the first
  // stays open.
  EXPECT_FALSE(l.IsOpen(other));
  EXPECT_TRUE(l.IsOpen(id));
  const int b = FreePort();
  // The graph and the row are moved to the new port while the listener still holds the old one.
  ASSERT_TRUE(db_->Exec("UPDATE workflow SET apps=? WHERE id=?", {SocketGraph("tcp", b, R"(["Data"])"), id}).ok());
  ASSERT_TRUE(models::AddOrUpdateSocket(id).ok());
  // An announced change of this workflow: its listener no longer matches the row.
  l.WorkflowChanged(id);
  // The change only closes the listener that no longer fits; opening the new port takes the
  // StartOrStop below.
  EXPECT_FALSE(l.IsOpen(id));
  EXPECT_FALSE(Listening(a));
  l.StartOrStop(id);
  EXPECT_TRUE(Listening(b));
  ASSERT_TRUE(models::EnabledWorkflowWithStatus(id, false).ok());
  ASSERT_TRUE(db_->Exec("UPDATE `socket` SET enabled=? WHERE workflow_id=?", {false, id}).ok());
  // With the row disabled, the same call that opened the port now closes it.
  l.StartOrStop(id);
  EXPECT_FALSE(Listening(b));
}

TEST_P(SocketTest, AnEventBecomesARunWithTheEventAsTriggerData) {
  Listeners& l = Real();
  const int port = FreePort();
  const int64_t id = AddWorkflow(SocketGraph("udp", port, "[]"));
  l.StartOrStop(id);
  const std::string from = SendUdp(port, "ping\xff");
  std::string uid;
  // The pop removes the entry, so the poll must stop at the first success and keep the uid it cut
  // out after the '#'.
  ASSERT_TRUE(Eventually([&] {
    auto q = utils::LPopQueue("execution#queue", "fast");
    if (!q.ok() || !*q) return false;
    uid = (*q)->substr((*q)->find('#') + 1);  // "user#uid"
    return true;
  }));
  auto run = models::GetFastExecution(uid);
  ASSERT_NE(run, nullptr);
  // The run is a shared object with its own lock, which must be held while its record is read.
  std::lock_guard lock(run->mu);
  // Byte FF isn't valid UTF-8 and reaches the trigger data as U+FFFD, so the JSON stays valid.
  EXPECT_EQ(run->record.TriggerData, R"({"Action":"Data","Data":"ping)" "\xEF\xBF\xBD" R"(","Addr":")" + from + "\"}");
  EXPECT_EQ(run->record.Mode, "trigger");
  EXPECT_EQ(run->record.TriggerApp, "socket");
  EXPECT_EQ(run->record.WorkflowId, id);
}

// The whole 127 range, ::1 and an IPv4 loopback address mapped into IPv6 count. The wildcard
// addresses and text that is no address don't.
TEST(SocketAddressTest, LoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {{"127.0.0.1", true},    {"127.3.2.1", true}, {"::1", true},
                                                {"::ffff:127.0.0.1", true}, {"10.0.0.1", false}, {"::", false},
                                                {"0.0.0.0", false},     {"nonsense", false}};
  for (const auto& [ip, loop] : cases) EXPECT_EQ(IsLoopbackAddress(ip), loop) << ip;
}

TEST(SocketEventTest, TheEventIsCompactJsonInItsKeyOrder) {
  EXPECT_EQ(EventJson({"Connect", "", "1.2.3.4:5"}), R"({"Action":"Connect","Data":"","Addr":"1.2.3.4:5"})");
  // The quote is escaped, and C3, the first byte of a two-byte letter that never ends, becomes one
  // U+FFFD.
  EXPECT_EQ(EventJson({"Data", "a\"\xc3", "x"}), "{\"Action\":\"Data\",\"Data\":\"a\\\"\xEF\xBF\xBD\",\"Addr\":\"x\"}");
}

// Runs each SocketTest twice; the lambda puts the database's name into the test name in place of
// an index.
INSTANTIATE_TEST_SUITE_P(Databases, SocketTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Mariadb") : std::string("Sqlite"); });

}  // namespace
}  // namespace vireon::socket
