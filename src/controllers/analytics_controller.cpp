// The analysis views of the editor: executions per day (all of the caller's workflows or one),
// calls of a published endpoint per country for the world map, the caller's workflows as chart
// options, and the running instances, costs, colours and statuses of a workflow's nodes. They
// only read, and only the caller's own workflows.

#include "controllers/analytics_controller.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <string_view>

#include "controllers/api_controller.h"
#include "controllers/option_list.h"
#include "controllers/time_text.h"
#include "models/app_inst.h"
#include "models/message.h"
#include "models/statistic.h"
#include "models/workflow.h"
#include "utils/files.h"
#include "utils/time_source.h"
#include "utils/timefmt.h"

namespace vireon::controllers {

namespace {

using json::Field;

// One request body serves all the handlers below, and each reads just the members it needs: the
// day series use the dates, TotalList uses triggerApps, and the views of a single node use
// workflowId with nodeId. A workflowId of 0 means that none was chosen, for which DailyExecCount
// and GeoCountryCount fall back to the caller's latest workflow.
struct AnalyticsRangeBody {
  int64_t workflowId = 0;
  std::string startAt, endAt, dateRange;
  std::vector<std::string> triggerApps;
  std::string nodeId;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("workflowId", &AnalyticsRangeBody::workflowId),
                           Field("startAt", &AnalyticsRangeBody::startAt),
                           Field("endAt", &AnalyticsRangeBody::endAt),
                           Field("dateRange", &AnalyticsRangeBody::dateRange),
                           Field("triggerApps", &AnalyticsRangeBody::triggerApps),
                           Field("nodeId", &AnalyticsRangeBody::nodeId));
  }
};

// On false the error answer has already been written, so the handler must return at once without
// writing another.
bool DecodeRange(BaseController& c, AnalyticsRangeBody* body) {
  if (c.DecodeBody(body).ok()) return true;
  c.ResponseJsonError(kInvalidParams, kInvalidParams);
  return false;
}

// The preset ranges end today; any other "dateRange" keeps the dates as sent.
std::vector<std::string> Dates(const AnalyticsRangeBody& b) {
  // An empty dateRange counts as "7", so startAt and endAt take effect only when dateRange holds
  // some text that is not a preset.
  std::string range = b.dateRange.empty() ? "7" : b.dateRange;
  std::string start = b.startAt, end = b.endAt;
  for (int days : {7, 30, 60, 90, 180}) {
    // The comparison is on text, so "30" matches but "030" does not and leaves the dates as sent.
    if (range != std::to_string(days)) continue;
    // The clock is read once, so both ends come from the same instant even around midnight. With
    // "7" at noon on 10 March, the range runs from 3 March to 10 March.
    const auto now = utils::Now();
    start = LocalDate(now - std::chrono::hours(24) * days);
    end = LocalDate(now);
  }
  return models::GetDateRange(start, end);
}

// The three lists run in parallel: index i of doneCounts and errorCounts belongs to dates[i]. The
// totals are the sums of those two lists.
struct DailyAnswer {
  std::vector<std::string> dates;
  std::vector<int64_t> doneCounts, errorCounts;
  int64_t totalDone = 0, totalError = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("dates", &DailyAnswer::dates), Field("doneCounts", &DailyAnswer::doneCounts),
                           Field("errorCounts", &DailyAnswer::errorCounts), Field("totalDone", &DailyAnswer::totalDone),
                           Field("totalError", &DailyAnswer::totalError));
  }
};
// Spreads the per-day maps over the full list of dates. A day without an entry gets 0, so the
// lists keep equal length. For 1, 2 and 3 May with a done entry of 4 on 2 May alone, doneCounts is
// 0, 4, 0 and totalDone is 4. Entries for days outside the list are not counted.
DailyAnswer DailySeries(std::vector<std::string> dates, const models::DaySeries& s) {
  DailyAnswer a;
  for (const auto& d : dates) {
    int64_t done = s.done.count(d) ? s.done.at(d) : 0;
    int64_t error = s.error.count(d) ? s.error.at(d) : 0;
    a.doneCounts.push_back(done);
    a.errorCounts.push_back(error);
    a.totalDone += done;
    a.totalError += error;
  }
  // Moved only after the loop, which still reads the list.
  a.dates = std::move(dates);
  return a;
}

