/*
 * Answers questions about the caller's workflow runs and takes commands for them: counts by
 * status, one run in full, a page of runs, and stop, pause and resume. Reads go to the execution
 * store with the caller's name, and a single run's owner is compared again before its data is
 * used. The three commands share OwnExecution; pause and resume go on to SetStatus, which records
 * a status, while Stop hands the run to the engine. EntryOf and ExecutionCost turn a stored run
 * into a line of the list.
 */
#include "controllers/execution_controller.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "controllers/time_text.h"
#include "engine/stop.h"
#include "models/api.h"
#include "models/execution.h"
#include "models/workflow.h"
#include "utils/logger.h"
#include "utils/vocabulary.h"

namespace vireon::controllers {
namespace {

struct GetRequest {
  int64_t WorkflowId = 0;
  std::string uid;
  std::string engine;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("WorkflowId", &GetRequest::WorkflowId),
                           json::Field("uid", &GetRequest::uid),
                           json::Field("engine", &GetRequest::engine));
  }
};

// The status is a list in the request, but List filters by its first entry only.
struct ExecutionListRequest {
  int64_t workflowId = 0;
  std::vector<std::string> status;
  std::string startAt;
  std::string endAt;
  int64_t limit = 0;
  int64_t offset = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("workflowId", &ExecutionListRequest::workflowId),
                           json::Field("status", &ExecutionListRequest::status),
                           json::Field("startAt", &ExecutionListRequest::startAt),
                           json::Field("endAt", &ExecutionListRequest::endAt),
                           json::Field("limit", &ExecutionListRequest::limit),
                           json::Field("offset", &ExecutionListRequest::offset));
  }
};

struct ControlRequest {
  std::string uid;
  std::string engine;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("uid", &ControlRequest::uid),
                           json::Field("engine", &ControlRequest::engine));
  }
};

// Info fills the counters by position from the store's array, so their order must match the order
// of that array; a reordered member would compile and show the wrong count.
struct ExecutionInfoAnswer {
  int64_t todoCnt = 0, doingCnt = 0, doneCnt = 0, errCnt = 0, pauseCnt = 0, stopCnt = 0,
          stoppingCnt = 0, resumeCnt = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("todoCnt", &ExecutionInfoAnswer::todoCnt),
                           json::Field("doingCnt", &ExecutionInfoAnswer::doingCnt),
                           json::Field("doneCnt", &ExecutionInfoAnswer::doneCnt),
                           json::Field("errCnt", &ExecutionInfoAnswer::errCnt),
                           json::Field("pauseCnt", &ExecutionInfoAnswer::pauseCnt),
                           json::Field("stopCnt", &ExecutionInfoAnswer::stopCnt),
                           json::Field("stoppingCnt", &ExecutionInfoAnswer::stoppingCnt),
                           json::Field("resumeCnt", &ExecutionInfoAnswer::resumeCnt));
  }
};

// EntryOf fills this by position, so a new member needs a value at the same place there.
struct ListEntry {
  int64_t workflowId = 0;
  std::string uid;
  std::string name;
  std::string status;
  bool enabled = false;
  std::string startAt;
  std::string endAt;
  std::string cost;
  std::string executor;
  std::string engine;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("workflowId", &ListEntry::workflowId), json::Field("uid", &ListEntry::uid),
        json::Field("name", &ListEntry::name), json::Field("status", &ListEntry::status),
        json::Field("enabled", &ListEntry::enabled), json::Field("startAt", &ListEntry::startAt),
        json::Field("endAt", &ListEntry::endAt), json::Field("cost", &ListEntry::cost),
        json::Field("executor", &ListEntry::executor), json::Field("engine", &ListEntry::engine));
  }
};

struct ExecutionListAnswer {
  int64_t workflowId = 0;
  int64_t total = 0;
  std::vector<ListEntry> list;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("workflowId", &ExecutionListAnswer::workflowId),
                           json::Field("total", &ExecutionListAnswer::total),
                           json::Field("list", &ExecutionListAnswer::list));
  }
};

// Cut to whole milliseconds, as RFC 3339 in the local zone.
std::string LocalMillis(const std::optional<utils::TimePoint>& t) {
  // A missing time is sent as the fixed zero text, so the field is still a string for the reader.
  if (!t) return std::string(kZeroRfc3339);
  return utils::FormatRfc3339(std::chrono::floor<std::chrono::milliseconds>(*t));
}

// Text that does not parse becomes "no time" and not an error, so one bad row does not make the
// whole list fail.
std::optional<utils::TimePoint> ReadTime(const std::string& rfc3339) {
  auto t = ParseRfc3339(rfc3339);
  return t.ok() ? std::optional(*t) : std::nullopt;
}

ListEntry EntryOf(const models::Execution& e) {
  auto created = ReadTime(e.CreateAt);
  bool running = e.Status == utils::kStatusTodo || e.Status == utils::kStatusDoing;
  // A running execution has no end yet: the zero time and no cost.
  auto updated = running ? std::nullopt : ReadTime(e.UpdateAt);
  int64_t d = 0;
  // Both times are needed; if either cannot be read, the duration stays 0 and the cost reads
  // "0(ms)". The difference is taken before the times are cut to milliseconds: from 0.9 ms to 2.1
  // ms gives a cost of 1 ms, although the cut times are 0 and 2.
  if (created && updated) {
    d = std::chrono::duration_cast<std::chrono::milliseconds>(*updated - *created).count();
  }
  return {e.WorkflowId,
          e.Uid,
          e.Name,
          e.Status,
          false,
          LocalMillis(created),
          LocalMillis(updated),
          running ? "-" : ExecutionCost(d),
          e.Executor,
          e.Engine};
}

