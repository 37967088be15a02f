/*
 * Decides true or false for the branching and loop-control nodes, in two ways. The list nodes hand
 * their conditions to handleCondition, which evaluates them in order and combines them by the
 * relation "and" or "or". The expression node wraps its text in a Lua chunk and takes the boolean
 * that comes back. A condition can hold, fail, be skipped or be invalid; a skipped one has no say
 * in the result, while an invalid one ends the evaluation with an error.
 */
#include "apps/logic/condition.h"

#include <re2/re2.h>

#include <charconv>
#include <chrono>
#include <optional>

#include "apps/logic/lua_sandbox.h"
#include "base/app_params.h"
#include "base/node_type.h"
#include "utils/values.h"

namespace vireon::apps::logic {
namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;

// Builds the message for a bad value, with i counted from 0: At(0, "value1", "abc", "not bool
// value") gives "[0]的value1:abc not bool value".
std::string At(int64_t i, const char* which, const std::string& v, const char* what) {
  std::string out = "[";
  out.append(std::to_string(i)).append("]的").append(which).append(":").append(v);
  return out.append(" ").append(what);
}

std::optional<double> ParseNumber(const std::string& text) {
  auto v = utils::InterfaceNumberToFloat64(Json(text));
  if (!v.ok()) return std::nullopt;
  return *v;
}

// Accepts only these exact spellings. Others, such as "yes", "tRUE" or an empty text, give
// nullopt, which Evaluate reports as an error.
std::optional<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::nullopt;
}

