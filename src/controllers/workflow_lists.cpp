/*
 * Answers the editor's read requests: each list handler decodes its JSON body, asks the models
 * layer for the signed-in user's rows, copies them into answer records and writes those as JSON.
 * The list handlers keep no state between calls; what they return comes from the store at that
 * moment. Failures are not treated alike: some handlers pass a failed lookup on as an error,
 * others answer with an empty list. Two handlers do more than read, one writing Go source to disk
 * and trying it as a plug-in, the other publishing a workflow as a template.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "apps/script/go_plugin.h"
#include "controllers/controller_util.h"
#include "controllers/trigger_kind.h"
#include "controllers/workflow_controller.h"
#include "env/settings.h"
#include "models/api.h"
#include "models/daemon.h"
#include "models/db_util.h"
#include "models/exec_sql.h"
#include "models/statistic.h"
#include "models/variable.h"
#include "models/workflow_template.h"
#include "utils/logger.h"
#include "utils/timefmt.h"

namespace vireon::controllers {

namespace {

using json::Field;
using models::detail::TimestampToRfc3339;

// PublicHost without its leading and trailing "/", the front of every public link.
std::string PublicHost() {
  // The view is only narrowed over the setting's text, and a copy is returned, so the setting
  // itself stays as configured. "//host/" becomes "host", and a value made of slashes alone ends
  // up empty, which the emptiness tests catch before front() or back() is read.
  std::string_view h = env::RunTimeCmdFlag.PublicHost;
  while (!h.empty() && h.front() == '/') h.remove_prefix(1);
  while (!h.empty() && h.back() == '/') h.remove_suffix(1);
  return std::string(h);
}

// Zero, which is also what an absent JSON field leaves, and negative values mean 20 rows; a
// positive value passes unchanged, with no upper bound: 0 and -5 give 20, 500 stays 500.
int64_t DefaultLimit(int64_t limit) { return limit <= 0 ? 20 : limit; }

// A row's time as the lists show it: RFC 3339 in the server's time zone (the stored times
// carry whole seconds). SQLite fills time columns with UTC texts (CURRENT_TIMESTAMP), MySQL
// with local ones.
std::string ListTime(const std::string& stored) {
  if (!env::RunTimeCmdFlag.IsSqlite()) return TimestampToRfc3339(stored);
  std::tm tm{};
  char sep = ' ';
  // The separator is read with %c, so both "2024-03-05 07:08:09" and the same text with a "T"
  // yield all seven conversions. Fewer than seven means the text is empty or cut short, and the
  // zero time is shown instead of a half-filled one.
  if (std::sscanf(stored.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &sep,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec) < 7)
    return std::string(models::detail::kZeroTime);
  // struct tm counts years from 1900 and months from 0, so 2024-03 becomes tm_year 124 and tm_mon
  // 2.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, as SQLite stored them; mktime would take them as local time
  // and shift the result by the zone's offset.
  return utils::FormatRfc3339(std::chrono::system_clock::from_time_t(::timegm(&tm)));
}

// ---- request records ----

struct WorkflowListBody {
  int64_t limit = 0;
  int64_t offset = 0;
  std::optional<int64_t> enabled;  // absent: any
  std::string keyword;
  std::string begin_time;
  std::string end_time;
  std::vector<std::string> trigger_apps;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("limit", &WorkflowListBody::limit), Field("offset", &WorkflowListBody::offset),
        Field("enabled", &WorkflowListBody::enabled), Field("keyword", &WorkflowListBody::keyword),
        Field("beginTime", &WorkflowListBody::begin_time),
        Field("endTime", &WorkflowListBody::end_time),
        Field("triggerApps", &WorkflowListBody::trigger_apps));
  }
};

// Paging alone, with no filter fields.
struct PageBody {
  int64_t limit = 0;
  int64_t offset = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("limit", &PageBody::limit), Field("offset", &PageBody::offset));
  }
};

// The four texts are filters handed to the models layer as they came; an absent one stays empty.
struct ApiListBody {
  std::string name, module, function, status;
  int64_t limit = 0;
  int64_t offset = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &ApiListBody::name), Field("module", &ApiListBody::module),
                           Field("function", &ApiListBody::function), Field("status", &ApiListBody::status),
                           Field("limit", &ApiListBody::limit), Field("offset", &ApiListBody::offset));
  }
};

struct CronListBody {
  std::string name, status;
  int64_t limit = 0;
  int64_t offset = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &CronListBody::name), Field("status", &CronListBody::status),
                           Field("limit", &CronListBody::limit), Field("offset", &CronListBody::offset));
  }
};

struct VariableListBody {
  int64_t workflow_id = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("workflowId", &VariableListBody::workflow_id));
  }
};

struct SocketListBody {
  std::string name, host, port;
  int64_t limit = 0;
  int64_t offset = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &SocketListBody::name), Field("host", &SocketListBody::host),
                           Field("port", &SocketListBody::port), Field("limit", &SocketListBody::limit),
                           Field("offset", &SocketListBody::offset));
  }
};

struct DebugPluginBody {
  int64_t workflow_id = 0;
  std::string node_id;
  std::string code;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("workflowId", &DebugPluginBody::workflow_id),
                           Field("nodeId", &DebugPluginBody::node_id), Field("code", &DebugPluginBody::code));
  }
};

struct PublishBody {
  int64_t id = 0;
  std::string lang;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("id", &PublishBody::id), Field("lang", &PublishBody::lang));
  }
};

// ---- answer records ----

struct WorkflowItem {
  // List fills this record by position, so the member order must match its braces. Most members
  // are strings, and swapping two of them would still compile but send values under the wrong JSON
  // names.
  int64_t id = 0;
  std::string name, user, desc;
  bool enabled = false;
  std::string trigger_app, trigger_token, engine, create_at, update_at;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("id", &WorkflowItem::id), Field("name", &WorkflowItem::name),
                           Field("user", &WorkflowItem::user), Field("desc", &WorkflowItem::desc),
                           Field("enabled", &WorkflowItem::enabled),
                           Field("triggerApp", &WorkflowItem::trigger_app),
                           Field("triggerToken", &WorkflowItem::trigger_token),
                           Field("engine", &WorkflowItem::engine), Field("createAt", &WorkflowItem::create_at),
                           Field("updateAt", &WorkflowItem::update_at));
  }
};

template <class T>
struct TotalList {
  // The list is a vireon::List, which is written as null while untouched and as [] once clear()
  // was called on it. A handler whose client needs an array calls clear() before adding rows.
  int64_t total = 0;
  vireon::List<T> list;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("total", &TotalList::total), Field("list", &TotalList::list));
  }
};

template <class T>
struct ListTotal {
  // Holds the same two members as TotalList with the list declared first; the null and [] rule of
  // vireon::List applies here too.
  vireon::List<T> list;
  int64_t total = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("list", &ListTotal::list), Field("total", &ListTotal::total));
  }
};

template <class T>
struct OnlyList {
  // A plain vector, which has no null state of its own, so no clear() is needed before an empty
  // answer.
  std::vector<T> list;
  static constexpr auto JsonFields() { return std::make_tuple(Field("list", &OnlyList::list)); }
};

// One daemon slot of a workflow; DaemonList fills it by position and turns the slot's pid from
// text into a number.
struct DaemonProcessItem {
  int64_t id = 0;
  int64_t pid = 0;
  std::string last_heart_time, script_filename, create_at;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("id", &DaemonProcessItem::id), Field("pid", &DaemonProcessItem::pid),
                           Field("lastHeartTime", &DaemonProcessItem::last_heart_time),
                           Field("scriptFilename", &DaemonProcessItem::script_filename),
                           Field("createAt", &DaemonProcessItem::create_at));
  }
};

struct DaemonItem {
  int64_t workflow_id = 0;
  std::string name;
  // This count, the list and the flag below all come from the same slot vector in DaemonList, so
  // they agree with each other within one answer.
  int64_t running_pro_num = 0;
  bool enable = false;
  std::vector<DaemonProcessItem> running_pro_list;
  bool has_running_pro = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("workflowId", &DaemonItem::workflow_id), Field("name", &DaemonItem::name),
                           Field("runningProNum", &DaemonItem::running_pro_num),
                           Field("enable", &DaemonItem::enable),
                           Field("runningProList", &DaemonItem::running_pro_list),
                           Field("hasRunningPro", &DaemonItem::has_running_pro));
  }
};

// The enabled flag belongs to the workflow behind the API, not to the API row; path is the route
// on this server and url is the same route with the public host in front.
struct ApiItem {
  int64_t id = 0;
  int64_t workflow_id = 0;
  bool enabled = false;
  std::string name, user, module, function, method, path, url, whitelist_ips, create_at, update_at;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("id", &ApiItem::id), Field("workflowId", &ApiItem::workflow_id),
                           Field("enabled", &ApiItem::enabled), Field("name", &ApiItem::name),
                           Field("user", &ApiItem::user), Field("module", &ApiItem::module),
                           Field("function", &ApiItem::function), Field("method", &ApiItem::method),
                           Field("path", &ApiItem::path), Field("url", &ApiItem::url),
                           Field("whitelistIps", &ApiItem::whitelist_ips),
                           Field("createAt", &ApiItem::create_at), Field("updateAt", &ApiItem::update_at));
  }
};

// As with ApiItem, enabled is looked up from the workflow and not taken from the cron row.
struct CronItem {
  int64_t id = 0;
  int64_t workflow_id = 0;
  bool enabled = false;
  std::string name, user, cron, create_at, update_at;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("id", &CronItem::id), Field("workflowId", &CronItem::workflow_id),
                           Field("enabled", &CronItem::enabled), Field("name", &CronItem::name),
                           Field("user", &CronItem::user), Field("cron", &CronItem::cron),
                           Field("createAt", &CronItem::create_at), Field("updateAt", &CronItem::update_at));
  }
};

struct VariableItem {
  std::string variable_name, variable_type;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("variableName", &VariableItem::variable_name),
                           Field("variableType", &VariableItem::variable_type));
  }
};

// Unlike the API and cron records, enabled comes from the socket row itself.
struct SocketItem {
  int64_t id = 0;
  int64_t workflow_id = 0;
  std::string name, events, host, port, type;
  int64_t buffer_size = 0;
  std::string execute_ip;
  bool enabled = false;
  std::string create_at, update_at;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("id", &SocketItem::id), Field("workflowId", &SocketItem::workflow_id),
                           Field("name", &SocketItem::name), Field("events", &SocketItem::events),
                           Field("host", &SocketItem::host), Field("port", &SocketItem::port),
                           Field("type", &SocketItem::type), Field("bufferSize", &SocketItem::buffer_size),
                           Field("executeIp", &SocketItem::execute_ip), Field("enabled", &SocketItem::enabled),
                           Field("createAt", &SocketItem::create_at), Field("updateAt", &SocketItem::update_at));
  }
};

struct NodeCount {
  std::string inst_id, name;
  int64_t count = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("instId", &NodeCount::inst_id), Field("name", &NodeCount::name),
                           Field("count", &NodeCount::count));
  }
};

struct StatisticAnswer {
  // The sum of the two counters below, so runs in another state, such as ones still going, are not
  // part of it.
  int64_t workflow = 0;
  int64_t workflow_success = 0;
  int64_t workflow_error = 0;
  std::vector<NodeCount> app_insts;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("workflow", &StatisticAnswer::workflow),
                           Field("workflowSuccess", &StatisticAnswer::workflow_success),
                           Field("workflowError", &StatisticAnswer::workflow_error),
                           Field("appInsts", &StatisticAnswer::app_insts));
  }
};

struct EngineItem {
  std::string label, value, desc;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("label", &EngineItem::label), Field("value", &EngineItem::value),
                           Field("desc", &EngineItem::desc));
  }
};

struct OutputAnswer {
  std::string output;
  static constexpr auto JsonFields() { return std::make_tuple(Field("output", &OutputAnswer::output)); }
};

// The caller's workflow definition; another user's answers like a missing one.
Result<base::WorkflowData> OwnWorkflowData(int64_t id, const std::string& user) {
  auto data = models::GetWorkflowData(id);
  if (!data.ok()) return data.status();
  if (data->user != user) return Status::NotFound();
  return data;
}

// The public address of a workflow's trigger, as its kind tells it.
std::string TriggerAddress(const models::Workflow& w) { return TriggerKindOf(w.TriggerApp)->Address(w); }

// Costs one lookup for each row of the API and cron lists. A failed lookup reads as disabled, so
// one missing workflow does not spoil the whole page.
bool Enabled(int64_t workflow_id) {
  auto e = models::GetWorkflowEnabled(workflow_id);
  return e.ok() && *e;
}

std::string Upper(std::string s) {
  // The lambda takes unsigned char because toupper is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::toupper(ch); });
  return s;
}

// Creates dir with its missing parents; a folder that is already there is not an error. Only a
// failed creation is reported.
Status MakeOpenFolders(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Status::Error(ec.message());
  // Set explicitly because the process umask trims the mode a new folder starts with. It applies
  // to dir alone, not to parents created on the way, and its error code is not looked at.
  std::filesystem::permissions(dir, std::filesystem::perms::all, ec);
  return {};
}

// Replaces a file of the same name. Binary mode keeps the code byte for byte.
Status WriteSource(const std::string& path, const std::string& code) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Status::Error("open " + path + ": " + std::strerror(errno));
  out << code;
  // Closing flushes the buffer, so a write that fails late, for example on a full disk, shows in
  // the stream state only after this call; the test below must stay behind it.
  out.close();
  if (!out) return Status::Error("write " + path + " failed");
  std::error_code ec;
  std::filesystem::permissions(path, std::filesystem::perms::all, ec);
  return {};
}

}  // namespace

// The ownership check comes before the secrets are opened, and that order must hold:
// OpenEndpointSecrets works on whatever definition it is given and is not told who is asking.
void WorkflowController::Get(BaseController& c) {
  IdBody body;
  if (!Decode(c, &body)) return;
  auto data = OwnWorkflowData(body.id, c.User);
  if (!data.ok()) return c.ResponseJsonError(kInternalError, data.status().message());
  // Fills the gap in the answer only; nothing is written back to the store.
  if (data->engine.empty()) data->engine = "fast";
  models::OpenEndpointSecrets(*data);  // its owner's editor shows the endpoint's settings
  c.ResponseJsonOK(*data);
}

void WorkflowController::List(BaseController& c) {
  WorkflowListBody body;
  if (!Decode(c, &body)) return;
  // A limit of 0 becomes 20 and an offset of -3 becomes 0 before the query sees them.
  const int64_t limit = body.limit < 1 ? 20 : body.limit;
  const int64_t offset = std::max<int64_t>(body.offset, 0);
  // An absent enabled filter travels as -1, which keeps it apart from an explicit 0. Had the field
  // been a plain integer, leaving it out would look the same as sending 0.
  auto page = models::GetWorkflowList(c.User, limit, offset, body.keyword, body.begin_time,
                                      body.enabled.value_or(-1), body.end_time, body.trigger_apps);
  if (!page.ok()) return c.ResponseJsonError(kInternalError, page.status().message());
  TotalList<WorkflowItem> answer;
  answer.total = page->total;
  for (const auto& w : page->rows)
    answer.list.push_back({w.Id, w.Name, w.User, w.Desc, w.Enabled, w.TriggerApp, TriggerAddress(w),
                           w.Engine, ListTime(w.CreateAt), ListTime(w.UpdateAt)});
  c.ResponseJsonOK(answer);
}

void WorkflowController::DaemonList(BaseController& c) {
  PageBody body;  // decoded, not applied: the editor shows all daemon workflows
  if (!Decode(c, &body)) return;
  ListTotal<DaemonItem> answer;
  answer.list.clear();  // written [] when there are none
  // A failed lookup is not reported: the loop below then runs over an empty vector and the client
  // gets an empty list with total 0.
  auto workflows = models::GetDaemonWorkflowList(c.User);
  for (const auto& w : workflows.ok() ? *workflows : std::vector<models::Workflow>{}) {
    // The slots with a recent heartbeat.
    const std::vector<models::DaemonSlot> running = models::GetRunningDaemonList(w.Id);
    // The braces follow DaemonItem's member order; the empty pair is the slot list, filled by the
    // loop below. The pid goes through atoll there, which yields 0 for text that does not start
    // with a number.
    DaemonItem item{w.Id, w.Name, static_cast<int64_t>(running.size()), w.Enabled, {}, !running.empty()};
    for (const auto& s : running)
      item.running_pro_list.push_back({s.Id, std::atoll(s.Pid.c_str()), s.LastHeartbeatTime, s.Filename, s.CreateAt});
    answer.list.push_back(std::move(item));
  }
  // Counts workflows, not processes: three workflows with two running slots each give 3.
  answer.total = static_cast<int64_t>(answer.list.size());
  c.ResponseJsonOK(answer);
}

// A failed lookup answers like a user without modules, with an empty list.
void WorkflowController::APIModuleList(BaseController& c) {
  auto modules = models::GetAPIModuleList(c.User);
  c.ResponseJsonOK(OnlyList<std::string>{modules.ok() ? *modules : std::vector<std::string>{}});
}

void WorkflowController::APIList(BaseController& c) {
  ApiListBody body;
  if (!Decode(c, &body)) return;
  auto page = models::GetAPIList(c.User, body.name, body.module, body.function, DefaultLimit(body.limit),
                                 body.status, body.offset);
  ListTotal<ApiItem> answer;
  // When the query fails the answer keeps total 0 and an untouched list, and still goes out as a
  // success.
  if (page.ok()) {
    answer.total = page->total;
    for (const auto& a : page->rows) {
      // The route is built from the row's user, module and function: "ann", "shop" and "pay" give
      // "/v1/api/ann/shop/pay". It starts with a slash, and PublicHost ends without one, so
      // joining them for the url yields exactly one between host and path.
      std::string path = "/v1/api/" + a.User + "/" + a.Module + "/" + a.Function;
      answer.list.push_back({a.Id, a.WorkflowId, Enabled(a.WorkflowId), a.Name, a.User, a.Module, a.Function,
                             a.Method, path, PublicHost() + path, a.WhitelistIps,
                             ListTime(a.CreateAt), ListTime(a.UpdateAt)});
    }
  }
  c.ResponseJsonOK(answer);
}

// Works like APIList: a failed query gives total 0 without rows, and each row's enabled flag costs
// a lookup of its workflow.
void WorkflowController::CronList(BaseController& c) {
  CronListBody body;
  if (!Decode(c, &body)) return;
  auto page = models::GetCrontabList(c.User, body.name, body.status, DefaultLimit(body.limit), body.offset);
  ListTotal<CronItem> answer;
  if (page.ok()) {
    answer.total = page->total;
    for (const auto& r : page->rows)
      answer.list.push_back({r.Id, r.WorkflowId, Enabled(r.WorkflowId), r.Name, r.User, r.Cron,
                             ListTime(r.CreateAt), ListTime(r.UpdateAt)});
  }
  c.ResponseJsonOK(answer);
}

void WorkflowController::VariableList(BaseController& c) {
  VariableListBody body;
  if (!Decode(c, &body)) return;
  // Stays empty for a missing workflow, for another user's and for one without variables, so the
  // caller cannot tell these apart. Names and types are sent, values are not.
  OnlyList<VariableItem> answer;
  // Only the caller's own workflow shows its declarations.
  if (models::GetWorkflowByUser(body.workflow_id, c.User).ok()) {
    auto vars = models::GetLocalVariableList(body.workflow_id);
    if (vars.ok())
      for (const auto& v : *vars) answer.list.push_back({v.VariableName, v.VariableType});
  }
  c.ResponseJsonOK(answer);
}

void WorkflowController::SocketList(BaseController& c) {
  SocketListBody body;
  if (!Decode(c, &body)) return;
  // A negative offset is raised to 0 here, and a limit below 1 becomes 20.
  auto page = models::GetSocketList(c.User, body.name, body.host, body.port, DefaultLimit(body.limit),
                                    std::max<int64_t>(body.offset, 0));
  TotalList<SocketItem> answer;
  answer.list.clear();  // written [] when there are none
  if (page.ok()) {
    answer.total = page->total;
    // The type is shown in capitals whatever its stored case, "tcp" as "TCP".
    for (const auto& s : page->rows)
      answer.list.push_back({s.Id, s.WorkflowId, s.Name, s.Events, s.Host, s.Port, Upper(s.Type),
                             s.BufferSize, s.ExecuteIp, s.Enabled, ListTime(s.CreateAt), ListTime(s.UpdateAt)});
  }
  c.ResponseJsonOK(answer);
}

void WorkflowController::Statistic(BaseController& c) {
  // Kept as a named string because the pointers handed to from_chars, and the end it returns,
  // point into it.
  const std::string text = c.ctx.request.params["id"];
  int64_t id = 0;
  // The whole text must be one positive number. "12abc" stops before its end, an empty text and
  // one too large for 64 bits set ec, and "-3" parses but falls to the range test.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || id <= 0)
    return c.ResponseJsonError(kInvalidParams, "invalid workflow id");
  auto data = OwnWorkflowData(id, c.User);
  if (!data.ok()) return c.ResponseJsonError(kInternalError, data.status().message());
  // A count that cannot be read is shown as 0, so one failed query does not cost the caller the
  // other figures.
  auto ran = [&](const std::string& status) {
    auto n = models::GetWorkflowTotalCnt(id, status);
    return n.ok() ? *n : 0;
  };
  StatisticAnswer answer;
  answer.workflow_success = ran("done");
  answer.workflow_error = ran("error");
  // Added up from the two counts already read instead of queried again: 7 done and 2 failed runs
  // give 9.
  answer.workflow = answer.workflow_success + answer.workflow_error;
  // Walks the nodes of the definition as stored now, so a node that has since been removed is not
  // listed even if it was counted earlier.
  for (const auto& app : data->apps) {
    auto n = models::GetAppInstCnt(id, app.inst_id);
    answer.app_insts.push_back({app.inst_id, app.name, n.ok() ? *n : 0});
  }
  c.ResponseJsonOK(answer);
}

// A fixed list that needs neither a body nor the store. The value "fast" is also what Get fills in
// for a workflow without an engine, so the two must keep the same spelling.
void WorkflowController::Engines(BaseController& c) {
  c.ResponseJsonOK(OnlyList<EngineItem>{{
      {"Fast Workflow", "fast", "Fast workflow is suitable for fast, high-volume, short-term tasks without storage"},
      {"Standard Workflow", "standard",
       "The standard workflow is suitable for long-running, persistently auditable tasks"},
  }});
}

// Writes the posted code to a file of its own, then has TestGoPluginEnv try it and returns the
// output. The node id is the only free text from the body that enters a path, the workflow id
// being a number, so it is checked before any path is built.
void WorkflowController::DebugGoPlugin(BaseController& c) {
  DebugPluginBody body;
  if (!Decode(c, &body)) return;
  // Every file stays inside the folder "plugins".
  if (body.node_id.find('/') != std::string::npos || body.node_id == ".." || body.node_id == "." ||
      body.node_id.empty())
    return c.ResponseJsonError(kInvalidParams, "invalid node id:" + body.node_id);
  // Seconds since the epoch name both files. For user "ann", workflow 5, node "n1" and time
  // 1700000000 the source is "plugins/ann/5/n1/1700000000.go" and the library
  // "plugins/ann_5_n1/1700000000.so".
  const int64_t t = std::chrono::duration_cast<std::chrono::seconds>(utils::Now().time_since_epoch()).count();
  const std::string wid = std::to_string(body.workflow_id);
  const std::string dir = "plugins/" + c.User + "/" + wid + "/" + body.node_id;
  const std::string source = dir + "/" + std::to_string(t) + ".go";
  const std::string library = "plugins/" + c.User + "_" + wid + "_" + body.node_id + "/" + std::to_string(t) + ".so";
  // Only the source's folder is prepared here; the library's path is just handed on.
  if (!std::filesystem::exists(dir)) {
    if (Status s = MakeOpenFolders(dir); !s.ok()) {
      log::Error("mkdir plugin dir (", dir, ") error:", s);
      return c.ResponseJsonError(kInternalError, s.message());
    }
    log::Warn("mkdir plugin dir (", dir, ") success");
  }
  if (Status s = WriteSource(source, body.code); !s.ok()) return c.ResponseJsonError(kInvalidParams, s.message());
  // A failure of the trial is answered as a parameter error, since the code under test came with
  // the request, while a folder that cannot be made counts as an internal error.
  auto output = apps::script::TestGoPluginEnv(c.User, source, library);
  if (!output.ok()) return c.ResponseJsonError(kInvalidParams, output.status().message());
  c.ResponseJsonOK(OutputAnswer{*output});
}

void WorkflowController::Publish(BaseController& c) {
  PublishBody body;
  if (!Decode(c, &body)) return;
  // The default is set before the call, so PublishWorkflow is not handed an empty language.
  if (body.lang.empty()) body.lang = "en";
  // Only the template service's own server publishes into its catalogue.
  if (models::IsTemplateHub()) {
    // Only the status is kept, as the answer carries no data. On a server that is not the hub this
    // block is skipped and the request is still answered as a success.
    if (Status s = models::PublishWorkflow(c.User, body.id, body.lang).status(); !s.ok())
      return c.ResponseJsonError(kInternalError, s.message());
  }
  c.ResponseJsonOK();
}

}  // namespace vireon::controllers