// The caller's run, read as the store reads it for that engine.
bool OwnExecution(const BaseController& c, const ControlRequest& r) {
  // A failed lookup counts as not owned, so callers cannot tell a missing run from another user's.
  auto e = models::GetExecutionById(c.User, r.uid, r.engine);
  return e.ok() && e->User == c.User;
}

// Pause and resume: the status is recorded, nothing acts on it.
void SetStatus(BaseController& c, const std::string& status) {
  ControlRequest r;
  if (Status s = c.DecodeBody(&r); !s.ok()) return c.ResponseJsonError(kInvalidParams, s.message());
  // A run that is not the caller's is left unchanged and still gets the OK answer, as in Stop.
  if (!OwnExecution(c, r)) return c.ResponseJsonOK();
  if (Status s = models::UpdateExecutionStatus(c.User, r.uid, status, r.engine, nullptr); !s.ok()) {
    return c.ResponseJsonError(kInternalError, s.message());
  }
  c.ResponseJsonOK();
}

}  // namespace

// Gives -5 as "0(s)", 999 as "999(ms)" and 1500 as "1.500(s)"; from 1000 on the unit is seconds
// with three decimals. The buffer is large enough for the biggest int64_t in either form.
std::string ExecutionCost(int64_t milliseconds) {
  char buf[64];
  if (milliseconds < 0) return "0(s)";
  if (milliseconds < 1000) {
    std::snprintf(buf, sizeof buf, "%lld(ms)", static_cast<long long>(milliseconds));
  } else {
    std::snprintf(buf, sizeof buf, "%.3f(s)", static_cast<double>(milliseconds) / 1000);
  }
  return buf;
}

void ExecutionController::Info(BaseController& c) {
  auto [counts, st] = models::GetExecutionInfo(c.User);
  if (!st.ok()) return c.ResponseJsonError(kInternalError, st.message());
  c.ResponseJsonOK(ExecutionInfoAnswer{counts[0], counts[1], counts[2], counts[3], counts[4],
                                       counts[5], counts[6], counts[7]});
}

void ExecutionController::Get(BaseController& c) {
  GetRequest r;
  if (Status s = c.DecodeBody(&r); !s.ok()) return c.ResponseJsonError(kInvalidParams, s.message());
  auto data = models::GetExecutionData(c.User, r.WorkflowId, r.uid, r.engine);
  if (!data.ok()) return c.ResponseJsonError(kInternalError, data.status().message());
  // The owner test must stay ahead of opening the endpoint secrets, so that they are opened only
  // for the run's owner. A run of another user is answered as "not found".
  if (data->user != c.User) return c.ResponseJsonError(kInternalError, "not found");
  models::OpenEndpointSecrets(*data);  // the run's copy of the definition, as its owner saved it
  c.ResponseJsonOK(*data);
}

void ExecutionController::List(BaseController& c) {
  ExecutionListRequest r;
  if (Status s = c.DecodeBody(&r); !s.ok()) return c.ResponseJsonError(kInvalidParams, s.message());
  if (r.limit <= 0) r.limit = 20;
  if (r.offset < 0) r.offset = 0;
  std::string status = r.status.empty() ? "" : r.status.front();
  // Without a workflow id the caller's latest workflow is listed. If there is none the id stays 0,
  // the owner check below is skipped, and the store is asked with an empty engine.
  if (r.workflowId <= 0) {
    auto latest = models::GetLatestWorkflow(c.User, {});
    r.workflowId = latest.ok() ? latest->Id : 0;
  }
  ExecutionListAnswer answer;
  // The id goes back in the answer, so the client learns which workflow was chosen when it sent
  // none.
  answer.workflowId = r.workflowId;
  std::string engine;
  if (r.workflowId > 0) {
    auto wf = models::GetWorkflow(r.workflowId);
    if (!wf.ok()) return c.ResponseJsonError(kInternalError, "LIST_EXECUTION_FAIL");
    // Another user's workflow lists nothing: its fast runs are kept apart from any user filter.
    if (wf->User != c.User) return c.ResponseJsonOK(answer);
    // The workflow's engine goes into the query below, since the store needs it to find that
    // workflow's runs.
    engine = wf->Engine;
  }
  // Mind the argument order: startAt stands before the workflow id and endAt after it. Status,
  // startAt, endAt and engine are all strings, so exchanging two of them would still compile.
  auto page = models::GetExecutionList(c.User, status, r.limit, r.offset, r.startAt, r.workflowId,
                                       r.endAt, engine);
  if (!page.ok()) return c.ResponseJsonError(kInternalError, "LIST_EXECUTION_FAIL");
  // The total comes from the store and not from the number of rows on this page, which the limit
  // cuts short.
  answer.total = page->total;
  for (const auto& e : page->rows) answer.list.push_back(EntryOf(e));
  c.ResponseJsonOK(answer);
}

void ExecutionController::Stop(BaseController& c) {
  ControlRequest r;
  if (Status s = c.DecodeBody(&r); !s.ok()) return c.ResponseJsonError(kInvalidParams, s.message());
  // The nodes that watch the cached status end their work, the executor starts no further
  // instance of the run and queues no successor, its delays go: the run ends "stop" at once.
  if (OwnExecution(c, r)) {
    // A failed stop is written to the log with the run's uid; the client gets the same OK answer
    // either way.
    if (Status st = engine::StopExecution(c.User, r.uid, r.engine); !st.ok()) log::Error("stop ", r.uid, ": ", st);
  }
  c.ResponseJsonOK();
}

// Takes the same body and path as Resume; the two differ only in the status that SetStatus
// records.
void ExecutionController::Pause(BaseController& c) {
  SetStatus(c, std::string(utils::kStatusPause));
}

void ExecutionController::Resume(BaseController& c) {
  SetStatus(c, std::string(utils::kStatusResume));
}

}  // namespace vireon::controllers
