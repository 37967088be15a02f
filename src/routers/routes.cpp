#include "routers/routes.h"

namespace vireon::routers {

const std::vector<controllers::Route>& RouteTable() {
  static const std::vector<controllers::Route> routes = {};
  return routes;
}

}  // namespace vireon::routers
