#pragma once
// WeChat Work nodes: "send-weixin-work-bot-message" (a text or markdown message posted to a
// group through a group bot's webhook address, from a "weixin-work-bot" credential).

#include <chrono>
#include <span>
#include <string>

#include "base/app.h"
#include "base/node_type.h"

namespace vireon::apps::weixin_work {

// The node-type rows of this family.
std::span<const base::NodeType> WeiXinWorkApps();

// The whole exchange with the webhook, 5 s; tests shorten it.
std::chrono::milliseconds& BotMessageTimeout();

// The "send-weixin-work-bot-message" node's parameters as JSON, without the webhook address
// (it carries the bot's key); "" for another node.
std::string SendBotMessageString(const base::IApp& app);

}  // namespace vireon::apps::weixin_work
