#pragma once
// A fixed set of threads that run the server's request handlers, so that a handler that waits
// (a database write, an outbound call, a script) holds a worker and not an I/O thread with all
// of its connections. The queue is bounded: Post refuses a job rather than growing without end
// or starting threads. Internal to the server.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vireon::http {

class WorkerPool {
 public:
  // Starts threads workers at once; at most queue_limit jobs wait for one.
  WorkerPool(int threads, std::size_t queue_limit);
  ~WorkerPool();  // Stop
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the job; false when the queue is full or the pool has stopped (the job is dropped).
  bool Post(std::function<void()> job);

  // Drops the jobs still queued, lets the running ones end and joins the workers (all but the
  // calling thread, should a job stop the pool; that one ends with its job).
  void Stop();

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t queue_limit_;
  int idle_ = 0;  // workers waiting on cv_: a post wakes one only when there is one
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

// The default number of workers: handlers mostly wait, so more than the processors.
int DefaultWorkerCount();

}  // namespace vireon::http