// DailyExecCount fills this struct by position, so the order of the members matters. Swapping two
// of the same type, such as totalDone and totalError, would still compile and silently exchange
// their values.
struct WorkflowDailyAnswer {
  std::vector<std::string> dates;
  std::vector<int64_t> doneCounts, errorCounts;
  int64_t workflowId = 0;
  std::string name;
  int64_t totalDone = 0, totalError = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("dates", &WorkflowDailyAnswer::dates),
                           Field("doneCounts", &WorkflowDailyAnswer::doneCounts),
                           Field("errorCounts", &WorkflowDailyAnswer::errorCounts),
                           Field("workflowId", &WorkflowDailyAnswer::workflowId), Field("name", &WorkflowDailyAnswer::name),
                           Field("totalDone", &WorkflowDailyAnswer::totalDone),
                           Field("totalError", &WorkflowDailyAnswer::totalError));
  }
};

struct CountryItem {
  std::string name;
  int64_t value = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &CountryItem::name), Field("value", &CountryItem::value));
  }
};
// Both early and full answers use this type. When no workflow is found, the list is empty and
// pieceValue stays 0, but notice may still carry text.
struct GeoAnswer {
  std::vector<CountryItem> list;
  std::string name, notice;
  int64_t workflowId = 0, pieceValue = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("list", &GeoAnswer::list), Field("name", &GeoAnswer::name),
                           Field("notice", &GeoAnswer::notice), Field("workflowId", &GeoAnswer::workflowId),
                           Field("pieceValue", &GeoAnswer::pieceValue));
  }
};

// All three maps are keyed by the node's inst_id. The colours are worked out from nodeIdToCost
// once it is complete.
struct RunningAnswer {
  std::map<std::string, int64_t> nodeIdToDoingCnt, nodeIdToCost;
  std::map<std::string, std::string> nodeIdToColor;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("nodeIdToDoingCnt", &RunningAnswer::nodeIdToDoingCnt),
                           Field("nodeIdToCost", &RunningAnswer::nodeIdToCost),
                           Field("nodeIdToColor", &RunningAnswer::nodeIdToColor));
  }
};
struct CostAnswer {
  int64_t min = 0, max = 0, avg = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("min", &CostAnswer::min), Field("max", &CostAnswer::max), Field("avg", &CostAnswer::avg));
  }
};
struct StatusAnswer {
  int64_t finished = 0, running = 0, error = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("finished", &StatusAnswer::finished), Field("running", &StatusAnswer::running),
                           Field("error", &StatusAnswer::error));
  }
};

