// "lua-function" and the language "lua_vm": the code runs in a fresh Lua 5.1 state of the
// shared runner (apps/logic/lua_sandbox.h) with the standard libraries, bounded by the
// node's time limit, a stop of its execution (looked at where the clock is) and a memory cap,
// and its main_handler is called with the parameters.
// While scripts are meant to run confined (EnableScriptUser or EnableDocker), the state has
// no library that reaches the host's files or processes.
#include <limits>

#include "apps/logic/lua_sandbox.h"
#include "apps/script/frame.h"
#include "apps/script/script.h"
#include "base/app_params.h"
#include "env/settings.h"
#include "models/stop_watcher.h"
#include "utils/values.h"

namespace vireon::apps::script {
namespace {

using base::Json;
using base::RunResult;

// 64 shifted left by 20 bits is 67,108,864 bytes (64 MiB); Run passes it on as max_bytes.
constexpr std::size_t kLuaMemory = std::size_t{64} << 20;
// In seconds: Check still takes 28,800 and refuses 28,801.
constexpr int64_t kMaxTimeout = 8 * 3600;
// This text and kCanceled are handed to the limits through data(), which carries no length, so
// both must stay views of whole literals, whose closing zero ends them.
constexpr std::string_view kDeadline = "context deadline exceeded";
constexpr std::string_view kCanceled = "execute command Canceled";

// The constructor reads all parameters but cannot answer an error, so a refused snippet is kept in
// snippet_status_ for NewLuaFunction to ask about. Code, Params and Timeout are then what Run
// hands to the Lua call.
class LuaFunctionApp : public base::IApp {
 public:
  LuaFunctionApp(const base::AppData& data, base::BaseApp base) : IApp(std::move(base)) {
    const Json& p = base::ResolvedParams(data);
    Code = base::ParamText(p, "code");
    const std::string snippet = base::ParamText(p, "snippet");
    // A snippet by reference takes the place of "code", even when both are given. If its path is
    // refused the file is not read and Code ends up empty, with the reason in snippet_status_.
    if (!snippet.empty() && base::ParamText(p, "snippet_operation") == "reference") {
      snippet_status_ = CheckSnippetPath(base_.User, snippet);
      Code = snippet_status_.ok() ? ReadSnippetCode(snippet) : "";
    }
    const Json& list = base::ParamValue(p, "params");
    if (list.is_array()) {
      for (const Json& v : list) Params.push_back(base::PlainValue(v));
    }
    Timeout = base::ParamInt(p, "timeout");
  }

  const Status& snippet_status() const { return snippet_status_; }

  // The timeout is looked at first, so a node with timeout 0 and no code gets the timeout message
  // alone.
  Status Check() override {
    Status st;
    if (Timeout < 1 || Timeout > kMaxTimeout) {
      st = Status::Error("timeout should be > 0 && < 8 hours");
    } else if (Code.empty()) {
      st = Status::Error("code should be set");
    }
    if (!st.ok()) base_.WorkflowError(st.message());
    return st;
  }

  RunResult Run() override {
    // Checked again here because the public fields can change after NewLuaFunction has built the
    // node.
    if (Status st = Check(); !st.ok()) return {true, Json(), st};
    const auto& flags = env::RunTimeCmdFlag;
    const auto libraries = flags.EnableScriptUser || flags.EnableDocker ? logic::LuaLibraries::kConfined
                                                                        : logic::LuaLibraries::kStandard;
    logic::LuaLimits limits;
    // The largest int64_t lifts the instruction limit, which leaves time, memory and the stop to
    // end a script.
    limits.max_instructions = std::numeric_limits<int64_t>::max();
    limits.max_bytes = memory_cap_;
    limits.max_time = std::chrono::seconds(Timeout);
    limits.time_message = kDeadline.data();
    // Must stay in scope until after the call: the call works with its token, and requested() is
    // asked once the call is back.
    models::WatchedStop stop(base_.ExecutionUid, base_.Engine, std::chrono::seconds(Timeout));
    limits.stop = stop.token();
    limits.stop_message = kCanceled.data();
    const logic::LuaCallResult r = logic::CallLuaMainHandler(Code, Params, libraries, limits);
    using Kind = logic::LuaCallResult::Kind;
    // Asked before the kinds are told apart, so a stopped script is reported as canceled whatever
    // failure it ended with. A script that finished with kOk keeps its answer even if a stop came
    // late.
    if (r.kind != Kind::kOk && stop.requested()) {
      base_.WorkflowError(kCanceled);
      return {true, Json(), Status::Error(std::string(kCanceled))};
    }
    switch (r.kind) {
      case Kind::kChunkError:
        return {true, Json(), Status::Error(r.error)};
      case Kind::kCallError:
        base_.WorkflowError(r.error);
        return {true, Json(), Status::Error(r.error)};
      case Kind::kPanic: {
        std::string msg = "unexpected panic occured:" + r.error;
        // The bare deadline text replaces the longer one: "unexpected panic occured:context
        // deadline exceeded" becomes "context deadline exceeded".
        if (msg.find(kDeadline) != std::string::npos) msg = std::string(kDeadline);
        base_.WorkflowError(msg);
        return {true, Json(), Status::Error(msg)};
      }
      case Kind::kOk:
        break;
    }
    // A number becomes a JSON number and a kJson text is wrapped without being parsed here; only
    // kText goes on to StrToJsonObj.
    switch (r.value) {
      case logic::LuaCallResult::Value::kNumber: return {true, Json(r.number), {}};
      case logic::LuaCallResult::Value::kJson: return {true, Json(r.text), {}};
      case logic::LuaCallResult::Value::kText: break;
    }
    return {true, utils::StrToJsonObj(r.text), {}};
  }

  std::string Code;
  std::vector<std::string> Params;
  int64_t Timeout = 0;

 private:
  Status snippet_status_;
  std::size_t memory_cap_ = kLuaMemory;
};

}  // namespace

Result<std::unique_ptr<base::IApp>> NewLuaFunction(const base::AppData* data, base::BaseApp base) {
  if (!data) return base::NilAppData();
  auto node = std::make_unique<LuaFunctionApp>(*data, std::move(base));
  // Comes before Check, which would otherwise answer "code should be set" for a refused snippet
  // and hide the real reason.
  if (!node->snippet_status().ok()) return node->snippet_status();
  if (Status st = node->Check(); !st.ok()) return base::CheckFailure(*data, st);
  return std::unique_ptr<base::IApp>(std::move(node));
}

std::span<const base::NodeType> LuaFunctionNodes() {
  static constexpr base::NodeType kRows[] = {
      {.template_ = "lua-function",
       .construct = &NewLuaFunction,
       .sample = {R"({"code":"function main_handler(a) return {ok=true} end","params":[],"timeout":10})"}},
  };
  return kRows;
}

}  // namespace vireon::apps::script
