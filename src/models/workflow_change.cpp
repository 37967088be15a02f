/*
 * Announces workflow ids over a Redis channel and keeps this process's endpoint cache in step with
 * the announcements. A publisher sends the id as decimal text; the listener's Run loop subscribes,
 * hands each message to Handle, and reconnects with a growing delay after a failure. Handle
 * refreshes the cache first and then runs the registered callbacks on the Run thread. One mutex
 * guards the stop flag, the callbacks, the counters and the pointer to the live connection, which
 * Stop uses to interrupt a pending receive.
 */
#include "models/workflow_change.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>

#include "models/api.h"
#include "utils/logger.h"

namespace vireon::models {

namespace {

// The whole text must be a number: "42" gives 42, while "42x", an empty text or an overflowing
// value gives 0, which Handle still passes on.
int64_t ParseId(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return (ec == std::errc() && p == s.data() + s.size()) ? v : 0;
}

WorkflowChangeListener& ProcessListener() {
  static WorkflowChangeListener listener(Endpoints());
  return listener;
}

}  // namespace

// Best effort: without a pool nothing is sent, and a failed PUBLISH is only logged, so callers
// never learn of it.
void PublishWorkflowChange(int64_t id) {
  auto pool = utils::RdsPool();
  if (!pool) return;
  const std::string payload = std::to_string(id);
  auto r = pool->Borrow().Command({"PUBLISH", kWorkflowChangeChannel, payload});
  log::Debug("publish message :", id, " to workflow_change channel, ", r.ok() ? "" : r.status().message());
}

WorkflowChangeListener::WorkflowChangeListener(EndpointCache& cache, PoolSource pool,
                                               ChangeListenerOptions options)
    : cache_(cache), pool_(std::move(pool)), options_(options) {}

void WorkflowChangeListener::Run() {
  int64_t backoff = options_.initial_backoff_ms;
  bool lost = false;  // an error happened: announcements may be missing
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
    }
    auto pool = pool_();
    if (!pool) return;
    utils::RedisHandle handle = pool->Borrow();
    auto sub = handle.Command({"SUBSCRIBE", kWorkflowChangeChannel});
    log::Debug("subscribe workflow_change channel, ", sub.ok() ? "" : sub.status().message());
    if (sub.ok()) {
      // Reloading only after the new subscription is in place leaves no gap: a change made during
      // the reload is still announced on this connection.
      if (lost) cache_.ReloadAll();
      {
        std::lock_guard lock(mu_);
        current_ = &handle;
        ++subscriptions_;
        // A Stop that ran before current_ was set had no connection to interrupt, so its request
        // is carried out here.
        if (stopped_) handle.Interrupt();
      }
      cv_.notify_all();
      backoff = options_.initial_backoff_ms;
      for (;;) {
        auto item = handle.Receive(0);
        if (!item.ok()) {
          bool stopping;
          {
            std::lock_guard lock(mu_);
            // Cleared under the lock before handle goes out of scope, so Stop cannot reach a
            // destroyed connection.
            current_ = nullptr;
            stopping = stopped_;
          }
          if (!stopping) log::Error("redis sub receive msg ", item.status());
          break;
        }
        Handle(*item);
      }
    }
    // A connection that was subscribed is broken by now (its last Receive failed), so the
    // handle closes it instead of pooling it; one whose SUBSCRIBE was refused goes back.
    lost = true;
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, std::chrono::milliseconds(backoff), [&] { return stopped_; })) return;
    // With an initial 100 and a maximum of 500, repeated failures wait 100, 200, 400, then 500 ms;
    // a successful subscription starts over at 100.
    backoff = std::min(backoff * 2, options_.max_backoff_ms);
  }
}

void WorkflowChangeListener::Handle(const utils::RedisReply& item) {
  if (item.type != utils::RedisReply::Type::kArray || item.elements.size() < 3 ||
      item.elements[0].str != "message")
    return;  // subscription confirmations and pongs
  const std::string& channel = item.elements[1].str;
  const std::string& payload = item.elements[2].str;
  log::Info("redis sub receive msg:", channel, ", data:", payload);
  const int64_t id = ParseId(payload);
  cache_.CacheTokenToWorkflow(id, "");
  cache_.CacheWorkflowIdToAPI(id);
  std::vector<ChangeCallback> callbacks;
  {
    std::lock_guard lock(mu_);
    // The copy lets callbacks run without mu_ held, so one may call OnChange or Stop; a callback
    // added meanwhile first runs on the next message.
    callbacks = callbacks_;
  }
  for (const auto& callback : callbacks) callback(id);
  {
    std::lock_guard lock(mu_);
    // Counted after the callbacks return, so a waiter that sees the new count also sees their
    // effects.
    ++messages_;
  }
  cv_.notify_all();
}

void WorkflowChangeListener::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (current_) current_->Interrupt();
  }
  cv_.notify_all();
}

void WorkflowChangeListener::OnChange(ChangeCallback callback) {
  std::lock_guard lock(mu_);
  callbacks_.push_back(std::move(callback));
}

int64_t WorkflowChangeListener::subscriptions() const {
  std::lock_guard lock(mu_);
  return subscriptions_;
}

int64_t WorkflowChangeListener::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

// Stopping or the time limit ends the wait early, so the result is pred's answer at that moment.
// pred runs with mu_ held and must not call methods that lock it.
bool WorkflowChangeListener::WaitFor(const std::function<bool(int64_t, int64_t)>& pred,
                                     std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return stopped_ || pred(subscriptions_, messages_); });
  return pred(subscriptions_, messages_);
}

void ConsumeSubscribedMessageLoop() { ProcessListener().Run(); }
void StopWorkflowChangeListener() { ProcessListener().Stop(); }
void OnWorkflowChange(WorkflowChangeListener::ChangeCallback callback) {
  ProcessListener().OnChange(std::move(callback));
}

}  // namespace vireon::models
