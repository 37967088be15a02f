#pragma once
// The workflow definition model: one graph (WorkflowData) of nodes (AppData), as the editor
// saves it, as every execution copies it and as every queued node instance carries it.
// Every key is always written, in the declared order; a list never created is null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "utils/json.h"
#include "utils/list.h"

namespace vireon::base {

using json::Json;

struct ErrorHandler {
  std::string operation;  // "ignore", "retry", "throw", "catch"; anything else fails like "throw"
  int64_t retry_count = 0;
  int64_t retry_interval = 0;  // seconds

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("operation", &ErrorHandler::operation),
                           json::Field("retryCount", &ErrorHandler::retry_count),
                           json::Field("retryInterval", &ErrorHandler::retry_interval));
  }
  bool operator==(const ErrorHandler&) const = default;
};

// Carried in the format; nothing evaluates it.
struct StopCond {
  int64_t index = 0;
  std::string type;
  std::string value1;
  std::string operation;
  std::string value2;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("index", &StopCond::index), json::Field("type", &StopCond::type),
                           json::Field("value1", &StopCond::value1),
                           json::Field("operation", &StopCond::operation),
                           json::Field("value2", &StopCond::value2));
  }
  bool operator==(const StopCond&) const = default;
};

struct LoopHandler {
  std::string loop_type;  // "for": the node queues itself again up to max_iteration runs
  int64_t max_iteration = 0;
  StopCond stop_cond;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("loopType", &LoopHandler::loop_type),
                           json::Field("maxIteration", &LoopHandler::max_iteration),
                           json::Field("stopCond", &LoopHandler::stop_cond));
  }
  bool operator==(const LoopHandler&) const = default;
};

// What happened to a node (one instance, or all runs of a node of an execution).
struct AppRuntimeData {
  Json parameters;  // after expression resolution
  List<Json> output;  // one element per run
  std::string start_at;  // local "YYYY-MM-DD hh:mm:ss[.mmm]"
  std::string end_at;
  std::string error;
  std::string status;
  int64_t index = 0;
  int64_t loop_index = 0;
  std::string template_;
  std::string name;
  int64_t cost = 0;  // milliseconds

  static constexpr auto JsonFields() {
    return std::make_tuple(json::ObjectField("parameters", &AppRuntimeData::parameters),
                           json::Field("output", &AppRuntimeData::output),
                           json::Field("startAt", &AppRuntimeData::start_at),
                           json::Field("endAt", &AppRuntimeData::end_at),
                           json::Field("error", &AppRuntimeData::error),
                           json::Field("status", &AppRuntimeData::status),
                           json::Field("index", &AppRuntimeData::index),
                           json::Field("loopIndex", &AppRuntimeData::loop_index),
                           json::Field("template", &AppRuntimeData::template_),
                           json::Field("name", &AppRuntimeData::name),
                           json::Field("cost", &AppRuntimeData::cost));
  }
  bool operator==(const AppRuntimeData&) const = default;

  // A record with this one's status, error, indexes, template, name and cost, and without its
  // parameters, output and times: for a caller that makes a record of another and takes those
  // its own way (moved, or merged from several).
  AppRuntimeData Scalars() const;
};

// One node of a graph; also one queued node instance.
struct AppData {
  int64_t index = 0;
  int64_t loop_index = 0;
  std::string inst_id;
  std::string name;
  std::string desc;
  std::string template_;
  List<double> positions;
  List<std::string> connections;
  Json parameters;  // a JSON object, or null
  bool is_in_loop = false;
  ErrorHandler error_handler;
  LoopHandler loop_handler;
  bool is_ignore = false;
  bool enable_distributed_lock = false;
  std::string event_gateway;
  std::optional<AppRuntimeData> runtime;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("index", &AppData::index), json::Field("loopIndex", &AppData::loop_index),
        json::Field("instId", &AppData::inst_id), json::Field("name", &AppData::name),
        json::Field("desc", &AppData::desc), json::Field("template", &AppData::template_),
        json::Field("positions", &AppData::positions),
        json::Field("connections", &AppData::connections),
        json::ObjectField("parameters", &AppData::parameters),
        json::Field("isInLoop", &AppData::is_in_loop),
        json::Field("errorHandler", &AppData::error_handler),
        json::Field("loopHandler", &AppData::loop_handler),
        json::Field("isIgnore", &AppData::is_ignore),
        json::Field("enableDistributedLock", &AppData::enable_distributed_lock),
        json::Field("eventGateway", &AppData::event_gateway),
        json::Field("runtime", &AppData::runtime));
  }
  bool operator==(const AppData&) const = default;

  // "AppInst(name:%s, instid:%s, template:%s, index:%d-%d)", for log lines.
  std::string ToStringDesc() const;
};

