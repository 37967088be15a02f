#pragma once
// The unbounded blocking first-in first-out queue of the process (in-process queues). Nothing here holds a lock while it waits.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "utils/adaptive_mutex.h"

namespace vireon::utils {

namespace detail {
// Sleeps while word holds value, at most for timeout when it is not negative; spurious returns
// are possible. Wakes up to count sleepers of word.
void FutexWait(std::atomic<uint32_t>& word, uint32_t value, std::chrono::nanoseconds timeout);
void FutexWake(std::atomic<uint32_t>& word, int count);
}  // namespace detail

// Unbounded first-in first-out queue, safe for any number of producers and consumers.
// One step of a short spin before a sleep: the processor's pause where it has one. A spin of
// kSpinPauses steps lasts some tens of microseconds.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}
inline constexpr int kSpinPauses = 2000;

template <class T>
class Fifo {
 public:
  void Enqueue(T v) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(v));
      size_.store(items_.size(), std::memory_order_relaxed);
      wake = waiting_ > 0;
      if (wake) event_.fetch_add(1, std::memory_order_relaxed);
    }
    if (wake) detail::FutexWake(event_, 1);
  }

  // Fails at once (nullopt) on an empty queue.
  std::optional<T> TryDequeue() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  // Waits for the next element until the stop is requested or the time-out passes.
  std::optional<T> Dequeue(std::stop_token stop,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds::max()) {
    // A short spin first: a consumer that does not sleep spares its producer the wake-up,
    // which costs more than the element itself. One consumer spins at a time: the others
    // sleep at once, or idle consumers would burn the cores the busy ones need.
    if (spinning_.exchange(true, std::memory_order_acquire) == false) {
      for (int i = 0; i < kSpins && size_.load(std::memory_order_relaxed) == 0; ++i) Pause();
      spinning_.store(false, std::memory_order_release);
    }
    using Clock = std::chrono::steady_clock;
    const bool forever = timeout == std::chrono::milliseconds::max();
    const Clock::time_point deadline = forever ? Clock::time_point::max() : Clock::now() + timeout;
    std::optional<std::stop_callback<WakeAll>> on_stop;
    std::unique_lock lock(mu_);
    while (items_.empty()) {
      if (stop.stop_requested()) return std::nullopt;
      std::chrono::nanoseconds left{-1};  // none: no time limit
      if (!forever) {
        left = deadline - Clock::now();
        if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
      }
      if (!on_stop && stop.stop_possible()) {
        lock.unlock();
        on_stop.emplace(stop, WakeAll{this});
        lock.lock();
        continue;
      }
      // Read under the lock: an element pushed after it changes the word, so the sleep below
      // ends at once or is woken.
      const uint32_t seen = event_.load(std::memory_order_relaxed);
      ++waiting_;
      lock.unlock();
      detail::FutexWait(event_, seen, left);
      lock.lock();
      --waiting_;
    }
    return TakeLocked();
  }

  size_t Len() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    size_.store(items_.size(), std::memory_order_relaxed);
    return v;
  }
  static void Pause() { SpinPause(); }
  static constexpr int kSpins = kSpinPauses;

  struct WakeAll {
    Fifo* fifo;
    void operator()() const {
      fifo->event_.fetch_add(1);
      detail::FutexWake(fifo->event_, std::numeric_limits<int>::max());
    }
  };

  mutable AdaptiveMutex mu_;  // every producer and consumer of a busy queue passes here
  std::atomic<size_t> size_{0};  // a lock-free hint for the spin only
  std::atomic<bool> spinning_{false};
  // Sleeping consumers wait on this word, which a push moves while any waits: a futex of its
  // own rather than a condition variable, whose inner mutex every push and every woken
  // consumer took once more.
  std::atomic<uint32_t> event_{0};
  std::deque<T> items_;
  int waiting_ = 0;
};

using TextFifo = Fifo<std::string>;

}  // namespace vireon::utils
