// "javascript-script" and the languages "javascript" and "javascript_vm": node.js runs the
// script as a process of the script frame; "javascript_vm" runs it in an embedded Duktape
// heap made for the run, which the run's deadline, Terminate and a stop of its execution
// interrupt (the heap checks them every few thousand instructions) and whose memory is capped.
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "apps/script/frame.h"
#include "apps/script/script.h"
#include "base/app_params.h"
#include "env/settings.h"
#include "models/stop_watcher.h"
#include "pkg/process/process.h"
#include "utils/values.h"

extern "C" {
#include "duktape.h"
}

namespace vireon::apps::script {

// The state a heap's allocator and its interrupt check read.
struct DukBudget {
  // Sum of the sizes the heap asked for; the header in front of each block is not counted.
  std::size_t used = 0;
  std::size_t max_bytes = 0;
  // Borrowed from the node that runs the heap. With no context the interrupt check lets the code
  // run on.
  const RunContext* ctx = nullptr;
};

}  // namespace vireon::apps::script

// Duktape calls this while it executes code, with the pointer given to duk_create_heap. A nonzero
// answer makes it abort the script with an error, which Evaluate gets back as a failed call.
extern "C" int vireon_duk_exec_timeout_check(void* udata) {
  auto* b = static_cast<vireon::apps::script::DukBudget*>(udata);
  if (!b || !b->ctx) return 0;
  return b->ctx->Expired() || b->ctx->token().stop_requested() ? 1 : 0;
}

