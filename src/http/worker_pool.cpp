/*
 * Runs posted jobs on threads started by the constructor. One mutex guards the queue, the stop
 * flag and the idle count; workers sleep on the condition variable and run jobs with the mutex
 * released. Stop sets the flag and empties the queue, after which each worker leaves once its
 * current job is done.
 */
#include "http/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "utils/logger.h"

namespace vireon::http {

// hardware_concurrency may return 0 when the count is unknown; the minimum of 4 covers that.
int DefaultWorkerCount() { return std::max(4, 2 * static_cast<int>(std::thread::hardware_concurrency())); }

WorkerPool::WorkerPool(int threads, std::size_t queue_limit) : queue_limit_(std::max<std::size_t>(queue_limit, 1)) {
  threads = std::max(threads, 1);
  threads_.reserve(static_cast<std::size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { Work(); });
    pthread_setname_np(threads_.back().native_handle(), "http-worker");
  }
}

WorkerPool::~WorkerPool() {
  Stop();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // destroyed by one of its own jobs: this thread ends when that job returns
    } else {
      t.join();
    }
  }
}

bool WorkerPool::Post(std::function<void()> job) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || queue_.size() >= queue_limit_) return false;
    queue_.push_back(std::move(job));
    // Read under the lock: a worker not yet counted as idle still has to check the queue before it
    // waits, so it finds this job without a wake-up.
    wake = idle_ > 0;
  }
  if (wake) cv_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  dropped.clear();  // outside the lock: a job's captures may be the last owners of a connection
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopped_) return;
      ++idle_;
      cv_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      --idle_;
      continue;
    }
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // An exception leaving a thread's function would end the whole process.
    try {
      job();
    } catch (const std::exception& e) {
      log::Error("http worker: ", e.what());
    } catch (...) {
      log::Error("http worker: unknown exception");
    }
    job = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
}

}  // namespace vireon::http
