/*
 * This holds the one set of form services that the process shares, and builds the output of form
 * nodes. Until real operations are assigned through Forms(), the defaults answer with an error, or
 * with an empty list where the signature has no status.
 */
#include "apps/logic/forms.h"

namespace vireon::apps::logic {
namespace {

Status Missing() { return Status::Error("form store is not available"); }

FormServices Defaults() {
  FormServices s;
  s.GetFormById = [](int64_t, const std::string&) -> Result<FormDefinition> { return Missing(); };
  s.AddFormInst = [](const FormInst&) -> Result<int64_t> { return Missing(); };
  s.GetFormInst = [](const std::string&, const std::string&, int64_t, int64_t) -> Result<FormInst> {
    return Missing();
  };
  s.AddFormInstOperation = [](const FormInstOperation&) -> Result<int64_t> { return Missing(); };
  s.GetAllFormInstOperationByFormInstId = [](int64_t) { return std::vector<FormInstOperation>{}; };
  return s;
}

}  // namespace

FormServices& Forms() {
  // Built on the first call. Callers get a reference to the same object, so an assignment through
  // it is seen by later callers.
  static FormServices services = Defaults();
  return services;
}

// Puts the defaults back, dropping whatever UseFormStore or a test installed.
void ResetForms() { Forms() = Defaults(); }

base::Json FormOutput(const FormInst& inst, const std::vector<FormInstOperation>& ops) {
  base::Json list = base::Json::array();
  for (const FormInstOperation& op : ops) {
    // "SubmitAt" is taken from UpdateAt, not from the time the operation was created.
    list.push_back({{"OpId", op.Id},
                    {"User", op.User},
                    {"SubmitData", op.SubmitData},
                    {"Status", op.Status},
                    {"SubmitAt", utils::FormatLocalTime(op.UpdateAt)}});
  }
  return {{"Name", inst.Name},
          {"Members", inst.Members},
          {"CreateAt", utils::FormatLocalTime(inst.CreateAt)},
          {"SubmitList", std::move(list)}};
}

}  // namespace vireon::apps::logic
