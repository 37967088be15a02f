#pragma once
// Trigger nodes: they start workflows and output what started the run.

#include <span>

#include "base/node_type.h"

namespace vireon::apps::trigger {

// The node-type rows of this family.
std::span<const base::NodeType> TriggerApps();
// The rows of "daemon" and "socket" (daemon.cpp, socket.cpp).
std::span<const base::NodeType> DaemonNodes();
std::span<const base::NodeType> SocketNodes();
// The row of "telegram-bot-trigger" (telegram_bot_trigger.cpp).
std::span<const base::NodeType> TelegramNodes();
// The row of "weixin-kefu-trigger" (weixin_kefu_trigger.cpp).
std::span<const base::NodeType> WeiXinKeFuNodes();
// Ends every running "daemon" node's processes (shutdown: their runs end unfinished).
void StopDaemonNodes();

}  // namespace vireon::apps::trigger