namespace vireon::apps::script {
namespace {

using base::Json;
using base::RunResult;

// 64 << 20 is 67,108,864 bytes, the cap for one run's heap.
constexpr std::size_t kJsMemory = std::size_t{64} << 20;

constexpr ScriptLanguage kNode{
    .log_name = "js",
    .interpreter = "node",
    .extension = ".js",
    .container_language = "javascript",
    .debug_script_only = true,
    .create_file_log = "createFile",
    .stop_log = "js script receive stop signal",
};

// Each block carries its size in front, as the heap's realloc and free do not tell it.
constexpr std::size_t kHeader = alignof(std::max_align_t);

// With a header of 16 bytes, a request for 100 takes 116 from malloc, adds 100 to used and returns
// the address 16 bytes in. The header is as long as the strictest alignment, so the returned
// address stays aligned. Over the cap the answer is null, as for a failed malloc, and the heap
// handles it as out of memory.
void* DukAlloc(void* udata, duk_size_t size) {
  auto* b = static_cast<DukBudget*>(udata);
  if (b->used + size > b->max_bytes) return nullptr;
  auto* p = static_cast<char*>(std::malloc(size + kHeader));
  if (!p) return nullptr;
  std::memcpy(p, &size, sizeof size);
  b->used += size;
  return p + kHeader;
}

void DukFree(void* udata, void* ptr) {
  if (!ptr) return;
  auto* b = static_cast<DukBudget*>(udata);
  // Steps back over the header to the address malloc gave; free must get that one and not the
  // heap's pointer.
  char* p = static_cast<char*>(ptr) - kHeader;
  std::size_t size = 0;
  std::memcpy(&size, p, sizeof size);
  b->used -= size;
  std::free(p);
}

// Follows realloc's rules: a null block is an allocation, size 0 is a free, and on failure the old
// block and the count stay as they were.
void* DukRealloc(void* udata, void* ptr, duk_size_t size) {
  if (!ptr) return size ? DukAlloc(udata, size) : nullptr;
  if (size == 0) {
    DukFree(udata, ptr);
    return nullptr;
  }
  auto* b = static_cast<DukBudget*>(udata);
  char* p = static_cast<char*>(ptr) - kHeader;
  std::size_t old = 0;
  std::memcpy(&old, p, sizeof old);
  // Only the growth is checked: going from 100 to 150 bytes needs 50 free in the budget, and
  // shrinking is never refused by it.
  if (size > old && b->used + (size - old) > b->max_bytes) return nullptr;
  auto* q = static_cast<char*>(std::realloc(p, size + kHeader));
  if (!q) return nullptr;
  std::memcpy(q, &size, sizeof size);
  b->used = b->used - old + size;
  return q + kHeader;
}

// Errors outside a protected call are the heap's own faults: the run answers with one
// instead of ending the process (the broken heap is left, not freed).
thread_local std::jmp_buf* duk_fatal_jump = nullptr;
// longjmp carries only an int, so the text travels from DukFatal to Run through this variable,
// separately for each thread.
thread_local const char* duk_fatal_message = nullptr;

// Duktape does not allow this handler to return. It jumps back into RunHeap on the same thread, or
// aborts the process when no RunHeap is active there.
void DukFatal(void*, const char* msg) {
  duk_fatal_message = msg;
  if (duk_fatal_jump) std::longjmp(*duk_fatal_jump, 1);
  std::abort();
}

// Run through duk_safe_call, since encoding can throw, for example on an object that contains
// itself. The 1 returned tells Duktape that the value on top of the stack is the result.
duk_ret_t EncodeTop(duk_context* ctx, void*) {
  duk_json_encode(ctx, -1);
  return 1;
}

struct VmAnswer {
  bool failed = false;
  std::string error;
  Json output;
};

// Expects the error value on top of the stack. The safe variant is needed because turning a thrown
// object into text can itself throw.
std::string ErrorText(duk_context* ctx) { return duk_safe_to_string(ctx, -1); }

// Evaluates the code and calls main_handler in the heap.
VmAnswer Evaluate(duk_context* ctx, const std::string& code, const std::vector<std::string>& params) {
  VmAnswer a;
  if (duk_peval_lstring(ctx, code.data(), code.size()) != 0) {
    a.failed = true;
    a.error = ErrorText(ctx);
    return a;
  }
  // Drops the value of the script's last statement; evaluating the code serves to define
  // main_handler.
  duk_pop(ctx);
  if (!duk_get_global_string(ctx, "main_handler")) {
    a.failed = true;
    a.error = "ReferenceError: identifier 'main_handler' undefined";
    return a;
  }
  duk_push_object(ctx);
  // The handler's first argument is an object: the parameters "a" and "b" become {argv0: "a",
  // argv1: "b"}. With no parameters it is an empty object.
  for (std::size_t i = 0; i < params.size(); ++i) {
    duk_push_lstring(ctx, params[i].data(), params[i].size());
    duk_put_prop_string(ctx, -2, ("argv" + std::to_string(i)).c_str());
  }
  // The second argument is passed as undefined; together with the object it makes the 2 that
  // duk_pcall takes from the stack.
  duk_push_undefined(ctx);
  if (duk_pcall(ctx, 2) != 0) {
    a.failed = true;
    a.error = ErrorText(ctx);
    return a;
  }
  if (duk_is_number(ctx, -1)) {
    a.output = duk_get_number(ctx, -1);
  } else if (duk_is_boolean(ctx, -1)) {
    a.output = static_cast<bool>(duk_get_boolean(ctx, -1));
  } else if (duk_is_string(ctx, -1)) {
    // The length is taken along because a JavaScript string may contain zero bytes.
    duk_size_t n = 0;
    const char* s = duk_get_lstring(ctx, -1, &n);
    a.output = utils::StrToJsonObj(std::string_view(s, n));
  } else if (duk_is_null_or_undefined(ctx, -1)) {
    a.output = Json();
  } else {
    // Objects, arrays and other remaining types leave the heap as JSON text, which is parsed again
    // on this side.
    if (duk_safe_call(ctx, &EncodeTop, nullptr, 1, 1) != 0) {
      a.failed = true;
      a.error = ErrorText(ctx);
      return a;
    }
    duk_size_t n = 0;
    // Encoding a function gives undefined instead of text. That case is treated like the text
    // "null", whose length of 4 is set below, and ends as an empty Json.
    const char* s = duk_is_string(ctx, -1) ? duk_get_lstring(ctx, -1, &n) : "null";
    if (!duk_is_string(ctx, -1)) n = 4;
    a.output = std::string_view(s, n) == "null" ? Json() : utils::StrToJsonObj(std::string_view(s, n));
  }
  return a;
}

// No object with a destructor lives in this frame, so the jump back from a fault is safe.
bool RunHeap(duk_context* ctx, const std::string* code, const std::vector<std::string>* params, VmAnswer* out) {
  std::jmp_buf jump;
  // Kept so that a run started within another on the same thread gives the outer one its jump
  // target back.
  std::jmp_buf* outer = duk_fatal_jump;
  duk_fatal_jump = &jump;
  // Volatile because a plain local changed after setjmp has no defined value once longjmp returns
  // here.
  volatile bool ok = true;
  if (setjmp(jump) == 0) {
    *out = Evaluate(ctx, *code, *params);
  } else {
    ok = false;
  }
  // Done on both paths: jump ends with this frame, and a later fault must not jump to it.
  duk_fatal_jump = outer;
  return ok;
}

class JavaScriptVm : public base::IApp {
 public:
  JavaScriptVm(const base::AppData& data, base::BaseApp base)
      : IApp(std::move(base)),
        params_(ReadScriptParams(base::ResolvedParams(data))),
        ctx_(std::make_shared<RunContext>(std::chrono::seconds(params_.TimeOut))) {}

  Status Check() override {
    if (params_.TimeOut <= 0) {
      Status st = Status::Error("timeout should be > 0");
      base_.WorkflowError(st.message());
      return st;
    }
    return {};
  }

  Status Terminate(const Json&) override {
    // Only marks the context. The script stops when the heap next asks
    // vireon_duk_exec_timeout_check, and Run then reports the cancellation.
    ctx_->Cancel();
    base_.WorkflowWarn("js script receive stop signal");
    return {};
  }

