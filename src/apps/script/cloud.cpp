/*
 * Runs a script's code as a function of the cloud service, under a name made of the user and the
 * MD5 digest of the code. RunCloudFunction invokes that name first and deploys only when the
 * service answers that no such function exists: zip the code, create the function, record its row,
 * wait for it to become active, invoke again. An error that ends the run is returned as the status
 * of the result.
 */
#include "apps/script/cloud.h"

#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>

#include "apps/script/frame.h"
#include "env/settings.h"
#include "models/config.h"
#include "pkg/serverless/serverless.h"
#include "utils/crypto.h"
#include "utils/time_source.h"
#include "utils/values.h"

namespace vireon::apps::script {

const char* CloudRuntimeExtension(std::string_view runtime) {
  // The keys are matched whole, so "Python3" finds nothing. An empty extension is a known runtime,
  // and only nullptr means an unknown one.
  static const std::unordered_map<std::string_view, const char*> kRuntimes = {
      {"Python3.7", "py"},   {"Python3.9", "py"},   {"Nodejs14.18", "js"}, {"Nodejs16.13", "js"},
      {"Nodejs18.15", "js"}, {"Php7.4", "php"},     {"Php8.0", "php"},     {"Go1", ""},
      {"Java11(Kona JDK)", ""}};
  auto it = kRuntimes.find(runtime);
  return it == kRuntimes.end() ? nullptr : it->second;
}

base::RunResult RunCloudFunction(const CloudRun& run, const base::BaseApp& node) {
  using base::Json;
  auto fail = [](Status st) { return base::RunResult{true, Json(), std::move(st)}; };
  const auto& f = env::RunTimeCmdFlag;
  if (f.QcloudSecretId.empty() || f.QcloudSecretKey.empty()) return fail(Status::Error("SecretId or SecretKey is empty"));
  const serverless::Credentials cred{f.QcloudSecretId, f.QcloudSecretKey, f.ServerlessApiEndpoint};

  std::string code = run.code;
  // A referenced snippet replaces run.code, and its path must pass the check for this user before
  // the file is opened.
  if (!run.snippet.empty() && run.snippet_operation == "reference") {
    if (Status st = CheckSnippetPath(node.User, run.snippet); !st.ok()) return fail(st);
    std::ifstream in(run.snippet, std::ios::binary);
    if (!in) return fail(Status::Error("open " + run.snippet + ": no such file or directory"));
    std::ostringstream text;
    text << in.rdbuf();
    code = text.str();
  }
  const std::string digest = utils::MD5(code);
  // Edited code has another digest and so another name, which makes the next invoke miss and
  // deploy it as a new function.
  const std::string name = node.User + "_" + digest;
  std::map<std::string, std::string> event;
  // Parameters {"a", "b"} reach the function as argv0 = "a" and argv1 = "b".
  for (size_t i = 0; i < run.params.size(); ++i) event["argv" + std::to_string(i)] = run.params[i];

  auto answer = serverless::InvokeFunction(cred, name, event, run.timeout);
  // Any other error skips the deployment and is returned after this block.
  if (!answer.ok() && answer.status().message().find("ResourceNotFound.FunctionName") != std::string::npos) {
    auto zip = serverless::CreateCodeZipFile(ScriptRoot() + "/scf_code", code, CloudRuntimeExtension(run.runtime));
    if (!zip.ok()) return fail(zip.status());
    node.WorkflowDebug("CreateCodeZipFile=>", name);
    std::ifstream in(*zip, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) return fail(Status::Error("read " + *zip + " failed"));
    if (Status st = serverless::CreateFunction(cred, name, utils::Base64Encode(bytes.str()), run.runtime, run.timeout);
        !st.ok()) {
      return fail(st);
    }
    node.WorkflowDebug("CreatePython36Function=>", name);
    models::AppServerless row;
    row.User = node.User;
    row.WorkflowId = node.WorkflowId;
    row.NodeId = node.AppInstId;
    row.Name = node.Name;
    row.FuncName = name;
    row.Code = run.code;
    row.Md5 = digest;
    (void)models::AddOrUpdateAppServerless(row);
    // Up to ten checks, each after a one-second pause. If none sees "Active", the invoke is tried
    // all the same and its answer decides.
    for (int i = 0; i < 10; ++i) {
      utils::SleepFor(std::chrono::seconds(1));
      auto info = serverless::GetFunctionInfo(cred, name);
      if (info.ok() && info->value("Status", "") == "Active") break;
    }
    answer = serverless::InvokeFunction(cred, name, event, run.timeout);
  }
  if (!answer.ok()) return fail(answer.status());
  // A missing RetMsg counts as "". Surrounding quotes are stripped before parsing, so "{}" in
  // quotes becomes a bare {}.
  std::string message = answer->value("RetMsg", "");
  node.WorkflowDebug("InvokeFunction=>", name, answer->dump());
  while (message.starts_with('"')) message.erase(0, 1);
  while (message.ends_with('"')) message.pop_back();
  return {true, utils::StrToJsonObj(message), {}};
}

}  // namespace vireon::apps::script
