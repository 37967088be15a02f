/*
 * Checks the node list against daemon rows written straight into a test database. The fixture
 * fixes the time zone and the node's own address, since both decide what is listed and how times
 * read, and puts them back afterwards. The handler is called directly on a context, without routes
 * or a gate.
 */
#include "controllers/system_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <stdlib.h>
#include <time.h>

#include "global/identity.h"
#include "models/db_util.h"
#include "models/models.h"
#include "testing/store_fixture.h"
#include "utils/time_source.h"
#include "utils/json.h"

namespace vireon::controllers {
namespace {

// The node list shows the daemon slots that run on the node: placed there, no command, a
// heartbeat of the last 120 seconds; their stored times are answered in the local zone.
class SystemNodeTest : public ::testing::Test, protected vireon::testing::StoreFixture {
 protected:
  void SetUp() override {
    // An unset TZ is remembered as an empty string, which TearDown takes as the sign to unset it
    // again.
    old_tz_ = getenv("TZ") ? getenv("TZ") : "";
    ::setenv("TZ", "CST-8", 1);  // UTC+8, no summer time
    ::tzset();
    old_ip_ = global::LocalIp;
    global::LocalIp = "10.0.0.7";
    OpenStore({}, {.register_models = models::RegisterModels, .db_prefix = "sysnode"});
  }
  void TearDown() override {
    CloseStore();
    global::LocalIp = old_ip_;
    if (old_tz_.empty()) ::unsetenv("TZ");
    else ::setenv("TZ", old_tz_.c_str(), 1);
    ::tzset();
  }
  // Adds one daemon row; the arguments are the parts that decide whether it is listed, plus a pid
  // to recognise it by. The heartbeat is given as an age, so it stays relative to the current
  // time.
  void Slot(const std::string& ip, const std::string& cmd, std::chrono::seconds beat_ago, const std::string& pid) {
    auto r = db_->Exec(
        "insert into daemon (workflow_id, name, pid, filename, execute_ip, last_heartbeat_time, cmd, create_at, "
        "update_at) values (5, 'd', ?, 'f.py', ?, ?, ?, '2026-03-10 10:00:00', '2026-03-10 10:30:00')",
        {pid, ip, models::StoredTime(*db_, utils::Now() - beat_ago), cmd});
    ASSERT_TRUE(r.ok()) << r.status().message();
  }

 private:
  std::string old_tz_, old_ip_;
};

TEST_F(SystemNodeTest, TheNodeShowsTheDaemonsRunningOnItInTheLocalZone) {
  using namespace std::chrono_literals;
  // Only this row meets all three conditions. Each of the others breaks just one, the third by a
  // single second: 121 against 120.
  Slot("10.0.0.7", "", 5s, "4321");
  Slot("10.0.0.7", "stop", 5s, "1");    // told to stop
  Slot("10.0.0.7", "", 121s, "2");      // no heartbeat for too long
  Slot("10.0.0.8", "", 5s, "3");        // another node's
  http::Context ctx;
  http::Session session(nullptr, "", {}, true);
  BaseController c(ctx, session);
  // No gate runs here, so the user is set by hand.
  c.User = "ann";
  SystemController::Node(c);

  auto doc = json::Parse(ctx.response.body);
  ASSERT_TRUE(doc.ok()) << ctx.response.body;
  const auto& node = (*doc)["response"]["list"][0];
  EXPECT_EQ(node["ip"], "10.0.0.7");
  ASSERT_EQ(node["RunningDaemonCount"], 1) << ctx.response.body;
  const auto& d = node["runningDaemonList"][0];
  EXPECT_EQ(d["pid"], "4321");
  EXPECT_EQ(d["executeIp"], "10.0.0.7");
  // The stored 10:00:00 is taken as local time: it gains the offset and the hour does not shift.
  EXPECT_EQ(d["createAt"], "2026-03-10T10:00:00+08:00");
  EXPECT_EQ(d["updateAt"], "2026-03-10T10:30:00+08:00");
  // The heartbeat depends on when the test runs, so only its offset can be compared.
  EXPECT_TRUE(d["lastHeartbeatTime"].get<std::string>().ends_with("+08:00")) << d["lastHeartbeatTime"];
}

}  // namespace
}  // namespace vireon::controllers
