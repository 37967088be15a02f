#include "controllers/system_controller.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "models/node_list.h"
#include "utils/json.h"

namespace vireon::controllers {
namespace {

// A daemon the daemon subsystem reports in UTC is answered with the server's offset.
TEST(SystemNodeTest, DaemonTimesAreAnsweredInTheLocalZone) {
  std::string old_tz = getenv("TZ") ? getenv("TZ") : "";
  ::setenv("TZ", "CST-8", 1);  // UTC+8, no summer time
  ::tzset();
  models::RunningDaemonsHook() = [](const std::string& ip) {
    models::DaemonRecord d;
    d.Id = 3;
    d.ExecuteIp = ip;
    d.LastHeartbeatTime = "2026-03-10T02:00:00Z";
    d.CreateAt = "2026-03-10 10:00:00";  // a stored local text
    d.UpdateAt = "2026-03-10T04:30:00+02:00";
    return std::vector<models::DaemonRecord>{d};
  };
  http::Context ctx;
  http::Session session(nullptr, "", {}, true);
  BaseController c(ctx, session);
  c.User = "ann";
  SystemController::Node(c);
  models::RunningDaemonsHook() = nullptr;
  if (old_tz.empty()) ::unsetenv("TZ");
  else ::setenv("TZ", old_tz.c_str(), 1);
  ::tzset();

  auto doc = json::Parse(ctx.response.body);
  ASSERT_TRUE(doc.ok()) << ctx.response.body;
  const auto& node = (*doc)["response"]["list"][0];
  EXPECT_EQ(node["RunningDaemonCount"], 1);
  const auto& d = node["runningDaemonList"][0];
  EXPECT_EQ(d["lastHeartbeatTime"], "2026-03-10T10:00:00+08:00");
  EXPECT_EQ(d["createAt"], "2026-03-10T10:00:00+08:00");
  EXPECT_EQ(d["updateAt"], "2026-03-10T10:30:00+08:00");
  EXPECT_EQ(d["executeIp"], node["ip"]);
}

}  // namespace
}  // namespace vireon::controllers
