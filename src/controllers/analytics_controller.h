#pragma once
// The editor's analysis views under "/v1/workflow" (the world map of callers is
// ApiController::GeoCountryCount, under "/v1/api").

#include <string_view>

#include "controllers/base_controller.h"

namespace vireon::controllers {

inline constexpr std::string_view kGeoIpDatabaseName = "GeoLite2-City.mmdb";
// Where an operator finds the free City database.
inline constexpr std::string_view kGeoIpDownload = "https://dev.maxmind.com/geoip/geolite2-free-geolocation-data";

struct AnalyticsController {
  static void DailyTotalExecCount(BaseController& c);
  static void DailyExecCount(BaseController& c);
  static void TotalList(BaseController& c);
  static void RunningAppInstCount(BaseController& c);
  static void AppInstCostInfo(BaseController& c);
  static void AppInstStatusInfo(BaseController& c);
};

}  // namespace vireon::controllers
