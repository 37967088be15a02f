#include "engine/node_types.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "apps/approval/approval.h"
#include "apps/cloud/cloud.h"
#include "apps/db/db.h"
#include "apps/email/email.h"
#include "apps/file/file.h"
#include "apps/llm/llm.h"
#include "apps/logic/logic.h"
#include "apps/script/script.h"
#include "apps/ssh/ssh.h"
#include "apps/telegram/telegram.h"
#include "apps/trigger/trigger.h"
#include "apps/web/web.h"
#include "apps/weixin-kefu/weixin_kefu.h"
#include "apps/weixin-work/weixin_work.h"

namespace vireon::engine {
namespace {

using base::Awaits;
using base::NodeType;
using base::OnCancel;
using base::Successors;

// Triggers of the editor's vocabulary that no server builds (the desktop client runs them):
// they count as triggers for the workflow check and the start node, and the factory refuses
// them as it refuses any template without a node type.
constexpr NodeType kWithoutNodeType[] = {
    {.template_ = "email-trigger", .starts_workflow = true},
    {.template_ = "rpa-cmd-trigger", .starts_workflow = true},
};

struct Registry {
  std::vector<const NodeType*> all;
  std::unordered_map<std::string_view, const NodeType*> by_name;
};

const Registry& TheRegistry() {
  static const Registry registry = [] {
    Registry r;
    for (auto family : {apps::logic::LogicApps(), apps::trigger::TriggerApps(), apps::script::ScriptApps(), apps::web::WebApps(),
                        apps::file::FileApps(), apps::db::DbApps(), apps::llm::LlmApps(), apps::cloud::CloudApps(), apps::ssh::SshApps(), apps::email::EmailApps(),
                        apps::weixin_work::WeiXinWorkApps(), apps::weixin_kefu::WeiXinKeFuApps(), apps::telegram::TelegramApps(),
                        apps::approval::ApprovalApps(),
                        std::span<const NodeType>(kWithoutNodeType)}) {
      for (const NodeType& row : family) {
        if (r.by_name.emplace(row.template_, &row).second) r.all.push_back(&row);
      }
    }
    return r;
  }();
  return registry;
}

// The store and the vocabulary ask through base; any program that links the executor
// answers them from these rows before main runs.
[[maybe_unused]] const bool kInstalled = [] {
  base::InstallNodeTypes(&FindNodeType);
  return true;
}();

}  // namespace

const NodeType* FindNodeType(std::string_view name) {
  // A node run asks about a dozen times for the few types of its workflow: the last ones found on
  // this thread are compared before the name is hashed. The rows live as long as the process.
  struct Seen {
    std::string_view name;
    const NodeType* type = nullptr;
  };
  thread_local std::array<Seen, 4> seen{};
  thread_local size_t next = 0;
  for (const Seen& s : seen) {
    if (s.type && s.name == name) return s.type;
  }
  const auto& map = TheRegistry().by_name;
  auto it = map.find(name);
  if (it == map.end()) return nullptr;
  seen[next] = {it->first, it->second};
  next = (next + 1) % seen.size();
  return it->second;
}

const NodeType& NodeTypeOf(std::string_view name) {
  static constexpr NodeType kUnknown{};
  const NodeType* type = FindNodeType(name);
  return type ? *type : kUnknown;
}

std::span<const NodeType* const> NodeTypes() { return TheRegistry().all; }

}  // namespace vireon::engine
