/*
 * Builds the JSON answers for the node list, the release check and the self-upgrade. A handler
 * takes its data from the models layer and wraps it in one of the small answer structs, whose
 * JsonFields sets the keys sent. The node list's daemon times are first brought to the server's
 * own offset. An upgrade holds a process-wide mutex for as long as it runs.
 */
#include "controllers/system_controller.h"

#include <map>
#include <mutex>
#include <vector>

#include "controllers/time_text.h"
#include "models/node_list.h"
#include "models/product_version.h"
#include "models/user.h"

namespace vireon::controllers {
namespace {

struct NodeAnswer {
  std::vector<models::NodeInfo> list;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("list", &NodeAnswer::list)); }
};

struct SystemVersionAnswer {
  std::string latestVersion, currentVersion;
  bool upgrade = false;
  std::map<std::string, std::string> download;
  static constexpr auto JsonFields() {
    using A = SystemVersionAnswer;
    return std::make_tuple(json::Field("latestVersion", &A::latestVersion),
                           json::Field("currentVersion", &A::currentVersion), json::Field("upgrade", &A::upgrade),
                           json::Field("download", &A::download));
  }
};

struct UpgradeAnswer {
  std::string data;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("data", &UpgradeAnswer::data)); }
};

// A daemon time in the server's zone: a text with its own offset (a UTC one, say) is moved
// to the local offset; a stored text without one is a local time already.
std::string LocalRfc3339(const std::string& text) {
  // "2024-05-01T10:00:00Z" parses and, at offset +02:00, comes out as 12:00:00+02:00. "2024-05-01
  // 10:00:00" has 19 characters, one too few for the parser, so it takes the second path.
  if (auto t = ParseRfc3339(text); t.ok()) return utils::FormatRfc3339(*t);
  return StoredTimeToRfc3339(text);
}

// One upgrade at a time: it moves the files of the working folder.
std::mutex upgrade_mu;

}  // namespace

void SystemController::Node(BaseController& c) {
  NodeAnswer a{models::GetNodeList()};
  for (auto& node : a.list) {
    for (auto& d : node.RunningDaemonList) {
      d.LastHeartbeatTime = LocalRfc3339(d.LastHeartbeatTime);
      d.CreateAt = LocalRfc3339(d.CreateAt);
      d.UpdateAt = LocalRfc3339(d.UpdateAt);
    }
  }
  c.ResponseJsonOK(a);
}

void SystemController::CheckVersion(BaseController& c) {
  auto local = models::GetLatestLocalVersion();
  auto online = models::GetLatestOnlineVersion();
  // Both lookups have run by now; when both failed, the local error is the one answered.
  if (!local.ok()) return c.ResponseJsonError(kInternalError, local.status().message());
  if (!online.ok()) return c.ResponseJsonError(kInternalError, online.status().message());
  c.ResponseJsonOK(SystemVersionAnswer{online->LatestVersion, *local,
                                       models::UpgradeDue(*local, *online), online->Download});
}

void SystemController::Upgrade(BaseController& c) {
  if (!models::IsAdministrator(c.User)) return c.ResponseJsonError(kPermissionDenied, kPermissionDenied);
  // Tries the lock without waiting: a second request is refused at once and does not queue for
  // another upgrade. The lock is let go on every return below.
  std::unique_lock lock(upgrade_mu, std::try_to_lock);
  if (!lock.owns_lock()) return c.ResponseJsonError(kInternalError, "an upgrade is already running");
  auto answer = models::DoUpgrade();
  if (!answer.error.ok()) return c.ResponseJsonError(kInternalError, answer.error.message());
  c.ResponseJsonOK(UpgradeAnswer{answer.message});
}

}  // namespace vireon::controllers
