/*
 * Checks cron expressions field by field and provides the trigger node that carries one.
 * CheckCronExpression splits the text at whitespace and matches the pieces against a table of
 * patterns built on first use. The node calls it from Check, which also logs a refusal, while Run
 * does not look at the expression and outputs the current local time. Nothing here waits for a
 * tick.
 */
#include "apps/trigger/crontab.h"

#include <re2/re2.h>

#include <string>
#include <vector>

#include "base/app_params.h"
#include "utils/timefmt.h"
#include "utils/values.h"

namespace vireon::apps::trigger {
namespace {

using base::AppData;
using base::BaseApp;
using base::Json;
using base::RunResult;

struct Field {
  const char* name;
  const RE2* pattern;
};

// The field patterns, compiled once.
const std::vector<Field>& Fields() {
  static const std::vector<Field> fields = [] {
    const auto* sixty = new RE2(R"(^(\*|[1-5]?[0-9](-[1-5]?[0-9])?)(\/[1-9][0-9]*)?(,(\*|[1-5]?[0-9](-[1-5]?[0-9])?)(\/[1-9][0-9]*)?)*$)");
    return std::vector<Field>{
        {"second", sixty},
        {"minute", sixty},
        {"hour", new RE2(R"(^(\*|(1?[0-9]|2[0-3])(-(1?[0-9]|2[0-3]))?)(\/[1-9][0-9]*)?(,(\*|(1?[0-9]|2[0-3])(-(1?[0-9]|2[0-3]))?)(\/[1-9][0-9]*)?)*$)")},
        {"monthday", new RE2(R"(^(\*|([1-9]|[1-2][0-9]?|3[0-1])(-([1-9]|[1-2][0-9]?|3[0-1]))?)(\/[1-9][0-9]*)?(,(\*|([1-9]|[1-2][0-9]?|3[0-1])(-([1-9]|[1-2][0-9]?|3[0-1]))?)(\/[1-9][0-9]*)?)*$)")},
        {"month", new RE2(R"(^(\*|([1-9]|1[0-2]?)(-([1-9]|1[0-2]?))?)(\/[1-9][0-9]*)?(,(\*|([1-9]|1[0-2]?)(-([1-9]|1[0-2]?))?)(\/[1-9][0-9]*)?)*$)")},
        {"weekday", new RE2(R"(^(\*|[0-6](-[0-6])?)(\/[1-9][0-9]*)?(,(\*|[0-6](-[0-6])?)(\/[1-9][0-9]*)?)*$)")},
    };
  }();
  return fields;
}

class CronApp : public base::IApp {
 public:
  CronApp(const AppData& data, BaseApp base) : IApp(std::move(base)) {
    const Json& p = base::OwnParams(data);
    Expr = base::ParamFormatted(p, "expr");
    const Json& allow = base::ParamValue(p, "allow_repeated");
    // A missing key means true; a key that is present, even with null, goes through the
    // conversion.
    AllowRepeated = p.is_object() && p.contains("allow_repeated") ? utils::InterfaceBoolToBool(allow) : true;
  }

  Status Check() override {
    Status st = CheckCronExpression(Expr);
    if (!st.ok()) base_.WorkflowError(st.message());
    return st;
  }
  RunResult Run() override { return {true, Json(utils::FormatLocalTime(utils::Now())), {}}; }
  void SetError(std::string error) { Error = std::move(error); }

  std::string Expr;
  bool AllowRepeated = true;  // kept for the store, which skips a tick while a run is busy
  std::string Error;
};

}  // namespace

Status CheckCronExpression(std::string_view expr) {
  // The pieces are views into expr and are used only during this call. Runs of blanks count as one
  // separator, and blanks at either end add no field.
  std::vector<std::string_view> fields;
  const char* ws = " \t\n\r\f\v";
  for (size_t at = expr.find_first_not_of(ws); at != std::string_view::npos;) {
    size_t end = expr.find_first_of(ws, at);
    fields.push_back(expr.substr(at, end == std::string_view::npos ? end : end - at));
    at = end == std::string_view::npos ? end : expr.find_first_not_of(ws, end);
  }
  if (fields.size() != 5 && fields.size() != 6)
    return Status::Error("Expected 5/6 fields(second minute hour day month week), found " +
                         std::to_string(fields.size()) + ": " + std::string(expr));
  const auto& patterns = Fields();
  const size_t skip = fields.size() == 5 ? 1 : 0;  // five fields have no seconds
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& f = patterns[i + skip];
    // The first field that fails ends the check and is named in the error with its text.
    if (!RE2::FullMatch(fields[i], *f.pattern))
      return Status::Error(std::string(f.name) + " field(" + std::string(fields[i]) + ") invalid");
  }
  return {};
}

std::span<const base::NodeType> CronNodes() {
  static constexpr base::NodeType kRows[] = {
      {.template_ = "crontab",
       .construct = &base::NewChecked<CronApp>,
       .starts_workflow = true,
       .sample = {R"({"expr":"*/5 * * * *"})"}},
  };
  return kRows;
}

}  // namespace vireon::apps::trigger
