#pragma once
// WeChat Work customer-service nodes: "send-weixin-kefu-message" answers the customer whose
// message started the run (text, image, file, video or a link card) through the account that
// received it, with the credential of the workflow's owner for the account's corp.

#include <span>

#include "base/node_type.h"

namespace vireon::apps::weixin_kefu {

// The node-type rows of this family.
std::span<const base::NodeType> WeiXinKeFuApps();

}  // namespace vireon::apps::weixin_kefu
