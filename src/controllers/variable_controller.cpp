/*
 * Creates, lists and deletes the local variables of a workflow for the signed-in user. Each
 * handler decodes the body, checks it, calls the models and answers, and keeps nothing between
 * requests. Names and number texts are checked by two functions outside the unnamed namespace,
 * which depend on nothing but their argument. A listing may be joined with the values of one
 * execution, matched by variable key.
 */
#include "controllers/variable_controller.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <vector>

#include "controllers/controller_util.h"
#include "controllers/time_text.h"
#include "models/variable.h"
#include "models/workflow.h"
#include "storage/text.h"

namespace vireon::controllers {
namespace {

// The value is text whatever the type; only the type "number" has its value checked.
struct CreateRequest {
  int64_t workflowId = 0;
  std::string key;
  std::string value;
  std::string type;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("workflowId", &CreateRequest::workflowId),
                           json::Field("key", &CreateRequest::key),
                           json::Field("value", &CreateRequest::value),
                           json::Field("type", &CreateRequest::type));
  }
};

// A non-empty executionUid decides the workflow by itself, and workflowId is then ignored.
struct VariableListRequest {
  int64_t workflowId = 0;
  std::string executionUid;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("workflowId", &VariableListRequest::workflowId),
                           json::Field("executionUid", &VariableListRequest::executionUid));
  }
};

struct DeleteRequest {
  int64_t workflowId = 0;
  std::vector<std::string> keys;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("workflowId", &DeleteRequest::workflowId),
                           json::Field("keys", &DeleteRequest::keys));
  }
};

struct VariableListAnswer {
  int64_t total = 0;
  std::vector<models::LocalVariable> list;  // times as RFC 3339
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("total", &VariableListAnswer::total),
                           json::Field("list", &VariableListAnswer::list));
  }
};

// Plain ranges instead of isalpha keep the answer independent of the locale and refuse the bytes
// of non-ASCII UTF-8 letters.
bool IsAsciiLetter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool IsWordChar(char ch) { return IsAsciiLetter(ch) || (ch >= '0' && ch <= '9') || ch == '_'; }

}  // namespace

// A letter or underscore followed by at least one word character: "_1" and "ab" pass, "x" and "1a"
// do not. The size test comes first and makes key[0] valid to read.
bool ValidVariableName(std::string_view key) {
  if (key.size() < 2 || !(IsAsciiLetter(key[0]) || key[0] == '_')) return false;
  for (char ch : key) {
    if (!IsWordChar(ch)) return false;
  }
  return true;
}

// Accepts what strtod reads as a whole, narrowed by a filter on the characters. Infinity may carry
// a sign, but "nan" is compared with the unstripped value, so "-nan" is refused by the loop below.
bool IsNumberText(std::string_view value) {
  std::string_view body = value;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (storage::EqualFold(body, "inf") || storage::EqualFold(body, "infinity")) return true;
  if (storage::EqualFold(value, "nan")) return true;
  if (body.empty()) return false;
  bool hex = body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  // Only digits, one point and an exponent: strtod alone would take white space, "nan(...)"
  // and a hexadecimal mantissa without its binary exponent.
  bool exponent = false;
  // Only filters characters and leaves their order to strtod: "1-2" passes here, but strtod stops
  // at the minus and the end test refuses it.
  for (size_t i = hex ? 2 : 0; i < body.size(); ++i) {
    char ch = body[i];
    bool digit = (ch >= '0' && ch <= '9') || (hex && std::isxdigit(static_cast<unsigned char>(ch)));
    if (digit || ch == '.' || ch == '+' || ch == '-') continue;
    if ((!hex && (ch == 'e' || ch == 'E')) || (hex && (ch == 'p' || ch == 'P'))) {
      exponent = true;
      continue;
    }
    return false;
  }
  // "0x1p4" is a number (16), "0x10" is not; the "e" in "0x1e" is a digit and no exponent.
  if (hex && !exponent) return false;
  // strtod needs a terminating NUL, which a string_view does not promise.
  std::string text(value);
  // strtod sets errno on a range error but never clears it, so an old ERANGE must not linger.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return false;
  // "1e999" overflows to infinity and is refused, while "1e-999" is accepted.
  return !(errno == ERANGE && std::isinf(v));  // an underflow reads as 0 or a tiny value
}

void LocalVariableController::Create(BaseController& c) {
  CreateRequest r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  if (r.workflowId <= 0)
    return c.ResponseJsonError(kInvalidParams, "please save the workflow first");
  if (!ValidVariableName(r.key)) {
    return c.ResponseJsonError(kInvalidParams,
                               "invalid variable name, which must meets regex:[a-zA-Z_]+\\w+");
  }
  if (r.type == "number" && !IsNumberText(r.value)) {
    return c.ResponseJsonError(kInvalidParams, r.value + " is not number format");
  }
  // The lookup takes only the id, so the owner has to be compared here before anything is added to
  // the workflow.
  auto wf = models::GetWorkflow(r.workflowId);
  if (!wf.ok()) return c.ResponseJsonError(kInvalidParams, wf.status().message());
  if (wf->User != c.User) return c.ResponseJsonError(kPermissionDenied, kInvalidParams);
  models::LocalVariable v;
  v.WorkflowId = r.workflowId;
  v.User = c.User;
  v.VariableKey = r.key;
  v.VariableType = r.type;
  v.VariableValue = r.value;
  if (auto id = models::AddLocalVariable(v); !id.ok())
    return c.ResponseJsonError(kInternalError, id.status().message());
  c.ResponseJsonOK();
}

void LocalVariableController::List(BaseController& c) {
  VariableListRequest r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  std::vector<models::LocalVariable> definitions;
  if (!r.executionUid.empty()) {
    auto wid = models::GetWorkflowIdByExecutionUid(c.User, r.executionUid);
    // An execution that is not found gives an empty list, not an error. This must precede the
    // general test, which would report it as an internal error.
    if (wid.status().IsNotFound()) return c.ResponseJsonOK(VariableListAnswer{});
    if (!wid.ok()) return c.ResponseJsonError(kInternalError, wid.status().message());
    definitions = models::GetAllLocalVariableList(c.User, *wid).first;
    std::map<std::string, std::string> values;
    for (auto& inst : models::GetAllLocalVariableInstList(c.User, r.executionUid).first) {
      // emplace keeps the first value when a key occurs twice.
      values.emplace(inst.VariableKey, std::move(inst.RuntimeValue));
    }
    for (auto& d : definitions) {
      // A definition without a value in this execution stays in the list with the RuntimeValue it
      // was loaded with.
      if (auto it = values.find(d.VariableKey); it != values.end()) d.RuntimeValue = it->second;
    }
  } else {
    definitions = models::GetAllLocalVariableList(c.User, r.workflowId).first;
  }
  // Braces evaluate from left to right, so the size is taken before the vector is moved away.
  VariableListAnswer answer{static_cast<int64_t>(definitions.size()), std::move(definitions)};
  for (auto& d : answer.list) {
    d.CreateAt = StoredTimeToRfc3339(d.CreateAt);
    d.UpdateAt = StoredTimeToRfc3339(d.UpdateAt);
  }
  c.ResponseJsonOK(answer);
}

void LocalVariableController::Delete(BaseController& c) {
  DeleteRequest r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  // An empty list is refused rather than passed on, so a request must name the variables to
  // delete.
  if (r.keys.empty()) return c.ResponseJsonError(kInvalidParams, "Please select target!");
  (void)models::DeleteLocalVariables(c.User, r.workflowId, r.keys);
  c.ResponseJsonOK();
}

}  // namespace vireon::controllers