// The countries of the world map, in its order.
const std::array<std::string_view, 254>& MapCountries() {
  // The names double as lookup keys for the sums in GeoCountryCount, so their spelling has to
  // match the stored country names exactly. A country that is counted but not listed here does not
  // reach the answer.
  static constexpr std::array<std::string_view, 254> kNames = {
      "Afghanistan", "Aland Islands", "Albania", "Algeria", "American Samoa", "Andorra", "Angola", "Anguilla",
      "Fr. S. Antarctic Lands", "Antigua and Barbuda", "Argentina", "Armenia", "Aruba", "Australia",
      "Austria", "Azerbaijan", "Bahamas", "Bahrain", "Bangladesh", "Barbados", "Belarus", "Belgium", "Belize",
      "Benin", "Bermuda", "Bhutan", "Bolivia", "Bonaire, Sint Eustatius, and Saba", "Bosnia and Herz.",
      "Botswana", "Bouvet Island", "Brazil", "British Indian Ocean Territory", "British Virgin Islands",
      "Brunei", "Bulgaria", "Burkina Faso", "Burundi", "Cabo Verde", "Cambodia", "Cameroon", "Canada",
      "Cayman Islands", "Central African Rep.", "Chad", "Chile", "China", "Christmas Island",
      "Cocos [Keeling] Islands", "Colombia", "Comoros", "Congo", "Cook Islands", "Costa Rica", "Croatia",
      "Cuba", "Curaçao", "Cyprus", "Czech Rep.", "Dem. Rep. Congo", "Denmark", "Djibouti", "Dominica",
      "Dominican Rep.", "Ecuador", "Egypt", "El Salvador", "Eq. Guinea", "Eritrea", "Estonia", "Eswatini",
      "Ethiopia", "Falkland Is.", "Faroe Islands", "Fiji", "Finland", "France", "French Guiana",
      "French Polynesia", "French Southern Territories", "Gabon", "Gambia", "Georgia", "Germany", "Ghana",
      "Gibraltar", "Greece", "Greenland", "Grenada", "Guadeloupe", "Guam", "Guatemala", "Guernsey", "Guinea",
      "Guinea-Bissau", "Guyana", "Haiti", "Heard Island and McDonald Islands", "Honduras", "Hong Kong",
      "Hungary", "Iceland", "India", "Indonesia", "Iran", "Iraq", "Ireland", "Isle of Man", "Israel", "Italy",
      "Ivory Coast", "Jamaica", "Japan", "Jersey", "Jordan", "Kazakhstan", "Kenya", "Kiribati", "Kosovo",
      "Kuwait", "Kyrgyzstan", "Lao PDR", "Latvia", "Lebanon", "Lesotho", "Liberia", "Libya", "Liechtenstein",
      "Lithuania", "Luxembourg", "Macao", "Madagascar", "Malawi", "Malaysia", "Maldives", "Mali", "Malta",
      "Marshall Islands", "Martinique", "Mauritania", "Mauritius", "Mayotte", "Mexico", "Micronesia",
      "Moldova", "Monaco", "Mongolia", "Montenegro", "Montserrat", "Morocco", "Mozambique", "Myanmar",
      "Namibia", "Nauru", "Nepal", "Netherlands", "New Caledonia", "New Zealand", "Nicaragua", "Niger",
      "Nigeria", "Niue", "Norfolk Island", "Dem. Rep. Korea", "North Macedonia", "Northern Mariana Islands",
      "Norway", "Oman", "Pakistan", "Palau", "Palestine", "Panama", "Papua New Guinea", "Paraguay", "Peru",
      "Philippines", "Pitcairn Islands", "Poland", "Portugal", "Puerto Rico", "Qatar", "Réunion", "Romania",
      "Russia", "Rwanda", "Saint Barthélemy", "Saint Helena", "Saint Kitts and Nevis", "Saint Lucia",
      "Saint Martin", "Saint Pierre and Miquelon", "Saint Vincent and the Grenadines", "Samoa", "San Marino",
      "São Tomé and Príncipe", "Saudi Arabia", "Senegal", "Serbia", "Seychelles", "Sierra Leone", "Singapore",
      "Sint Maarten", "Slovakia", "Slovenia", "Solomon Is.", "Somalia", "South Africa",
      "South Georgia and the South Sandwich Islands", "Korea", "S. Sudan", "Spain", "Sri Lanka", "Sudan",
      "Suriname", "Svalbard and Jan Mayen", "Sweden", "Switzerland", "Syria", "Taiwan", "Tajikistan",
      "Tanzania", "Thailand", "Timor-Leste", "Togo", "Tokelau", "Tonga", "Trinidad and Tobago", "Tunisia",
      "Turkey", "Turkmenistan", "Turks and Caicos Islands", "Tuvalu", "U.S. Minor Outlying Islands",
      "U.S. Virgin Islands", "Uganda", "Ukraine", "United Arab Emirates", "United Kingdom", "United States",
      "Uruguay", "Uzbekistan", "Vanuatu", "Vatican City", "Venezuela", "Vietnam", "Wallis and Futuna",
      "W. Sahara", "Yemen", "Zambia", "Zimbabwe", "South Korea", "N. Cyprus", "Somaliland", "",
  };
  return kNames;
}

