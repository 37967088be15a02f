// "ars-create-async-recognition-task": starts an asynchronous recognition job of the
// provider's speech-recognition service for an audio file's URL; the service posts the text
// to the callback URL later. The output is the service's answer as JSON text.
#include <chrono>
#include <optional>

#include "apps/cloud/cloud.h"
#include "apps/cloud/cloud_internal.h"
#include "base/app_params.h"
#include "env/settings.h"
#include "models/credential.h"
#include "models/http_exchange.h"
#include "pkg/tencentcloud/tencentcloud.h"
#include "utils/time_source.h"

namespace vireon::apps::cloud {
namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;

// One minute for the whole exchange; only the creation of the job is awaited, not the recognition
// itself.
constexpr int64_t kRequestMs = 60000;

// The constructor only reads parameters; Run checks them, signs one request, sends it and reduces
// the reply to its ids.
class CreateAsyncRecognitionTask : public IApp {
 public:
  CreateAsyncRecognitionTask(BaseApp base, std::optional<credentials::TencentCloudApiKey> cred, const Json& params)
      : IApp(std::move(base)), Cred(std::move(cred)) {
    EngineType = base::ParamText(params, "engine_type");
    Url = base::ParamText(params, "url");
    CallbackUrl = base::ParamText(params, "callback_url");
  }

  // The credential is tested for presence first, because the last test reads its fields.
  Status Check() override {
    if (!Cred) return Status::Error("Qcloud credential should be set");
    if (Url.empty() || CallbackUrl.empty()) return Status::Error("Url/CallbackUrl is required");
    if (Cred->SecretId.empty() || Cred->SecretKey.empty()) return Status::Error("SecretId/SecretKey should be set");
    return {};
  }

  RunResult Run() override {
    // Check runs again here since everything below dereferences Cred without a test of its own.
    if (Status st = Check(); !st.ok()) return {true, Json(), st};
    tencentcloud::Request r;
    r.secret_id = Cred->SecretId;
    r.secret_key = Cred->SecretKey;
    r.endpoint = env::RunTimeCmdFlag.AsrApiEndpoint;
    r.service = "asr";
    r.version = "2019-06-14";
    r.action = "CreateAsyncRecognitionTask";
    // Dumped once and kept: the signature covers the body's exact bytes, so the same string must
    // go into SignedHeaders and into call.body. Any change to the payload belongs before the
    // signing.
    r.payload = Json{{"CallbackUrl", CallbackUrl}, {"EngineType", EngineType}, {"Url", Url}}.dump();
    // Whole seconds since the Unix epoch. The time is part of what gets signed, so it too must be
    // set before SignedHeaders runs.
    r.timestamp = std::chrono::duration_cast<std::chrono::seconds>(utils::Now().time_since_epoch()).count();
    models::HttpCall call;
    call.url = tencentcloud::UrlOf(r.endpoint);
    call.method = "POST";
    call.headers = tencentcloud::SignedHeaders(r);
    call.body = r.payload;
    call.has_body = true;
    // The signature is made for this endpoint, so a redirect to another address is not followed.
    call.max_redirects = 0;
    call.timeout_ms = kRequestMs;
    call.connect_timeout_ms = kConnectMs;
    // Bounds the service's answer at 1048576 bytes (1 MiB).
    call.max_body_bytes = 1 << 20;
    auto answer = models::HttpExchange(call);
    // A failed exchange is reported in the text form of the provider's SDK; errors that the
    // service itself names come out of ReadResponse below.
    if (!answer.ok()) {
      return {true, Json(),
              Status::Error("[TencentCloudSDKError] Code=ClientError.NetworkError, Message=" + answer.status().message())};
    }
    auto response = tencentcloud::ReadResponse(answer->body);
    if (!response.ok()) return {true, Json(), response.status()};
    // The reply's own shape, keys of absent values left out.
    Json reply = Json::object();
    // "Data" comes into being only together with a task id that is present and not null, so a
    // response without one gives no empty "Data" object.
    if (auto data = response->find("Data"); data != response->end() && data->is_object()) {
      if (auto task = data->find("TaskId"); task != data->end() && !task->is_null()) reply["Data"]["TaskId"] = *task;
    }
    if (auto id = response->find("RequestId"); id != response->end() && !id->is_null()) reply["RequestId"] = *id;
    // The output is a JSON string holding the serialized object, not the object itself: task 5 and
    // request "x" give the text {"Response":{"Data":{"TaskId":5},"RequestId":"x"}}.
    return {true, Json(Json{{"Response", reply}}.dump()), {}};
  }

  // Of the credential only SecretId is written; with no credential "Cred" is null.
  std::string String() const {
    Json j = {{"BaseApp", base::BaseAppJson(base_)},
              {"Cred", Cred ? Json{{"SecretId", Cred->SecretId}} : Json()},
              {"EngineType", EngineType},
              {"Url", Url},
              {"CallbackUrl", CallbackUrl}};
    return j.dump();
  }

  std::optional<credentials::TencentCloudApiKey> Cred;
  std::string EngineType;
  std::string Url;
  std::string CallbackUrl;
};

Result<std::unique_ptr<IApp>> NewCreateAsyncRecognitionTask(const AppData* data, BaseApp base) {
  if (!data) return base::NilAppData();
  const Json& params = base::ResolvedParams(*data);
  // The count must be exactly four, so a surplus parameter is refused just as a missing one is.
  if (base::ParamCount(params) != 4)
    return Status::Error("invalid parameters, credential/engine_type/url/callback_url is required");
  const int64_t id = base::ParamInt(params, "cred");
  auto cred = models::NodeCredential<credentials::TencentCloudApiKey>(
      base.User, id, "tencent-cloud-api-key", models::MissingCredentialById(id, data->name));
  if (!cred.ok()) {
    // Two kinds of message, one known by its beginning and one by a phrase anywhere in it, go back
    // to the caller unlogged; other failures are also written to the workflow's log. A change to
    // either wording where it is made must be matched here.
    if (cred.status().message().rfind("invalid credential id:", 0) != 0 &&
        cred.status().message().find(" credential is required, not ") == std::string::npos) {
      base.WorkflowError("NewCredential error:", cred.status().message());
    }
    return cred.status();
  }
  // The base is moved only here, after the lookup has read its User and the error path has logged
  // through it.
  return base::Checked(*data, std::make_unique<CreateAsyncRecognitionTask>(std::move(base), std::move(*cred), params));
}

}  // namespace

std::string AsrString(const IApp& app) {
  const auto* a = dynamic_cast<const CreateAsyncRecognitionTask*>(&app);
  return a ? a->String() : std::string();
}

// The rows have static storage, so the span stays valid after the return.
std::span<const base::NodeType> AsrNodes() {
  // The sample's owner has no credential 0: the node fails on it.
  static constexpr base::NodeType kRows[] = {
      {.template_ = "ars-create-async-recognition-task",
       .construct = &NewCreateAsyncRecognitionTask,
       .sample = {R"({"cred":0,"engine_type":"16k_zh","url":"http://a/b.wav","callback_url":"http://c/d"})", true}},
  };
  return kRows;
}

}  // namespace vireon::apps::cloud
