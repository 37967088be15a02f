#include "models/fast_execution_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "models/db_util.h"
#include "models/exec_sql.h"
#include "models/execution_internal.h"
#include "utils/adaptive_mutex.h"
#include "utils/logger.h"
#include "utils/redis_pool.h"

namespace vireon::models {

namespace {

constexpr std::string_view kLogFile = "files/fast_execution_logs.json";

// A finished run; its graph text is written from graph and the run's node instances when first
// read (under the ring's lock), since most runs fall out of the ring unread.
struct Logged {
  Execution record;
  std::shared_ptr<const base::WorkflowData> graph;
  std::shared_ptr<const detail::FastRun> instances;

  const Execution& Read() {
    if (graph) {
      base::WorkflowData merged = *graph;
      detail::MergeFastRuntimes(instances.get(), record.Uid, merged);
      if (!WriteGraphText(merged, record)) (void)WriteGraphText(*graph, record);
      graph.reset();
      instances.reset();
    }
    return record;
  }
};

// The records are held by pointer: the lock that every finished run of every thread takes then
// only moves pointers, the records being made and let go outside it.
struct Ring {
  utils::AdaptiveMutex mu;  // every finished run passes; readers copy out under it alone
  std::map<int64_t, std::deque<std::unique_ptr<Logged>>> items;
};

Ring& Logs() {
  static Ring r;
  return r;
}

std::string FastLogKey(int64_t workflow_id) {
  return "fast_executions#" + std::to_string(workflow_id);
}

// Puts the record that fell out of the ring into *dropped, so that the caller destroys it (a
// large graph text) after releasing the lock.
void AddLocked(Ring& ring, std::unique_ptr<Logged> logged, std::unique_ptr<Logged>* dropped) {
  auto& q = ring.items[logged->record.WorkflowId];
  if (static_cast<int64_t>(q.size()) >= kFastExecutionLogSize) {
    *dropped = std::move(q.front());
    q.pop_front();
  }
  q.push_back(std::move(logged));
}

void LogAdded(const Execution& e) {
  log::Debug("[", e.Uid, "] add fast execution(workflow id:", e.WorkflowId,
             ") to memory cache to store");
}

bool Matches(const Execution& e, const std::string& status, const std::string& start,
             const std::string& end) {
  if (!status.empty() && e.Status != status) return false;
  if (!start.empty() && e.StartAt < start) return false;
  if (!end.empty() && e.EndAt > end) return false;
  return true;
}

// Newest first, as parsed from the sorted set.
std::vector<Execution> RedisMembers(utils::RedisPool& pool, int64_t workflow_id) {
  std::vector<Execution> out;
  auto r = pool.Borrow().Command({"ZREVRANGE", FastLogKey(workflow_id), "0", "100"});
  if (!r.ok()) return out;
  for (const auto& m : r->elements) {
    Execution e;
    if (json::Unmarshal(m.str, &e).ok()) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

void AddFastExecutionLogCache(Execution record, bool take_lock,
                              std::shared_ptr<const base::WorkflowData> graph,
                              std::shared_ptr<const detail::FastRun> instances) {
  if (auto pool = utils::RdsPool()) {
    if (graph) record = Logged{std::move(record), std::move(graph), std::move(instances)}.Read();
    auto h = pool->Borrow();
    auto text = json::Marshal(record);
    if (!text.ok()) return;
    std::string key = FastLogKey(record.WorkflowId);
    (void)h.Command({"ZADD", key, record.Uid, *text});
    log::Debug("[", record.Uid, "] add fast execution(workflow id:", record.WorkflowId,
               ") to redis cache to store");
    auto n = h.Command({"ZCARD", key});
    if (n.ok() && n->integer > kFastExecutionLogSize) {
      (void)h.Command({"ZREMRANGEBYRANK", key, "0",
                       std::to_string(n->integer - kFastExecutionLogSize - 1)});
    }
    return;
  }
  Ring& ring = Logs();
  LogAdded(record);
  auto logged = std::make_unique<Logged>(std::move(record), std::move(graph), std::move(instances));
  std::unique_ptr<Logged> dropped;  // destroyed after the lock: the graph is large
  std::unique_lock lock(ring.mu, std::defer_lock);
  if (take_lock) lock.lock();
  AddLocked(ring, std::move(logged), &dropped);
}

std::optional<Execution> GetFastExecutionLogCache(int64_t workflow_id, const std::string& uid) {
  if (auto pool = utils::RdsPool()) {
    // The workflow's own log answers, whatever engine other workflows are saved with.
    for (auto& e : RedisMembers(*pool, workflow_id)) {
      if (e.Uid == uid) return e;
    }
    return std::nullopt;
  }
  Ring& ring = Logs();
  std::unique_lock lock(ring.mu);
  auto it = ring.items.find(workflow_id);
  if (it == ring.items.end()) return std::nullopt;
  for (auto& e : it->second) {
    if (e->record.Uid == uid) return e->Read();
  }
  return std::nullopt;
}

ExecutionPage GetAllFastExecutionLogCache(int64_t workflow_id, int64_t limit, int64_t offset,
                                          const std::string& status, const std::string& start,
                                          const std::string& end) {
  ExecutionPage page;
  if (auto pool = utils::RdsPool()) {
    for (auto& e : RedisMembers(*pool, workflow_id)) {
      if (!Matches(e, status, start, end)) continue;
      ++page.total;
      if (static_cast<int64_t>(page.rows.size()) < limit) page.rows.push_back(std::move(e));
    }
    return page;
  }
  Ring& ring = Logs();
  std::unique_lock lock(ring.mu);
  auto it = ring.items.find(workflow_id);
  if (it == ring.items.end()) return page;
  auto& q = it->second;
  // Newest first; the offset counts matching runs, the total all of them.
  int64_t skipped = 0;
  for (auto e = q.rbegin(); e != q.rend(); ++e) {
    if (!Matches((*e)->record, status, start, end)) continue;
    ++page.total;
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    if (static_cast<int64_t>(page.rows.size()) < limit) page.rows.push_back((*e)->Read());
  }
  return page;
}

void SaveFastExecutionLogToLocalToJsonFile(const std::string& root) {
  Ring& ring = Logs();
  std::unique_lock lock(ring.mu);
  std::filesystem::path dir = std::filesystem::path(root) / "files";
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    if (::mkdir(dir.c_str(), 0700) != 0) {
      log::Error("create files directory error:", std::strerror(errno));
      return;
    }
  }
  if (utils::RdsPool()) return;
  std::vector<Execution> all;
  for (auto& [id, q] : ring.items) {
    for (auto& e : q) all.push_back(e->Read());
  }
  auto text = json::Marshal(all);
  std::string err;
  if (!text.ok()) {
    err = text.status().message();
  } else {
    std::filesystem::path file = std::filesystem::path(root) / kLogFile;
    std::filesystem::path tmp = file;
    tmp += ".tmp";
    // Written privately, then put in place whole.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      err = std::strerror(errno);
    } else {
      ::fchmod(fd, 0600);
      const char* p = text->data();
      size_t left = text->size();
      while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
          if (errno == EINTR) continue;
          err = std::strerror(errno);
          break;
        }
        p += n;
        left -= static_cast<size_t>(n);
      }
      if (::close(fd) != 0 && err.empty()) err = std::strerror(errno);
    }
    if (err.empty()) {
      std::filesystem::rename(tmp, file, ec);
      if (ec) err = ec.message();
    }
  }
  log::Info("save files/fast_execution_logs.json, res:", err.empty() ? "<nil>" : err);
}

void LoadFromFastExecutionLogJsonFile(const std::string& root) {
  if (utils::RdsPool()) return;
  Ring& ring = Logs();
  std::unique_lock lock(ring.mu);
  std::filesystem::path file = std::filesystem::path(root) / kLogFile;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    // A first start, or a shutdown with no fast run to keep: nothing to load.
    log::Info("no fast runs to load: files/fast_execution_logs.json is written at shutdown");
    return;
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in) {
    log::Error("load fast workflow log read error :files/fast_execution_logs.json");
    return;
  }
  std::vector<std::optional<Execution>> records;
  if (!json::Unmarshal(ss.str(), &records).ok()) {
    log::Error("load fast workflow log unmarshal error :files/fast_execution_logs.json");
    return;
  }
  for (const auto& r : records) {
    if (r) {
      LogAdded(*r);
      std::unique_ptr<Logged> dropped;
      AddLocked(ring, std::make_unique<Logged>(*r, nullptr, nullptr), &dropped);
    }
  }
}

void ResetFastExecutionLogs() {
  Ring& ring = Logs();
  std::unique_lock lock(ring.mu);
  ring.items.clear();
}

}  // namespace vireon::models