// The heat colour of a node's average cost e within [b, b + 5f].
std::string_view Colour(int64_t e, int64_t b, int64_t f) {
  // Each upper bound belongs to the lighter colour. With b = 0 and f = 20, a cost of 0 gets the
  // lightest, 20 the second, 21 the third, 60 the fourth and 61 the darkest. With f = 0, whatever
  // lies above b gets the darkest.
  if (e <= b) return "#FFF6F6";
  if (e <= b + f) return "#FAB9B9";
  if (e <= b + 2 * f) return "#FB8383";
  if (e <= b + 3 * f) return "#FA5050";
  return "#FA1212";
}

}  // namespace

void AnalyticsController::DailyTotalExecCount(BaseController& c) {
  AnalyticsRangeBody b;
  if (!DecodeRange(c, &b)) return;
  auto dates = Dates(b);
  // The query has to run before the next statement, which moves the dates away.
  auto series = models::GetDailyTotalExecCountList(c.User, dates);
  c.ResponseJsonOK(DailySeries(std::move(dates), series));
}

void AnalyticsController::DailyExecCount(BaseController& c) {
  AnalyticsRangeBody b;
  if (!DecodeRange(c, &b)) return;
  auto w = b.workflowId != 0 ? models::GetWorkflowByUser(b.workflowId, c.User) : models::GetLatestWorkflow(c.User, {});
  // A failed lookup answers with empty lists and zeros instead of an error, so a caller who has no
  // workflow yet still gets a valid chart answer.
  if (!w.ok()) return c.ResponseJsonOK(WorkflowDailyAnswer{});
  auto dates = Dates(b);
  // The dates are copied here, not moved: the same expression also passes them to the query, and
  // the order in which arguments are evaluated is unspecified, so a move could empty the list
  // before the query reads it.
  DailyAnswer s = DailySeries(dates, models::GetDailyExecCountList(c.User, w->Id, dates));
  c.ResponseJsonOK(WorkflowDailyAnswer{std::move(s.dates), std::move(s.doneCounts), std::move(s.errorCounts), w->Id,
                                       w->Name, s.totalDone, s.totalError});
}

// A caller without matching workflows gets an empty list, not an error. The options keep the order
// in which WorkflowList yields them.
void AnalyticsController::TotalList(BaseController& c) {
  AnalyticsRangeBody b;
  if (!DecodeRange(c, &b)) return;
  OptionList answer;
  for (const auto& [id, name] : models::WorkflowList(c.User, b.triggerApps)) answer.list.push_back({id, name});
  c.ResponseJsonOK(answer);
}

void AnalyticsController::RunningAppInstCount(BaseController& c) {
  AnalyticsRangeBody b;
  if (!DecodeRange(c, &b)) return;
  // This lookup takes no user, so the owner check below is what keeps the view to the caller's own
  // workflows. It must stay ahead of the queries, which use data->user. Another user's workflow is
  // answered with the general not-found message.
  auto data = models::GetWorkflowData(b.workflowId);
  if (!data.ok()) return c.ResponseJsonError(kInternalError, data.status().message());
  if (data->user != c.User) return c.ResponseJsonError(kInternalError, Status::NotFound().message());
  if (data->engine != "standard") return c.ResponseJsonError(kInvalidParams, "Only support standard workflow");
  RunningAnswer answer;
  // Both start at 0, so base stays 0 unless an average is negative, and the colours measure the
  // distance from zero, not from the cheapest node. Averages of 10, 50 and 100 give top 100 and
  // step 20, hence the second, fourth and darkest colours.
  int64_t base = 0, top = 0;
  for (const auto& app : data->apps) {
    answer.nodeIdToDoingCnt[app.inst_id] = models::GetAppInstCountByStatus(data->user, b.workflowId, app.inst_id, "doing");
    int64_t avg = static_cast<int64_t>(models::GetAppInstAvgCostByStatus(data->user, b.workflowId, app.inst_id));
    answer.nodeIdToCost[app.inst_id] = avg;
    base = std::min(base, avg);
    top = std::max(top, avg);
  }
  // The colours need a second pass because the highest average is known only after the last node.
  // The division is on integers: a span below 5 gives step 0.
  const int64_t step = (top - base) / 5;
  for (const auto& [node, avg] : answer.nodeIdToCost) answer.nodeIdToColor[node] = std::string(Colour(avg, base, step));
  c.ResponseJsonOK(answer);
}

