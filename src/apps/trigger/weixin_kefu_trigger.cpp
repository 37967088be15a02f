// "weixin-kefu-trigger": started by a WeChat Work customer-service message (synced by
// pkg/weixin); checks its credential and outputs the message.

#include <exception>
#include <string>
#include <vector>

#include "apps/trigger/trigger.h"
#include "apps/trigger/trigger_data.h"
#include "base/app_params.h"
#include "credentials/base_credential.h"
#include "models/credential.h"
#include "utils/values.h"

namespace vireon::apps::trigger {
namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;

constexpr const char* kKefuTemplate = "weixin-kefu-trigger";

// Built by NewWeiXinWorkTrigger, which fills MsgTypes and DebugData after construction. Run turns
// exceptions into a failed result, so none derived from std::exception leaves the node.
class WeiXinWorkTrigger : public IApp {
 public:
  WeiXinWorkTrigger(BaseApp base, credentials::WeiXinWork cred)
      : IApp(std::move(base)), Cred(std::move(cred)) {}

  Status Check() override {
    // All five are required, and one empty value fails the node with the same message, whichever
    // it is.
    if (Cred.CorpId.empty() || Cred.CorpSecret.empty() || Cred.AgentID.empty() ||
        Cred.Token.empty() || Cred.EncodingAESKey.empty())
      return Status::Error("CorpId/CorpSecret/AgentID/Token/EncodingAESKey should be set");
    return {};
  }

  RunResult Run() override {
    try {
      if (Status st = Check(); !st.ok()) return {true, Json(), st};
      TriggerRead r = ReadTriggerData(base_, &DebugData);
      if (!r.status.ok()) return {true, Json(), r.status};
      base_.WorkflowInfo(r.debug ? "weixin-work-trigger=>use debug data"
                                 : "weixin-work-trigger=>use normal data");
      // The text is decoded without a look at its fields, so the output has whatever shape the
      // stored message or the debug data has.
      return {true, utils::StrToJsonObj(r.text), {}};
    } catch (const std::exception& e) {
      std::string text = "weixin work panic occurred";
      // An exception without a text leaves the message as it is, with no colon at its end.
      if (*e.what()) text.append(": ").append(e.what());
      return {true, Json(), Status::Error(text)};
    }
  }

  credentials::WeiXinWork Cred;
  std::vector<std::string> MsgTypes;
  std::string DebugData;
};

// Reads the parameters, then fetches the credential and checks its kind before parsing it. The
// node is handed out only after its own Check.
Result<std::unique_ptr<IApp>> NewWeiXinWorkTrigger(const AppData* data, BaseApp base) {
  if (!data) return base::NilAppData();
  // A run's start node may have no resolved parameters: then its own ones count.
  const Json& p = base::ParamCount(base::ResolvedParams(*data)) ? base::ResolvedParams(*data)
                                                                : base::OwnParams(*data);
  const int64_t id = base::ParamInt(p, "cred");
  std::vector<std::string> types;
  if (const Json& t = base::ParamValue(p, "msg_types"); t.is_array())
    for (const auto& e : t) types.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  const Json& debug = base::ParamValue(p, "debug_data");
  // Null is caught first so that it counts as no debug data and is not formatted as a value; other
  // types go through ParamFormatted.
  std::string debug_data = debug.is_null() ? "" : base::ParamFormatted(p, "debug_data");
  // The id is passed on as it is, so zero is left to this lookup. base.User is needed here and in
  // the error text, hence both come before base is moved into the node.
  auto cred = models::GetCreditByIdOrDefaultCred(base.User, "weixin-work", id);
  if (!cred.ok())
    return Status::Error("invalid credential id:" + std::to_string(id) +
                         " in app name:" + data->name + ", user:" + base.User +
                         ", template:weixin-work, err:" + cred.status().message());
  // An id may belong to a credential of another kind, whose parameters would not fit the parse
  // below.
  if (cred->Template != "weixin-work")
    return Status::Error("weixin-work credential is required, not " + cred->Template +
                         " credential");
  auto kind = credentials::NewCredentialFromText("weixin-work", cred->Parameters);
  if (!kind.ok()) return kind.status();
  const auto* work = credentials::As<credentials::WeiXinWork>(*kind);
  if (!work)
    return base::CheckFailure(*data, Status::Error("weixin-work credential should be set"));
  // Copies the credential into the node, as work is of use only while kind, a local, exists.
  auto node = std::make_unique<WeiXinWorkTrigger>(std::move(base), *work);
  node->MsgTypes = std::move(types);
  node->DebugData = std::move(debug_data);
  // Catches a credential that parsed but has empty values, so the node is refused when it is built
  // and not at its first run.
  if (Status st = node->Check(); !st.ok()) return base::CheckFailure(*data, st);
  return std::unique_ptr<IApp>(std::move(node));
}

}  // namespace

std::span<const base::NodeType> WeiXinKeFuNodes() {
  // The sample's owner has no WeChat Work credential: the node fails on it.
  static constexpr base::NodeType kRows[] = {
      {.template_ = kKefuTemplate,
       .construct = &NewWeiXinWorkTrigger,
       .starts_workflow = true,
       .reply_source = true,
       .sample = {R"({"cred":0,"msg_types":["text"],"debug_data":"{}"})", true}},
  };
  // The rows are static, so the span stays valid after the return; TriggerApps copies them into
  // its table.
  return kRows;
}

}  // namespace vireon::apps::trigger
