#pragma once
// The route table of the JSON API: which method and path reach which handler.

#include <vector>

#include "controllers/base_controller.h"

namespace vireon::routers {

// Every row of the API, grouped by namespace in the order "/workflow", "/execution", "/job",
// "/credential", "/user", "/webhook", "/chatbot", "/api", "/daemon", "/form", "/approval",
// "/system", "/snippet", "/local_variable", "/env_variable", "/auth", "/weixin_work",
// "/wx_official_account", "/message", "/workflow_template", "/file", "/rag". A handler is
// listed here together with its implementation; nothing else is reachable.
const std::vector<controllers::Route>& RouteTable();

}  // namespace vireon::routers