void AnalyticsController::AppInstCostInfo(BaseController& c) {
  AnalyticsRangeBody b;
  if (!DecodeRange(c, &b)) return;
  CostAnswer answer;
  // Another user's workflow reads as one without runs.
  if (models::GetWorkflowByUser(b.workflowId, c.User).ok()) {
    // The tie follows the order of the returned values: min, max, avg. All three targets have the
    // same type, so a changed order would not be caught by the compiler.
    std::tie(answer.min, answer.max, answer.avg) = models::GetAppInstCostInfo(c.User, b.workflowId, b.nodeId);
  }
  c.ResponseJsonOK(answer);
}

// For a workflow that is not the caller's, the three counts stay 0 and no error is sent, as in
// AppInstCostInfo.
void AnalyticsController::AppInstStatusInfo(BaseController& c) {
  AnalyticsRangeBody b;
  if (!DecodeRange(c, &b)) return;
  StatusAnswer answer;
  if (models::GetWorkflowByUser(b.workflowId, c.User).ok()) {
    // The order here is running, finished, error, which differs from the order of the members in
    // StatusAnswer. It has to follow what the query returns.
    std::tie(answer.running, answer.finished, answer.error) =
        models::GetAppInstStatusInfo(c.User, b.workflowId, b.nodeId);
  }
  c.ResponseJsonOK(answer);
}

void ApiController::GeoCountryCount(BaseController& c) {
  // The route lies among the open published paths, but the figures are a signed-in user's.
  if (c.User.empty()) return c.ResponseJsonError(kLoginVerificationError, LoginAddress());
  AnalyticsRangeBody b;
  if (!DecodeRange(c, &b)) return;
  GeoAnswer answer;
  std::error_code ec;
  // The overload with an error code does not throw. If the check itself fails, it yields false and
  // the file is treated as absent. Absence only adds the notice: the counts already stored are
  // still listed below.
  if (!std::filesystem::exists(kGeoIpDatabaseName, ec)) {
    // The folder only fills in the text, so when it cannot be determined the notice goes out with
    // an empty path.
    auto folder = utils::GetExecutableFilePath();
    answer.notice = "Can not detect GeoLite2-City.mmdb file in root path :" + (folder.ok() ? *folder : std::string()) +
                    " ! <br> You can download it from here: " + std::string(kGeoIpDownload);
    (void)models::AddOrUpdateMessage(c.User, "Product", "Visit Map function is limited", answer.notice);
  }
  // Any id that is not above 0, negative ones included, selects the latest workflow, here limited
  // to the two API triggers because the map counts calls of published endpoints.
  auto w = b.workflowId > 0 ? models::GetWorkflowByUser(b.workflowId, c.User)
                            : models::GetLatestWorkflow(c.User, {"async-api", "sync-api"});
  // The answer is sent as it stands, so a notice set above still reaches the caller.
  if (!w.ok()) return c.ResponseJsonOK(answer);
  answer.name = w->Name;
  answer.workflowId = w->Id;
  auto sums = models::GetGeoCountryCountList(c.User, w->Id, Dates(b));
  // This value stands when no country has more than 5 calls.
  answer.pieceValue = 20;
  // Walking the fixed list instead of the sums gives each map country an entry, with 0 where there
  // were no calls, in the same order for every answer.
  for (std::string_view country : MapCountries()) {
    auto it = sums.find(std::string(country));
    int64_t n = it == sums.end() ? 0 : it->second;
    answer.list.push_back({std::string(country), n});
    if (n > 5) answer.pieceValue = n / 5;
  }
  c.ResponseJsonOK(answer);
}

}  // namespace vireon::controllers
