// "kimi": one chat completion of the Kimi service with the key of a "kimi-apikey" credential.

#include "apps/llm/llm.h"
#include "base/app_params.h"
#include "credentials/base_credential.h"
#include "credentials/kinds.h"
#include "models/credential.h"
#include "pkg/kimi/kimi.h"
#include "utils/values.h"

namespace vireon::apps::llm {

// A namespace-scope const pointer has internal linkage by default. The extern declaration in the
// included llm.h is what lets other files link to this one, so that include has to stay.
const char* const kKimiSystemPrompt =
    "你是 Kimi，由 Moonshot AI 提供的人工智能助手，你更擅长中文和英文的对话。你会为用户提供安全，有帮助，准确的回答。"
    "同时，你会拒绝一切涉及恐怖主义，种族歧视，黄色暴力等问题的回答。Moonshot AI 为专有名词，不可翻译成其他语言。";

namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;

class Kimi : public IApp {
 public:
  Kimi(BaseApp base, const Json& params, credentials::KimiApiKey cred) : IApp(std::move(base)), Cred(std::move(cred)) {
    Input = InputText(params);
    Model = base::ParamText(params, "model");
    // An empty model falls back here, so the sample's "model":"" is sent as moonshot-v1-8k.
    if (Model.empty()) Model = "moonshot-v1-8k";
    Temperature = base::ParamNumber(params, "temperature");
  }

  Status Check() override {
    if (Cred.APIKEY.empty()) return Status::Error("cred can not be nil");
    return {};
  }

  RunResult Run() override {
    Json body = {{"model", Model},
                 {"messages", Json::array({{{"role", "system"}, {"content", kKimiSystemPrompt}},
                                           {{"role", "user"}, {"content", Input}}})},
                 {"temperature", Temperature}};
    auto answer = kimi::ChatCompletion(Cred.APIKEY, body.dump());
    // Without an answer there is no body to show, so the output stays null and only the status
    // tells what happened.
    if (!answer.ok()) return {true, Json(), answer.status()};
    // Parsed before the error test because both returns below hand this body on as the output.
    Json output = utils::StrToJsonObj(answer->body);
    // An error answer of the service fails the node; its body stays the output.
    if (std::string e = kimi::ErrorOf(*answer); !e.empty()) return {true, std::move(output), Status::Error(e)};
    return {true, std::move(output), {}};
  }

  // The record without the key.
  std::string String() const {
    // The fields are listed by hand: a new member appears in the record only once it is added
    // here, and Cred has to stay out.
    Json j = {{"BaseApp", base::BaseAppJson(Base())}, {"Input", Input}, {"Model", Model}, {"Temperature", Temperature}};
    return j.dump();
  }

  credentials::KimiApiKey Cred;
  std::string Input;
  std::string Model;
  double Temperature = 0;
};

Result<std::unique_ptr<IApp>> NewKimi(const AppData* data, BaseApp base) {
  if (!data) return base::NilAppData();
  const Json& params = base::ResolvedParams(*data);
  const int64_t id = base::ParamInt(params, "cred");
  // The credential is fetched while the node is built, so a failed lookup returns its status and
  // no Kimi is created.
  auto key = models::NodeCredential<credentials::KimiApiKey>(base.User, id, "kimi-apikey",
                                                             models::MissingCredentialById(id, data->name));
  if (!key.ok()) return key.status();
  // base is moved from here, so the lookup above, which reads base.User, has to come first.
  return base::Checked(*data, std::make_unique<Kimi>(std::move(base), params, *key));
}

}  // namespace

std::string KimiString(const IApp& app) {
  // The pointer form of the cast gives null for another node type, where the reference form would
  // throw.
  const auto* k = dynamic_cast<const Kimi*>(&app);
  return k ? k->String() : "";
}

std::span<const base::NodeType> KimiNodes() {
  // The sample's owner has no credential 0: the node fails on it.
  static constexpr base::NodeType kRows[] = {
      {.template_ = "kimi",
       .construct = &NewKimi,
       .sample = {R"({"cred":0,"input":"hi","model":"","temperature":0.3})", true}},
  };
  return kRows;
}

}  // namespace vireon::apps::llm
