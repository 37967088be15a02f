#include "controllers/api_controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "controllers/api_request.h"
#include "controllers/api_wiring.h"
#include "controllers/controller_util.h"
#include "controllers/geo_ip.h"
#include "controllers/sync_api_calls.h"
#include "env/settings.h"
#include "global/identity.h"
#include "http/multipart.h"
#include "models/api.h"
#include "models/execution.h"
#include "models/run_factory.h"
#include "models/statistic.h"
#include "utils/crypto.h"
#include "utils/files.h"
#include "utils/logger.h"
#include "utils/queue.h"
#include "utils/redis_pool.h"
#include "utils/result_channel.h"
#include "utils/snowflake.h"
#include "utils/timers.h"

namespace vireon::controllers {

namespace {

struct TimeoutAnswer {
  json::Json data = json::Json::object();
  int64_t code = -1;
  std::string msg = "execute timeout(more than 10s)";
  std::string uid;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("data", &TimeoutAnswer::data), json::Field("code", &TimeoutAnswer::code),
                           json::Field("msg", &TimeoutAnswer::msg), json::Field("uid", &TimeoutAnswer::uid));
  }
};

bool RedisInUse() { return utils::RdsPool() != nullptr; }

// Where the caller is, counted when known. The count stays whatever becomes of the run.
GeoPlace LocateCaller(const http::Request& r, int64_t workflow_id, bool async) {
  const bool trusted = FromTrustedProxy(r, env::RunTimeCmdFlag.TrustedProxies);
  const std::string real = trusted ? r.Header("X-Real-Ip") : std::string();
  const std::string& remote = r.remote_ip;
  const std::string ip = ReportedClientIp(r, env::RunTimeCmdFlag.TrustedProxies);
  GeoPlace place = GeoIp(ip);
  log::Debug("workflowId:", workflow_id, async ? ", GeoIp => realIp:" : " GeoIp => realIp:", real,
             ", remoteIp:", remote, ", country:", place.country, ", province:", place.province);
  if (!place.country.empty() || !place.province.empty()) {
    (void)models::IncrCount(workflow_id, place.country, place.province);
  }
  return place;
}

// The error text of a run that ended "error" or "stop": that of its node that failed last (the
// message alone of a node's error record), else the run's status.
std::string RunErrorText(const std::string& owner, const std::string& uid,
                         const std::string& engine, const std::string& status) {
  const std::string fallback = "execution " + status;
  auto run = models::GetExecutionWithGraph(owner, uid, engine);
  if (!run.ok()) return fallback;
  const base::AppRuntimeData* failed = nullptr;
  for (const base::AppData& app : run->graph.apps) {
    if (!app.runtime || app.runtime->status != "error" || app.runtime->error.empty()) continue;
    if (!failed || app.runtime->end_at > failed->end_at) failed = &*app.runtime;
  }
  if (!failed) return fallback;
  base::ErrorData record;
  if (json::Unmarshal(failed->error, &record).ok() && !record.error.empty()) return record.error;
  return failed->error;
}

// One synchronous caller waiting for its run: whichever comes first, the final status or the
// deadline, writes the answer; the other finds the call over. The final status comes on the
// call's slot of calls (the run's end listener, sync_api_calls.h), or, without one (Redis: the
// run may end on another server), from a poll of the status cache.
class SyncCall : public std::enable_shared_from_this<SyncCall> {
 public:
  SyncCall(http::Context& ctx, std::string owner, std::string uid, std::string engine, SyncApiCalls* calls,
           std::shared_ptr<utils::ResultChannel> slot)
      : ctx_(ctx),
        done_(ctx.Defer()),
        owner_(std::move(owner)),
        uid_(std::move(uid)),
        engine_(std::move(engine)),
        calls_(calls),
        slot_(std::move(slot)) {}

  void Start() {
    auto self = shared_from_this();
    if (!slot_) {
      Poll();
      return;
    }
    // A run of quick nodes has mostly ended on this thread already (utils::DirectRuns): then no
    // deadline is needed, and the process's one timer lock, taken twice per call by a few dozen
    // I/O threads, is left alone.
    if (std::optional<std::string> status = slot_->Value()) {
      Ended(*status);
      return;
    }
    deadline_ = utils::ProcessTimers().After(kSyncApiWait, [self] { self->TimedOut(); });
    slot_->Then([self](const std::string& status) { self->Ended(status); });
  }