  RunResult Run() override {
    std::string code = params_.Code;
    if (!params_.Snippet.empty() && params_.SnippetOperation == "reference") {
      if (Status st = CheckSnippetPath(base_.User, params_.Snippet); !st.ok()) return {true, Json(), st};
      code = ReadSnippetCode(params_.Snippet);
    }
    // A run that was stopped or ran out of time before this point creates no heap.
    if (Status st = ContextEnd(); !st.ok()) return {true, Json(), st};
    auto budget = std::make_unique<DukBudget>(DukBudget{0, kJsMemory, ctx_.get()});
    duk_context* heap = duk_create_heap(&DukAlloc, &DukRealloc, &DukFree, budget.get(), &DukFatal);
    if (!heap) return {true, Json(), Status::Error("can not create a javascript heap")};
    VmAnswer answer;
    // A stop of the execution cancels the context, which the heap's check reads.
    const uint64_t watch = models::ProcessStopWatcher().Watch(
        base_.ExecutionUid, base_.Engine, std::chrono::seconds(params_.TimeOut), [ctx = ctx_] { ctx->Cancel(); });
    const bool ran = RunHeap(heap, &code, &params_.Params, &answer);
    // Placed before the result is looked at, so that the watch is removed after a fatal error too.
    models::ProcessStopWatcher().Unwatch(watch);
    if (!ran) {
      // The heap may be inconsistent: it is not freed, nor the budget it points at.
      std::string msg = duk_fatal_message ? duk_fatal_message : "fatal error";
      base_.WorkflowError("javascript vm fatal error:", msg);
      // The release leaves the budget allocated on purpose, since the abandoned heap still holds
      // its address.
      static_cast<void>(budget.release());
      return {true, Json(), Status::Error("javascript vm fatal error: " + msg)};
    }
    duk_destroy_heap(heap);
    // The heap's interruption shows as its own RangeError; the run says why it came.
    if (answer.failed) {
      // Asked only when the script failed: an answer finished just before the stop or the deadline
      // is still returned.
      if (Status st = ContextEnd(); !st.ok()) {
        base_.WorkflowError(st.message());
        return {true, Json(), st};
      }
      return {true, Json(), Status::Error(answer.error)};
    }
    base_.WorkflowDebug("js script done...");
    return {true, std::move(answer.output), {}};
  }

  const ScriptParams& params() const { return params_; }

 private:
  // Cancellation is tested first, so a run that was both stopped and out of time reports
  // "Canceled".
  Status ContextEnd() const {
    if (ctx_->Canceled()) return Status::Error("execute command Canceled");
    if (ctx_->Expired() || ctx_->token().stop_requested()) return Status::Error("execute command timeout");
    return {};
  }

  ScriptParams params_;
  // Shared with the stop watcher's callback, which holds its own reference and can still cancel
  // safely when the node is gone.
  std::shared_ptr<RunContext> ctx_;
};

}  // namespace

// Runs "node -v" for at most 5 seconds. Output beginning with "v" shows that node is there, and
// then a bad exit is reported as such; a failed start or other output counts as not installed.
Status CheckLocalNodeEnv() {
  process::Command cmd;
  cmd.argv = {"node", "-v"};
  cmd.env = process::EnvironmentWithout(env::SecretEnvNames());
  cmd.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto outcome = process::Run(cmd);
  Status st;
  if (outcome.ok() && outcome->end == process::End::kTimedOut) {
    st = Status::Error("execute command timeout");
  } else if (outcome.ok() && (outcome->out + outcome->err).starts_with("v")) {
    if (!outcome->ok()) st = Status::Error(outcome->Describe());
  } else {
    st = Status::Error("nodejs is not installed, can not execute");
  }
  if (!st.ok()) log::Error(st.message());
  return st;
}

Result<std::unique_ptr<base::IApp>> NewJavaScriptApp(const base::AppData* data, base::BaseApp base) {
  if (!data) return base::NilAppData();
  const Json& p = base::ResolvedParams(*data);
  if (base::ParamText(p, "language") != "javascript_vm") return NewScriptNode(kNode, data, std::move(base));
  auto node = std::make_unique<JavaScriptVm>(*data, std::move(base));
  // Checked on the built node, because its constructor is what reads the parameters.
  if (!ValidParamType(node->params().ParamType)) return InvalidParamType();
  if (Status st = node->Check(); !st.ok()) return base::CheckFailure(*data, st);
  return std::unique_ptr<base::IApp>(std::move(node));
}

// Builds the same two kinds of node as NewJavaScriptApp, but does not itself check the parameter
// type or call Check.
std::unique_ptr<base::IApp> JavaScriptRunner(const base::AppData& data, base::BaseApp base) {
  if (base::ParamText(base::ResolvedParams(data), "language") == "javascript_vm")
    return std::make_unique<JavaScriptVm>(data, std::move(base));
  return std::make_unique<ScriptNode>(kNode, data, std::move(base));
}

std::span<const base::NodeType> JavaScriptNodes() {
  static constexpr base::NodeType kRows[] = {
      {.template_ = "javascript-script",
       .construct = &NewJavaScriptApp,
       .sample = {R"({"language":"javascript_vm","code":"function main_handler(a){return '{\"ok\":true}'}","type":"cmd","params":[],"timeout":10})"}},
  };
  return kRows;
}

}  // namespace vireon::apps::script