std::optional<int64_t> ParseInt(const std::string& s) {
  std::string_view body = s;
  // from_chars takes a leading minus but no plus, so one plus is removed by hand. The checks
  // around it keep "+-5" and "++5" from passing.
  if (!body.empty() && body[0] == '+') {
    body.remove_prefix(1);
    if (!body.empty() && body[0] == '-') return std::nullopt;
  }
  if (body.empty() || body[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // The whole text has to be consumed, so "12a" is refused, and a number beyond int64 is refused
  // through ec.
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return v;
}

// Reads exactly n digits at pos and writes *out only on success, so a caller must not use the
// value after false.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// "YYYY-MM-DD h:mm:ss" or with a two-digit hour, read as UTC, an optional fraction ignored;
// the Unix seconds.
std::optional<int64_t> ParseDateTime(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The order of the tests matters: each length check comes before the index it guards, and
  // short-circuiting stops at the first mismatch.
  if (!Digits(s, 0, 4, &y) || s.size() < 5 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s.size() < 8 || s[7] != '-' || !Digits(s, 8, 2, &d) || s.size() < 11 || s[10] != ' ') {
    return std::nullopt;
  }
  std::size_t p = 11;
  // The character after the first hour digit decides: in "9:05:00" it is a colon, so the hour has
  // one digit; in "09:05:00" it is not, so two.
  std::size_t hour_len = (p + 1 < s.size() && s[p + 1] != ':') ? 2 : 1;
  if (!Digits(s, p, hour_len, &h)) return std::nullopt;
  p += hour_len;
  if (p >= s.size() || s[p] != ':' || !Digits(s, p + 1, 2, &mi)) return std::nullopt;
  p += 3;
  if (p >= s.size() || s[p] != ':' || !Digits(s, p + 1, 2, &sec)) return std::nullopt;
  p += 3;
  if (p < s.size()) {
    if (s[p] != '.' && s[p] != ',') return std::nullopt;
    std::size_t q = p + 1;
    while (q < s.size() && s[q] >= '0' && s[q] <= '9') ++q;
    // A fraction needs at least one digit and must end the text, so "10:00:00." and "10:00:00.5Z"
    // are both refused.
    if (q == p + 1 || q != s.size()) return std::nullopt;
  }
  // Only upper bounds are needed because Digits cannot produce a negative number.
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Catches dates that the digits alone allow, such as 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  // Whole days since 1970-01-01 times 86400, plus the time of day: "1970-01-02 01:00:00" gives
  // 86400 + 3600 = 90000.
  return sys_days(ymd).time_since_epoch().count() * 86400LL + h * 3600LL + mi * 60LL + sec;
}

// One condition: holds (true/false), skipped (nullopt) or invalid (error).
struct Outcome {
  std::optional<bool> holds;
  Status error;
};

// Evaluates one condition by its type. An unknown type or operator returns an empty Outcome, which
// handleCondition skips rather than reports.
Outcome Evaluate(const BaseApp& base, int64_t i, const Condition& c) {
  const std::string v1 = base::FormatValue(c.value1);
  const std::string v2 = base::FormatValue(c.value2);
  const std::string& op = c.operation;
  // Messages show the offending value plainly, not its formatted reading.
  const std::string p1 = base::PlainValue(c.value1);
  const std::string p2 = base::PlainValue(c.value2);
  if (c.type == "Number") {
    auto a = ParseNumber(v1);
    if (!a) return {std::nullopt, Status::Error(At(i, "value1", p1, "not number, invalid"))};
    auto b = ParseNumber(v2);
    if (!b) return {std::nullopt, Status::Error(At(i, "value2", p2, "not number, invalid"))};
    base.WorkflowInfo(c.type, v1, op, v2, "after=>", *a, *b);
    if (op == "gt") return {*a > *b, {}};
    if (op == "gte") return {*a >= *b, {}};
    if (op == "lt") return {*a < *b, {}};
    if (op == "lte") return {*a <= *b, {}};
    if (op == "number_equal") return {*a == *b, {}};
    if (op == "number_not_equal") return {*a != *b, {}};
    // Reached only after both values have parsed, so a non-number is an error even under an
    // unknown operator.
    return {};
  }
  if (c.type == "Boolean") {
    auto a = ParseBool(v1);
    if (!a) return {std::nullopt, Status::Error(At(i, "value1", p1, "not bool value"))};
    // Only value1 counts for this type; the operator names the truth value it is expected to have.
    base.WorkflowInfo(c.type, v1, op, "after=>", *a);
    if (op == "true") return {*a, {}};
    if (op == "false") return {!*a, {}};
    return {};
  }
  if (c.type == "String") {
    std::string_view a = v1, b = v2;
    // An empty value2 is found in any text, so "contain" holds for it and "not_contain" does not.
    if (op == "contain") return {a.find(b) != std::string_view::npos, {}};
    if (op == "not_contain") return {a.find(b) == std::string_view::npos, {}};
    if (op == "start_with") return {a.starts_with(b), {}};
    if (op == "not_start_with") return {!a.starts_with(b), {}};
    if (op == "end_with") return {a.ends_with(b), {}};
    if (op == "not_end_with") return {!a.ends_with(b), {}};
    if (op == "equal") return {a == b, {}};
    if (op == "not_equal") return {a != b, {}};
    if (op == "regex") {
      // The regex reads both values in their plain form, unlike the other text operators, which
      // compare the formatted ones.
      const std::string pattern = base::PlainValue(c.value2);
      RE2::Options options;
      options.set_log_errors(false);
      RE2 re(pattern, options);
      if (!re.ok()) {
        return {std::nullopt,
                Status::Error(At(i, "value2", pattern, "invalid regular expression"))};
      }
      // A partial match is enough: "b" matches "abc". A pattern has to carry ^ and $ to cover the
      // whole value.
      return {RE2::PartialMatch(base::PlainValue(c.value1), re), {}};
    }
    return {};
  }
  if (c.type == "Date&Time") {
    const bool date = op == "2006-01-02 15:04:05#after" || op == "2006-01-02 15:04:05#before";
    const bool stamp = op == "unix_timestamp_after" || op == "unix_timestamp_before";
    // Unlike the numbers, an unknown operator is skipped before either value is parsed, because
    // the operator decides which format to read.
    if (!date && !stamp) return {};
    std::optional<int64_t> a, b;
    if (date) {
      a = ParseDateTime(v1);
      b = ParseDateTime(v2);
      if (!a) return {std::nullopt, Status::Error(At(i, "value1", p1, "invalid format"))};
      // Named value1 for either value, as the editor's users have always read it.
      if (!b) return {std::nullopt, Status::Error(At(i, "value1", p2, "invalid format"))};
    } else {
      a = ParseInt(v1);
      b = ParseInt(v2);
      if (!a) return {std::nullopt, Status::Error(At(i, "value1", p1, "not integer, invalid"))};
      if (!b) return {std::nullopt, Status::Error(At(i, "value2", p2, "not number, invalid"))};
    }
    base.WorkflowInfo(c.type, v1, op, v2, "after=>", *a, *b);
    const bool after = op.ends_with("after");
    // Both directions include equality, so two equal times satisfy "after" as well as "before".
    return {after ? *a >= *b : *a <= *b, {}};
  }
  return {};
}

// "IF", "break" and "continue" differ only in their template.
class ConditionListApp : public IApp {
 public:
  ConditionListApp(BaseApp base, List<Condition> list, std::string relation)
      : IApp(std::move(base)), ConditionList(std::move(list)), Relation(std::move(relation)) {}
  RunResult Run() override { return handleCondition(base_, ConditionList, Relation); }

  List<Condition> ConditionList;
  std::string Relation;
};

Result<std::unique_ptr<IApp>> NewConditionList(const AppData* data, BaseApp base) {
  if (!data) return base::NilAppData();
  const Json& params = base::ResolvedParams(*data);
  List<Condition> list;
  const Json& raw = base::ParamValue(params, "condition_list");
  // A null condition_list leaves the list empty, and the result then depends on the relation
  // alone.
  if (!raw.is_null()) {
    if (Status st = json::Unmarshal(raw.dump(), &list); !st.ok()) return st;
  }
  return std::unique_ptr<IApp>(std::make_unique<ConditionListApp>(
      std::move(base), std::move(list), base::ParamText(params, "relation")));
}

class ConditionApp : public IApp {
 public:
  ConditionApp(const AppData& data, BaseApp base) : IApp(std::move(base)) {
    const Json& params = base::ResolvedParams(data);
    Expr = base::ParamText(params, "expr");
  }

  Status Check() override {
    if (Expr.empty()) {
      base_.WorkflowError("expr should be set", "condition_processor_app", "Check");
      return Status::Error("expr should be set");
    }
    return {};
  }

  RunResult Run() override {
    // The expression becomes the condition of a Lua if, so Lua's truth rules apply: nil and false
    // take the else branch, while 0 and "" count as true.
    const std::string chunk =
        "\nif (" + Expr + ")\nthen\n\treturn true\nelse\n\treturn false\nend\n";
    LuaBoolResult r = RunLuaBoolChunk(chunk);
    switch (r.kind) {
      case LuaBoolResult::Kind::kOk:
        return {true, Json(r.value), {}};
      case LuaBoolResult::Kind::kError:
        base_.WorkflowError("DoString error:" + r.error);
        // A Lua error yields false along with the error status, whereas the panic case below
        // yields null.
        return {true, Json(false), Status::Error(r.error)};
      case LuaBoolResult::Kind::kPanic:
        break;
    }
    base_.WorkflowError("unexpected panic occurred");
    return {true, Json(), Status::Error("unexpected panic occurred")};
  }

  std::string Expr;
};

Result<std::unique_ptr<IApp>> NewConditionApp(const AppData* data, BaseApp base) {
  if (!data) return base::NilAppData();
  // Counts the node's own parameters, not the resolved ones, and checks only that there are three,
  // not their names.
  if (base::ParamCount(base::OwnParams(*data)) != 3) {
    return Status::Error("invalid parameters, expr/true/false is required");
  }
  return base::NewChecked<ConditionApp>(data, std::move(base));
}

}  // namespace

// Walks the list in order and stops as soon as the result is settled. Under "or", a first
// condition that holds returns true at once, so an invalid value in a later one goes unreported.
RunResult handleCondition(const BaseApp& base, const List<Condition>& conditions,
                          const std::string& relation) {
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    Outcome o = Evaluate(base, static_cast<int64_t>(i), conditions[i]);
    if (!o.error.ok()) return {true, Json(), o.error};
    if (!o.holds) continue;
    if (*o.holds && relation == "or") return {true, Json(true), {}};
    if (!*o.holds && relation == "and") return {true, Json(false), {}};
  }
  // Getting here means no condition settled the result, including when the list is empty or all
  // were skipped: "and" gives true, "or" gives false, and another relation gives null.
  if (relation == "and") return {true, Json(true), {}};
  if (relation == "or") return {true, Json(false), {}};
  return {true, Json(), {}};
}

// "IF" and "condition" fan out and choose their successors by the truth of the result; "break" and
// "continue" reuse the list constructor without setting either field.
std::span<const base::NodeType> ConditionNodes() {
  using base::Successors;
  // The condition list of a sample is empty: "and" over nothing holds.
  static constexpr base::NodeType kRows[] = {
      {.template_ = "IF",
       .construct = &NewConditionList,
       .fans_out = true,
       .successors = Successors::kByTruth,
       .sample = {R"({"condition_list":[],"relation":"and"})"}},
      {.template_ = "condition",
       .construct = &NewConditionApp,
       .fans_out = true,
       .successors = Successors::kByTruth,
       .sample = {R"({"expr":"1 == 1","true":"","false":""})"}},
      {.template_ = "break",
       .construct = &NewConditionList,
       .sample = {R"({"condition_list":[],"relation":"or"})"}},
      {.template_ = "continue",
       .construct = &NewConditionList,
       .sample = {R"({"condition_list":[],"relation":"or"})"}},
  };
  return kRows;
}

}  // namespace vireon::apps::logic