 private:
  bool Claim() { return !over_.exchange(true, std::memory_order_acq_rel); }

  void Forget() {
    if (calls_) calls_->Close(uid_);
  }

  // Without a slot (Redis): the status cache read now and every 100 ms, at most 101 readings.
  void Poll() {
    if (waited_ms_ > kSyncApiWait.count()) {
      TimedOut();
      return;
    }
    auto status = models::GetExecutionCacheStatus(uid_, engine_);
    const std::string s = status.ok() ? *status : std::string();
    if (s == "todo" || s == "doing" || s.empty()) {
      waited_ms_ += kSyncApiPoll.count();
      utils::ProcessTimers().After(kSyncApiPoll, [self = shared_from_this()] { self->Poll(); });
      return;
    }
    Ended(s);
  }

  void Ended(const std::string& status) {
    if (!Claim()) return;
    if (deadline_ != 0) utils::ProcessTimers().Cancel(deadline_);
    Forget();
    // A failure is no success with an empty output: the caller learns why.
    if (status == "error" || status == "stop") {
      ResponseJsonError(ctx_, kInternalError, RunErrorText(owner_, uid_, engine_, status));
      done_->Finish();
      return;
    }
    auto output = models::GetExecutionOutput(owner_, uid_, engine_);
    if (!output.ok()) {
      ResponseJsonError(ctx_, kInternalError, output.status().message());
    } else {
      ctx_.Write(200, std::string(kJsonContentType), std::move(*output));
    }
    done_->Finish();
  }

  void TimedOut() {
    if (!Claim()) return;
    if (slot_) slot_->Cancel();
    Forget();
    log::Warn("sync-api ", uid_, " execute timeout, stop it");
    (void)models::UpdateExecutionStatus(owner_, uid_, "stop", engine_, nullptr);
    TimeoutAnswer answer;
    answer.uid = uid_;
    ResponseJsonOK(ctx_, answer);
    done_->Finish();
  }

  http::Context& ctx_;
  std::shared_ptr<http::Completion> done_;
  const std::string owner_, uid_, engine_;
  std::atomic<bool> over_{false};
  utils::Timers::Id deadline_ = 0;
  SyncApiCalls* const calls_;  // null: polled
  const std::shared_ptr<utils::ResultChannel> slot_;
  int64_t waited_ms_ = 0;
};

// The last element of a client's path, as a file name of our own.
std::string BaseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos && name.size() > 1) name.remove_prefix(slash + 1);
  return std::string(name);
}

// The uploads, written only once every check has passed: "files" beside the executable, each
// under a fresh UUID and the last element of the client's file name.
Status StoreUploads(const std::vector<http::MultipartPart>& parts, FormSnapshot* form) {
  for (const auto& part : parts) {
    if (!part.is_file) {
      form->values[part.name].push_back(part.data);
      continue;
    }
    auto folder = utils::GetExecutableFilePath();
    if (!folder.ok()) return folder.status();
    std::filesystem::path dir = std::filesystem::path(*folder) / "files";
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) return Status::Error("mkdir " + dir.string() + ": " + ec.message());
      std::filesystem::permissions(dir, std::filesystem::perms::all, ec);
    }
    const std::string name = BaseName(part.filename);
    std::filesystem::path file = dir / (utils::UUID() + "-" + name);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return Status::Error("open " + file.string() + ": " + std::strerror(errno));
    size_t written = 0;
    while (written < part.data.size()) {
      ssize_t n = ::write(fd, part.data.data() + written, part.data.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::string why = std::strerror(errno);
        ::close(fd);
        return Status::Error("write " + file.string() + ": " + why);
      }
      written += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return Status::Error("close " + file.string() + ": " + std::strerror(errno));
    StoredUpload upload;
    upload.filename = name;
    upload.headers = part.headers;
    upload.size = static_cast<int64_t>(part.data.size());
    upload.tmp_file = file.string();
    form->files[part.name].push_back(std::move(upload));
  }
  return {};
}