// A run's trigger data and mode as its stored record holds them: written once, when the run is
// made.
struct RunTrigger {
  std::string data;
  std::string mode;
};

struct WorkflowData {
  std::string uid;
  int64_t workflow_id = 0;
  std::string name;
  std::string desc;
  std::string start_app_inst_id;
  std::string end_app_inst_id;
  std::string engine;  // "standard" or "fast"
  std::string status;
  std::string user;
  std::string executor;
  std::string mode;  // "trigger" or "test"
  std::string trigger_data;
  List<AppData> apps;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("uid", &WorkflowData::uid), json::Field("workflowId", &WorkflowData::workflow_id),
        json::Field("name", &WorkflowData::name), json::Field("desc", &WorkflowData::desc),
        json::Field("startAppInstId", &WorkflowData::start_app_inst_id),
        json::Field("endAppInstId", &WorkflowData::end_app_inst_id),
        json::Field("engine", &WorkflowData::engine), json::Field("status", &WorkflowData::status),
        json::Field("user", &WorkflowData::user), json::Field("executor", &WorkflowData::executor),
        json::Field("mode", &WorkflowData::mode),
        json::Field("triggerData", &WorkflowData::trigger_data),
        json::Field("apps", &WorkflowData::apps));
  }
  bool operator==(const WorkflowData&) const = default;
};

// The description of a failed node run: its runtime error, the execution's error and the
// trigger data of the error-trigger node. Keys begin with capitals.
struct ErrorData {
  int64_t workflow_id = 0;
  std::string workflow_name;
  std::string execution_uid;
  std::string error_app_name;
  std::string error_app_inst_id;
  std::string error;
  std::string create_at;  // RFC 3339 with up to nine fractional digits and the zone offset

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("WorkflowId", &ErrorData::workflow_id),
                           json::Field("WorkflowName", &ErrorData::workflow_name),
                           json::Field("ExecutionUid", &ErrorData::execution_uid),
                           json::Field("ErrorAppName", &ErrorData::error_app_name),
                           json::Field("ErrorAppInstId", &ErrorData::error_app_inst_id),
                           json::Field("Error", &ErrorData::error),
                           json::Field("CreateAt", &ErrorData::create_at));
  }
  bool operator==(const ErrorData&) const = default;
};

// True exactly when the node can reach itself through connections. Linear in the graph.
bool IsInLoop(std::string_view inst_id, const List<AppData>& apps);

// IsInLoop for every node at once, in the nodes' order: one pass over the graph (strongly
// connected parts), so marking a large graph stays linear where asking node by node would not.
std::vector<bool> LoopMarks(const List<AppData>& apps);

}  // namespace vireon::base

namespace vireon::json {

// The graph records' codecs, made once in workflow_json.cpp: these overloads win over the
// record templates of utils/json.h, so Marshal, Unmarshal and the records that hold a graph
// or a node reach them without walking the fields again in every file.
void Write(Writer& w, const base::AppRuntimeData& v);
void Write(Writer& w, const base::AppData& v);
void Write(Writer& w, const base::WorkflowData& v);
bool Read(const Json& j, base::AppRuntimeData* out, ReadError* err);
bool Read(const Json& j, base::AppData* out, ReadError* err);
bool Read(const Json& j, base::WorkflowData* out, ReadError* err);

}  // namespace vireon::json
