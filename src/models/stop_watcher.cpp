/*
 * Cancels watched runs from one polling thread that lives only while there is something to watch.
 * Watch puts an entry under the mutex and starts Loop if no thread runs; Loop copies the entries
 * each round, decides on the copies without the mutex, then erases those that ended. WatchedStop
 * ties one such entry to an object's lifetime and turns the cancel into a stop token.
 */
#include "models/stop_watcher.h"

#include <set>
#include <vector>

#include "models/execution.h"
#include "utils/lease.h"
#include "utils/logger.h"
#include "utils/vocabulary.h"

namespace vireon::models {

// The request is looked up first because a cached "stop" alone reads as "doing" below; in the
// other order a real stop would be lost.
Result<std::string> StopWatchStatus(const std::string& uid, const std::string& engine) {
  if (ExecutionStopRequested(uid, engine)) return std::string(utils::kStatusStop);
  auto status = GetExecutionCacheStatus(uid, engine);
  if (status.ok() && *status == utils::kStatusStop) return std::string(utils::kStatusDoing);
  return status;
}

StopWatcher::StopWatcher(utils::TimeSource& time, StatusReader reader)
    : time_(time), reader_(std::move(reader)) {
  if (!reader_) reader_ = StopWatchStatus;
}

uint64_t StopWatcher::Watch(std::string uid, std::string engine, std::chrono::seconds limit,
                            std::function<void()> cancel) {
  std::unique_lock lock(mu_);
  if (stopped_) {
    // The cancel runs outside the mutex, so it may call back into the watcher. Id 0 is never
    // handed out, as next_id_ starts at 1, and Unwatch(0) erases nothing.
    lock.unlock();
    cancel();
    return 0;
  }
  const uint64_t id = next_id_++;
  entries_[id] = Entry{std::move(uid), std::move(engine),
                       time_.MonotonicMs() + std::chrono::milliseconds(limit).count(), std::move(cancel)};
  if (!running_) {
    running_ = true;
    if (!threads_.Start([this](std::stop_token stop) { Loop(stop); })) running_ = false;
  }
  return id;
}

void StopWatcher::Unwatch(uint64_t id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

size_t StopWatcher::Watching() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void StopWatcher::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  // Joined without the mutex, which Loop needs to finish its round. stopped_ is already set, so no
  // entry can arrive after the swap below, and a second Stop finds an empty map.
  threads_.StopAndJoin();
  std::map<uint64_t, Entry> left;
  {
    std::lock_guard lock(mu_);
    left.swap(entries_);
  }
  for (auto& [id, e] : left) e.cancel();
}

void StopWatcher::Loop(std::stop_token stop) {
  while (true) {
    const bool slept = time_.SleepFor(std::chrono::milliseconds(200), stop);
    std::vector<std::pair<uint64_t, Entry>> due;
    {
      std::lock_guard lock(mu_);
      // Checked under the mutex Watch holds: a new entry is either seen here or finds running_
      // false and starts another thread.
      if (!slept || entries_.empty()) {
        running_ = false;
        return;  // Stop cancels what is left
      }
      // Copies let a slow read or cancel run without blocking Watch and Unwatch. An entry
      // unwatched meanwhile can still be cancelled, so its callback must own what it touches.
      for (const auto& [id, e] : entries_) due.emplace_back(id, e);
    }
    // One read per execution and round, however many of its scripts run.
    std::map<std::pair<std::string, std::string>, Result<std::string>> status;
    std::vector<uint64_t> ended;
    for (auto& [id, e] : due) {
      if (time_.MonotonicMs() >= e.deadline_ms) {
        e.cancel();
        log::Warn(e.uid, " timeout, cancel()");
        ended.push_back(id);
        continue;
      }
      auto key = std::make_pair(e.uid, e.engine);
      auto it = status.find(key);
      if (it == status.end()) it = status.emplace(key, reader_(e.uid, e.engine)).first;
      // A failed read is shared by the round's entries of that execution and keeps them watched;
      // the next round reads again.
      if (!it->second.ok()) continue;
      const std::string& s = *it->second;
      if (s == "stop") {
        e.cancel();
        log::Warn(e.uid, " receive stop command, cancel()");
        ended.push_back(id);
      } else if (s == "error" || s == "done") {
        // Ended while this node of it still runs: after a lapse of this process's lease, by the
        // process that reclaimed its work; nothing of it is to go on here.
        if (e.engine == utils::kEngineStandard && utils::LeaseMayHaveLapsed()) {
          e.cancel();
          log::Warn(e.uid, " ended by another process while this one's lease lapsed, cancel()");
        }
        ended.push_back(id);
      }
    }
    std::lock_guard lock(mu_);
    for (uint64_t id : ended) entries_.erase(id);
  }
}

StopWatcher& ProcessStopWatcher() {
  static StopWatcher watcher(utils::SystemTimeSource());
  return watcher;
}

// The callback shares ownership of the source, so a late cancel outlives this object harmlessly. A
// limit of 60 s is watched for 65 s.
WatchedStop::WatchedStop(std::string uid, std::string engine, std::chrono::seconds limit)
    : id_(ProcessStopWatcher().Watch(std::move(uid), std::move(engine), limit + std::chrono::seconds(5),
                                     [source = source_] { source->request_stop(); })) {}

}  // namespace vireon::models
