/*
 * Reads node parameters out of JSON maps without failing on a missing key or a wrong type. The
 * typed readers go through ParamValue, which answers a shared null for what is not there, and then
 * convert that value by their own rule. FormatValue and PlainValue are the two ways to text: the
 * first marks numbers and booleans with their kind, the second gives them plainly.
 */
#include "base/app_params.h"

#include <cmath>
#include <limits>

#include "utils/values.h"

namespace vireon::base {
namespace {

// A static object, so that callers can keep the reference when there is no map to refer to.
const Json& EmptyObject() {
  static const Json empty = Json::object();
  return empty;
}

const Json& NullValue() {
  static const Json null;
  return null;
}

std::string NumberText(const Json& v) {
  // Integers are dumped directly, since a detour through double would lose digits above 2^53.
  if (v.is_number_integer()) return v.dump();
  std::string out;
  if (!json::AppendNumber(&out, v.get<double>())) return v.dump();
  return out;
}

}  // namespace

const Json& ResolvedParams(const AppData& data) {
  // The runtime record is tested before its parameters are read; a map that is not an object
  // counts as empty too.
  if (!data.runtime || !data.runtime->parameters.is_object()) return EmptyObject();
  return data.runtime->parameters;
}

const Json& OwnParams(const AppData& data) {
  return data.parameters.is_object() ? data.parameters : EmptyObject();
}

std::size_t ParamCount(const Json& params) { return params.is_object() ? params.size() : 0; }

// The result refers into params when the key exists, so params must outlive it.
const Json& ParamValue(const Json& params, std::string_view key) {
  if (!params.is_object()) return NullValue();
  auto it = params.find(key);
  return it == params.end() ? NullValue() : *it;
}

std::string ParamText(const Json& params, std::string_view key) {
  return utils::InterfaceToString(ParamValue(params, key));
}

std::string ParamFormatted(const Json& params, std::string_view key) {
  return FormatValue(ParamValue(params, key));
}

double ParamNumber(const Json& params, std::string_view key) {
  auto v = utils::InterfaceNumberToFloat64(ParamValue(params, key));
  return v.ok() ? *v : 0;
}

// "-2.7" is read as -2.7 and becomes -2.
int64_t ParamInt(const Json& params, std::string_view key) {
  double v = std::trunc(ParamNumber(params, key));
  if (std::isnan(v)) return 0;
  // The constant is 2^63, one more than the largest int64_t. Converting a double from there on is
  // undefined, so the bounds are tested before the cast.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

bool ParamBool(const Json& params, std::string_view key) {
  return utils::InterfaceBoolToBool(ParamValue(params, key));
}

// Recurses into lists and objects: {"a":[1,true]} becomes "map[a:[%!s(number=1) %!s(bool=true)]]".
std::string FormatValue(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "%!s(<nil>)";
  if (value.is_boolean())
    return std::string("%!s(bool=") + (value.get<bool>() ? "true" : "false") + ")";
  if (value.is_number()) return "%!s(number=" + NumberText(value) + ")";
  std::string out = value.is_array() ? "[" : "map[";
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out.push_back(' ');
    first = false;
    // Only objects have keys; asking a list's iterator for one throws.
    if (value.is_object()) out.append(it.key()).push_back(':');
    out += FormatValue(*it);
  }
  out.push_back(']');
  return out;
}

std::vector<std::string> FormattedList(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Json& item : value) out.push_back(FormatValue(item));
  return out;
}

std::string PlainValue(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return NumberText(value);
  // Lists and objects come out as compact JSON, unlike the "map[...]" form of FormatValue.
  return value.dump();
}

Status NilAppData() { return Status::Error("appData can not be nil"); }

Status CheckFailure(const AppData& data, const Status& check) {
  return Status::Error("App Name:" + data.name + ",Template: " + data.template_ +
                       ",error:" + check.message());
}

// ErrorHandler_, ExecutionData and Trigger are left out.
Json BaseAppJson(const BaseApp& b) {
  Json j = Json::object();
  j["WorkflowId"] = b.WorkflowId;
  j["Engine"] = b.Engine;
  j["ExecutionUid"] = b.ExecutionUid;
  j["AppInstUid"] = b.AppInstUid;
  j["Index"] = b.Index;
  j["LoopIndex"] = b.LoopIndex;
  j["Template"] = b.Template;
  j["AppInstId"] = b.AppInstId;
  j["Name"] = b.Name;
  j["User"] = b.User;
  // Set up front, so a node without connections shows [] and not a missing key.
  j["Connections"] = Json::array();
  for (const std::string& c : b.Connections) j["Connections"].push_back(c);
  j["Error"] = b.Error;
  return j;
}

}  // namespace vireon::base
