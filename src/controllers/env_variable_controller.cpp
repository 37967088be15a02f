/*
 * Creates, changes, lists and deletes the caller's environment variables. Each handler decodes its
 * body, checks it, and calls the variable store with the caller's user name, which keeps one
 * user's rows apart from another's. The type is fixed at creation: Modify checks a new value
 * against the stored type and not against the one in the request.
 */
#include "controllers/env_variable_controller.h"

#include <vector>

#include "controllers/controller_util.h"
#include "controllers/variable_controller.h"
#include "controllers/list_body.h"
#include "controllers/time_text.h"
#include "models/variable.h"

namespace vireon::controllers {
namespace {

constexpr std::string_view kInvalidName = "invalid variable name, which must meets regex:[a-zA-Z_]+\\w+";

// Shared by Create and Modify; Modify reads only the key and the value.
struct VariableBody {
  std::string key, value, type;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("key", &VariableBody::key), json::Field("value", &VariableBody::value),
                           json::Field("type", &VariableBody::type));
  }
};
struct KeysBody {
  std::vector<std::string> keys;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("keys", &KeysBody::keys)); }
};

// List fills this by position, so the order of the members must match its initializer. Most are
// strings, and a swapped pair would still compile.
struct EnvVariableItem {
  int64_t id = 0;
  std::string user, key, type, value, createAt, updateAt;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("id", &EnvVariableItem::id), json::Field("user", &EnvVariableItem::user),
        json::Field("key", &EnvVariableItem::key), json::Field("type", &EnvVariableItem::type),
        json::Field("value", &EnvVariableItem::value),
        json::Field("createAt", &EnvVariableItem::createAt),
        json::Field("updateAt", &EnvVariableItem::updateAt));
  }
};
struct EnvVariableListAnswer {
  int64_t total = 0;
  std::vector<EnvVariableItem> list;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("total", &EnvVariableListAnswer::total),
                           json::Field("list", &EnvVariableListAnswer::list));
  }
};

std::string NotOfType(const std::string& value, const std::string& type) { return value + " is not " + type + " format"; }

// For "  a b " the first kept index is 2 and the last is 4, so three characters, "a b", remain;
// inner spaces stay. Text of white space alone gives an empty string, which also keeps npos out of
// the arithmetic.
std::string Trimmed(const std::string& s) {
  auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

}  // namespace

void EnvVariableController::Create(BaseController& c) {
  VariableBody r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  if (!ValidVariableName(r.key)) return c.ResponseJsonError(kInvalidParams, kInvalidName);
  // Only the type "number" has its value checked here; a value of another type is stored as sent.
  if (r.type == "number" && !IsNumberText(r.value)) return c.ResponseJsonError(kInvalidParams, NotOfType(r.value, r.type));
  models::EnvVariable v;
  v.User = c.User;
  v.Key = r.key;
  v.Type = r.type;
  v.Value = r.value;
  if (auto id = models::AddEnvVariable(v); !id.ok()) return c.ResponseJsonError(kInternalError, id.status().message());
  c.ResponseJsonOK();
}

void EnvVariableController::Modify(BaseController& c) {
  VariableBody r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  if (!ValidVariableName(r.key)) return c.ResponseJsonError(kInvalidParams, kInvalidName);
  auto v = models::GetEnvVariableByUser(r.key, c.User);
  // A key the caller does not have is an error, so Modify never creates a variable.
  if (!v.ok()) return c.ResponseJsonError(kInvalidParams, v.status().message());
  if (v->Type == "number" && !IsNumberText(r.value)) return c.ResponseJsonError(kInvalidParams, NotOfType(r.value, v->Type));
  v->Value = r.value;  // the type stays as stored
  if (Status s = models::UpdateEnvVariable(*v); !s.ok()) return c.ResponseJsonError(kInternalError, s.message());
  c.ResponseJsonOK();
}

void EnvVariableController::List(BaseController& c) {
  ListBody r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  // A missing, zero or negative limit becomes 20, and a negative offset starts at the first row.
  if (r.limit <= 0) r.limit = 20;
  if (r.offset < 0) r.offset = 0;
  // A keyword of only white space is searched as an empty one.
  auto [rows, total] = models::GetAllEnvVariableList(c.User, Trimmed(r.keyword), r.limit, r.offset);
  EnvVariableListAnswer a;
  a.total = total;
  for (auto& v : rows) {
    // The stored times are turned into RFC 3339 text for the answer.
    a.list.push_back({v.Id, v.User, v.Key, v.Type, std::move(v.Value), StoredTimeToRfc3339(v.CreateAt),
                      StoredTimeToRfc3339(v.UpdateAt)});
  }
  c.ResponseJsonOK(a);
}

void EnvVariableController::Delete(BaseController& c) {
  KeysBody r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  // An empty list is refused before the store is asked to delete anything.
  if (r.keys.empty()) return c.ResponseJsonError(kInvalidParams, "Please select target!");
  // Keys the caller does not have are passed over; a failing store is reported.
  if (auto n = models::DeleteEnvVariables(c.User, r.keys); !n.ok())
    return c.ResponseJsonError(kInternalError, n.status().message());
  c.ResponseJsonOK();
}

}  // namespace vireon::controllers