void DoApi(BaseController& c) {
  const http::Request& r = c.ctx.request;
  std::string method = r.method;
  for (char& ch : method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto param = [&](const char* name) -> std::string_view {
    auto it = r.params.find(name);
    return it == r.params.end() ? std::string_view() : std::string_view(it->second);
  };
  const std::string_view user = param("user"), module = param("module"), function = param("function");
  // "<METHOD> /v1/api/<user>/<module>/<function>", made once in its place.
  std::string token;
  token.reserve(method.size() + 11 + user.size() + module.size() + function.size());
  token.append(method).append(" /v1/api/").append(user).append("/").append(module).append("/").append(function);
  auto found = models::Endpoints().GetWebHookByToken(token);
  if (!found.ok()) {
    c.ResponseJsonError(kInvalidParams, found.status().IsNotFound() ? "Workflow Not Exist" : kInvalidParams);
    return;
  }
  const models::Workflow& w = **found;

  const std::string content_type = r.Header("Content-Type");
  const bool multipart = http::IsMultipartForm(content_type);
  // The body is read into the text the snapshot holds of it: no document is kept.
  std::optional<std::string> body;
  if (method == "POST" && !multipart) {
    if (r.body.find_first_not_of(" \t\r\n") == std::string::npos) {
      c.ResponseJsonError(kInternalError, "unexpected end of JSON input");
      return;
    }
    auto text = SnapshotBody(r.body);
    if (!text.ok()) {
      c.ResponseJsonError(kInternalError, text.status().message());
      return;
    }
    body = std::move(*text);
  }
  if (!w.Enabled) {
    c.ResponseJsonError(kInvalidParams, "Not Enable");
    return;
  }
  auto api = models::Endpoints().GetAPIByWorkflowId(w.Id);
  if (!api.ok()) {
    if (api.status().IsNotFound()) {
      c.ResponseJsonError(kInvalidParams, "API Not Exist");
    } else {
      c.ResponseJsonError(kInternalError, kInternalError);
    }
    return;
  }
  if (auto refused = CheckEndpointCaller(r, **api)) {
    c.ResponseJsonError(refused->code, refused->message);
    return;
  }
  std::optional<FormSnapshot> form;
  if (method == "POST" && multipart) {
    if (auto parts = http::ParseMultipartForm(content_type, r.body)) {
      form.emplace();
      if (Status s = StoreUploads(*parts, &*form); !s.ok()) {
        c.ResponseJsonError(kInternalError, s.message());
        return;
      }
    }
  }
  std::string snapshot = RequestSnapshot(r, body ? &*body : nullptr, form ? &*form : nullptr);

  const bool async = w.TriggerApp == "async-api";
  GeoPlace place = LocateCaller(r, w.Id, async);
  models::Execution run =
      models::NewRun(models::RunStart::kTrigger, models::RunWorkflow::Of(w), std::move(snapshot));
  run.IpCountry = std::move(place.country);
  run.IpProvince = std::move(place.province);
  // A synchronous caller hears of its run's end here when every run ends in this process; its
  // slot is there before the run, whose quick nodes may end it inside CreateExecution.
  SyncApiCalls* calls = !async && !RedisInUse() && c.wiring ? &c.wiring->sync_calls : nullptr;
  std::shared_ptr<utils::ResultChannel> slot;
  if (calls) {
    run.Uid = utils::GenerateUid();
    slot = calls->Open(run.Uid);
  }
  // A synchronous caller waits for the run: its quick nodes run here (see utils::DirectRuns).
  std::optional<utils::DirectRuns> here;
  if (!async) here.emplace();
  auto [uid, created] = models::CreateExecution(std::move(run));
  here.reset();
  if (!created.ok()) {
    log::Error("add execution with workflow id:", w.Id, ", name:", w.Name, ", error:", created.message());
    if (calls) calls->Close(uid);
    c.ResponseJsonError(RunRefusalCode(created), created.message());
    return;
  }
  if (async) {
    c.ResponseJsonOK(UidAnswer{uid});
    return;
  }
  std::make_shared<SyncCall>(c.ctx, w.User, uid, w.Engine, calls, std::move(slot))->Start();
}

}  // namespace

void ApiController::Get(BaseController& c) { DoApi(c); }
void ApiController::Post(BaseController& c) { DoApi(c); }

}  // namespace vireon::controllers
